#include "align/writers.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "align/numeric.hpp"
#include "text/float_repr.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {

// Collects whole lines and hands them to the sink in blocks.
class LineBatch {
public:
    explicit LineBatch(Sink &sink) : sink_(sink) { text_.reserve(LIMIT + 4096); }
    std::string &text() { return text_; }
    void line_done() {
        if (text_.size() >= LIMIT) flush();
    }
    void flush() {
        if (text_.empty()) return;
        std::string out;
        out.swap(text_);
        sink_.write(out);
    }
    // Runs `body`; on failure the lines finished so far still reach the
    // sink before the error goes on.
    template <class F>
    void run(F &&body) {
        try {
            body();
        } catch (...) {
            try {
                flush();
            } catch (...) {
            }
            throw;
        }
        flush();
    }

private:
    static constexpr std::size_t LIMIT = 1 << 16;
    Sink &sink_;
    std::string text_;
};

// Descending by value, not-a-number last.
bool before(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a > b;
}

}  // namespace

uint64_t nbest_keep(std::optional<int64_t> nbest, uint64_t row_size) {
    if (!nbest) return row_size;
    int64_t n = *nbest;
    if (n >= 0) return std::min<uint64_t>(static_cast<uint64_t>(n), row_size);
    uint64_t drop = static_cast<uint64_t>(-(n + 1)) + 1;
    return drop >= row_size ? 0 : row_size - drop;
}

namespace {

// The lines of the translation table, row by row; reads the tables only, so
// rows can be written on several threads at once.
class TransRows {
public:
    TransRows(const TransTable &trans, const TransTable *counts, bool counted, const Words &words, double threshold,
              uint64_t keep)
        : trans_(trans), pat_(*trans.pattern), counts_(counts), counted_(counted), words_(words),
          threshold_(threshold), keep_(keep), shared_counts_(counts && counts->pattern.get() == trans.pattern.get()) {}

    // The most lines row `s` can have.
    uint64_t most_lines(uint32_t s) const {
        uint64_t entries = pat_.start[s + 1] - pat_.start[s];
        return std::min(keep_, entries < pat_.cols ? uint64_t{pat_.cols} : entries);
    }

    struct Entry {
        double v;
        uint32_t col;
        uint64_t at;
    };
    // Appends the lines of row `s`; `entries` is room to sort the row in.
    void append(uint32_t s, std::string &text, std::vector<Entry> &entries) const;

private:
    const TransTable &trans_;
    const Pattern &pat_;
    const TransTable *counts_;
    bool counted_;
    const Words &words_;
    double threshold_;
    uint64_t keep_;
    bool shared_counts_;
};

void TransRows::append(uint32_t s, std::string &text, std::vector<Entry> &entries) const {
    // Only the entries whose single-precision value passes the threshold are
    // sorted: a value that fails ends the row, and every value after it in
    // the row's order is no larger, so it would fail too.
    entries.clear();
    for (uint64_t e = pat_.start[s]; e < pat_.start[s + 1]; ++e)
        if (single(trans_.val[e]) > threshold_) entries.push_back({trans_.val[e], pat_.col[e], e});
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return before(a.v, b.v); });
    double fill = trans_.fill[s];
    auto row = pat_.row(s);
    bool has_fill = row.size() < pat_.cols;
    uint64_t written = 0;
    auto emit = [&](double v, uint32_t t, int64_t at) -> bool {
        if (written++ >= keep_) return false;
        double p = single(v);
        if (!(p > threshold_)) return false;
        text += words_.src(s);
        text += '\t';
        text += words_.trg(t);
        text += '\t';
        if (counted_) {
            double c = 0.0;
            if (counts_)
                c = (shared_counts_ && at >= 0) ? counts_->val[static_cast<std::size_t>(at)] : counts_->at(s, t);
            append_fixed(text, p, 8);
            text += '\t';
            append_fixed(text, c, 2);
        } else {
            text::append_float_repr(text, p);
        }
        text += '\n';
        return true;
    };
    std::size_t e = 0;
    // Entries above the fill value, then the entries equal to it merged with
    // the cells outside the pattern by target id, then the rest; the first
    // value that fails ends the row, as every later one is no larger.
    bool going = true;
    while (going && e < entries.size() && (!has_fill || before(entries[e].v, fill)))
        going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
    if (going && has_fill) {
        std::size_t r = 0;
        for (uint32_t t = 0; going && t < pat_.cols; ++t) {
            if (r < row.size() && row[r] == t) {
                ++r;
                continue;
            }
            while (going && e < entries.size() && !before(fill, entries[e].v) && !before(entries[e].v, fill) &&
                   entries[e].col < t)
                going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
            if (going) going = emit(fill, t, -1);
        }
    }
    while (going && e < entries.size())
        going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
}

// Rows are written in runs of about this many lines at most, several runs
// to a round: small enough to spread over the threads and to hold a
// round's text, large enough to be worth a task.
constexpr uint64_t RUN_LINES = 8192;
constexpr std::size_t RUNS_PER_THREAD = 4;

// Where each run of rows starts, and the end of the last.
std::vector<uint32_t> run_starts(const TransRows &rows, uint32_t count) {
    std::vector<uint32_t> starts{0};
    uint64_t lines = 0;
    for (uint32_t s = 0; s < count; ++s) {
        lines += rows.most_lines(s);
        if (lines >= RUN_LINES || s + 1 == count) {
            starts.push_back(s + 1);
            lines = 0;
        }
    }
    return starts;
}

}  // namespace

void write_trans_table(const TransTable &trans, const TransTable *counts, bool counted, const Words &words,
                       double threshold, std::optional<int64_t> nbest, Sink &sink, Progress &progress,
                       unsigned threads) {
    const Pattern &pat = *trans.pattern;
    const uint32_t n_src = words.src_size();
    const TransRows rows(trans, counts, counted, words, threshold, nbest_keep(nbest, pat.cols));
    progress.begin(n_src);
    const std::vector<uint32_t> starts = run_starts(rows, std::min(n_src, pat.rows));
    const std::size_t runs = starts.size() - 1;
    const std::size_t per_round = RUNS_PER_THREAD * std::max(threads, 1u);
    std::vector<std::string> texts(per_round);
    std::vector<std::exception_ptr> errors(per_round);
    for (std::size_t first = 0; first < runs; first += per_round) {
        const std::size_t count = std::min(per_round, runs - first);
        // A run that fails keeps the lines it finished, which go out before
        // the error; the runs after it are not needed.
        std::atomic<std::size_t> failed{count};
        threads::parallel_for(count, threads, [&](std::size_t k) {
            texts[k].clear();
            errors[k] = nullptr;
            if (k > failed.load()) return;
            try {
                std::vector<TransRows::Entry> entries;
                for (uint32_t s = starts[first + k]; s < starts[first + k + 1]; ++s) rows.append(s, texts[k], entries);
            } catch (...) {
                errors[k] = std::current_exception();
                for (std::size_t seen = failed.load(); k < seen && !failed.compare_exchange_weak(seen, k);) {
                }
            }
        });
        for (std::size_t k = 0; k < count; ++k) {
            if (!texts[k].empty()) sink.write(texts[k]);
            if (errors[k]) std::rethrow_exception(errors[k]);
        }
        progress.advance(starts[first + count]);
    }
    if (n_src > pat.rows) throw_index(pat.rows, 0, pat.rows);
    progress.advance(n_src);
}

void write_align_table(const AlignTable &align, const AlignTable *counts, bool counted, double threshold,
                       Sink &sink, Progress &progress) {
    uint32_t ms = align.max_len_src(), mt = align.max_len_trg();
    std::vector<uint64_t> keys = align.sorted_keys();
    // A row is written when its largest and smallest values differ (a row
    // holding a not-a-number counts as differing).
    auto trained = [&](const Slab &s, uint32_t j) {
        if (j >= s.rows) return false;
        const double *v = s.block.data() + static_cast<std::size_t>(j) * s.cols;
        double lo = v[0], hi = v[0];
        bool nan = false;
        for (uint32_t i = 0; i < s.cols; ++i) {
            nan |= std::isnan(v[i]);
            lo = std::min(lo, v[i]);
            hi = std::max(hi, v[i]);
        }
        if (s.cols < ms) {
            nan |= std::isnan(s.tail[j]);
            lo = std::min(lo, s.tail[j]);
            hi = std::max(hi, s.tail[j]);
        }
        return nan || lo != hi;
    };
    uint64_t candidates = 0;
    for (uint64_t key : keys) {
        const Slab &s = *align.find(align.key_x(key), align.key_y(key));
        for (uint32_t j = 0; j < s.rows && j < mt; ++j)
            if (trained(s, j)) candidates += ms;
    }
    LineBatch out(sink);
    out.run([&] {
        progress.begin(candidates);
        uint64_t done = 0;
        for (uint64_t key : keys) {
            uint32_t x = align.key_x(key), y = align.key_y(key);
            const Slab &s = *align.find(x, y);
            const Slab *cs = counts ? counts->find(x, y) : nullptr;
            double count_base = counts ? counts->base_value(x) : 0.0;
            for (uint32_t j = 0; j < s.rows && j < mt; ++j) {
                if (!trained(s, j)) continue;
                for (uint32_t i = 0; i < ms; ++i) {
                    if (++done % PASS_PROGRESS_EVERY == 0) progress.advance(done);
                    double p = single(s.at(j, i));
                    if (!(p > threshold)) continue;
                    std::string &line = out.text();
                    line += std::to_string(x + 1);
                    line += '\t';
                    line += std::to_string(y + 1);
                    line += '\t';
                    line += std::to_string(j + 1);
                    line += '\t';
                    line += std::to_string(i);
                    line += '\t';
                    if (counted) {
                        append_fixed(line, p, 8);
                        line += '\t';
                        append_fixed(line, cs ? cs->at(j, i) : count_base, 2);
                    } else {
                        text::append_float_repr(line, p);
                    }
                    line += '\n';
                    out.line_done();
                }
            }
        }
        progress.advance(done);
    });
}

namespace {

// A pair's score line.
void append_score(std::string &line, double h, uint64_t number, InfiniteScores &infinite) {
    if (std::isinf(h) && h > 0 && infinite.count++ == 0) infinite.first_line = number;
    text::append_float_repr(line, h);
    line += '\n';
}

// A pair's line of links: "j-i" per target position, written in place: a
// space, a number of up to 20 digits, the dash and one of up to 10.
void append_links(std::string &line, std::span<const uint32_t> best) {
    constexpr std::size_t FIRST = 1 + 20;
    char link[FIRST + 1 + 10];
    for (std::size_t j = 0; j < best.size(); ++j) {
        char *at = link;
        if (j) *at++ = ' ';
        at = std::to_chars(at, link + FIRST, j + 1).ptr;
        *at++ = '-';
        at = std::to_chars(at, link + sizeof link, best[j]).ptr;
        line.append(link, at);
    }
    line += '\n';
}

}  // namespace

InfiniteScores write_scores(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                            Sink &sink, Progress &progress, unsigned threads) {
    LineBatch out(sink);
    InfiniteScores infinite;
    uint64_t line = 0;
    out.run([&] {
        each_pair_entropy(
            kind, pairs, trans, align, progress,
            [&](double h) {
                append_score(out.text(), h, ++line, infinite);
                out.line_done();
            },
            threads);
    });
    return infinite;
}

void write_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align, Sink &sink,
                   Progress &progress, unsigned threads) {
    LineBatch out(sink);
    out.run([&] {
        each_pair_decoded(
            pairs, trans, align, progress,
            [&](std::span<const uint32_t> best) {
                append_links(out.text(), best);
                out.line_done();
            },
            threads);
    });
}

DecodedPairs::DecodedPairs(const PairsView &pairs) {
    if (pairs.size() == 0) return;
    offsets_ = pairs.trg.offsets.first(pairs.size() + 1);
    std::size_t longest = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) longest = std::max(longest, pairs.src.sentence(k).size());
    width_ = longest <= (std::size_t(1) << 8) ? 1 : longest <= (std::size_t(1) << 16) ? 2 : 4;
    bytes_.resize(first(pairs.size()) * width_);
}

void DecodedPairs::keep(std::size_t k, std::span<const uint32_t> best) {
    unsigned char *at = bytes_.data() + first(k) * width_;
    for (uint32_t i : best) {
        if (width_ == 1) {
            *at = static_cast<unsigned char>(i);
        } else if (width_ == 2) {
            const auto v = static_cast<uint16_t>(i);
            std::memcpy(at, &v, 2);
        } else {
            std::memcpy(at, &i, 4);
        }
        at += width_;
    }
}

void DecodedPairs::get(std::size_t k, std::vector<uint32_t> &best) const {
    best.resize(first(k + 1) - first(k));
    const unsigned char *at = bytes_.data() + first(k) * width_;
    for (uint32_t &i : best) {
        if (width_ == 1) {
            i = *at;
        } else if (width_ == 2) {
            uint16_t v;
            std::memcpy(&v, at, 2);
            i = v;
        } else {
            std::memcpy(&i, at, 4);
        }
        at += width_;
    }
}

InfiniteScores write_scores_keeping_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                                            DecodedPairs &decoded, Sink &sink, Progress &progress,
                                            unsigned threads) {
    LineBatch out(sink);
    InfiniteScores infinite;
    uint64_t line = 0;
    out.run([&] {
        each_pair_entropy_and_decoded(
            pairs, trans, align, progress,
            [&](double h) {
                append_score(out.text(), h, ++line, infinite);
                out.line_done();
            },
            [&](std::size_t k, std::span<const uint32_t> best) { decoded.keep(k, best); }, threads);
    });
    return infinite;
}

namespace {
// Pair k's line by append(line, k), for the n pairs of a pass kept in memory.
template <class Append>
void write_kept_lines(std::size_t n, Sink &sink, Progress &progress, Append &&append) {
    LineBatch out(sink);
    out.run([&] {
        progress.begin(n);
        for (std::size_t k = 0; k < n; ++k) {
            if (k && k % PASS_PROGRESS_EVERY == 0) progress.advance(k);
            append(out.text(), k);
            out.line_done();
        }
        progress.advance(n);
    });
}
}  // namespace

InfiniteScores write_scores_kept(std::span<const double> entropies, Sink &sink, Progress &progress) {
    InfiniteScores infinite;
    write_kept_lines(entropies.size(), sink, progress,
                     [&](std::string &line, std::size_t k) { append_score(line, entropies[k], k + 1, infinite); });
    return infinite;
}

void write_decoded_kept(const PairsView &pairs, const DecodedPairs &decoded, Sink &sink, Progress &progress) {
    std::vector<uint32_t> best;
    write_kept_lines(pairs.size(), sink, progress, [&](std::string &line, std::size_t k) {
        decoded.get(k, best);
        append_links(line, best);
    });
}

}  // namespace korvo::align
