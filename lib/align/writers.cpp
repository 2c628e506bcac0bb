#include "align/writers.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "align/numeric.hpp"

namespace korvo::align {

namespace {

// Collects whole lines and hands them to the sink in blocks.
class LineBuffer {
public:
    explicit LineBuffer(Sink &sink) : sink_(sink) { text_.reserve(LIMIT + 4096); }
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

void write_trans_table(const TransTable &trans, const TransTable *counts, bool counted, const Words &words,
                       double threshold, std::optional<int64_t> nbest, Sink &sink, Progress &progress) {
    LineBuffer out(sink);
    const Pattern &pat = *trans.pattern;
    uint32_t n_src = words.src_size();
    uint64_t keep = nbest_keep(nbest, pat.cols);
    bool shared_counts = counts && counts->pattern.get() == trans.pattern.get();
    out.run([&] {
        progress.begin(n_src);
        struct Entry {
            double v;
            uint32_t col;
            uint64_t at;
        };
        std::vector<Entry> entries;
        for (uint32_t s = 0; s < n_src; ++s) {
            if (s % PASS_PROGRESS_EVERY == 0 && s) progress.advance(s);
            if (s >= pat.rows) throw_index(s, 0, pat.rows);
            entries.clear();
            for (uint64_t e = pat.start[s]; e < pat.start[s + 1]; ++e) entries.push_back({trans.val[e], pat.col[e], e});
            std::stable_sort(entries.begin(), entries.end(),
                             [](const Entry &a, const Entry &b) { return before(a.v, b.v); });
            double fill = trans.fill[s];
            auto row = pat.row(s);
            bool has_fill = row.size() < pat.cols;
            uint64_t written = 0;
            auto emit = [&](double v, uint32_t t, int64_t at) -> bool {
                if (written++ >= keep) return false;
                double p = single(v);
                if (!(p > threshold)) return false;
                std::string &line = out.text();
                line += words.src(s);
                line += '\t';
                line += words.trg(t);
                line += '\t';
                if (counted) {
                    double c = 0.0;
                    if (counts) c = (shared_counts && at >= 0) ? counts->val[static_cast<std::size_t>(at)]
                                                                 : counts->at(s, t);
                    append_fixed(line, p, 8);
                    line += '\t';
                    append_fixed(line, c, 2);
                } else {
                    append_shortest(line, p);
                }
                line += '\n';
                out.line_done();
                return true;
            };
            std::size_t e = 0;
            // Entries above the fill value, then the entries equal to it
            // merged with the cells outside the pattern by target id, then
            // the rest; the first value that fails ends the row, as every
            // later one is no larger.
            bool going = true;
            while (going && e < entries.size() && (!has_fill || before(entries[e].v, fill)))
                going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
            if (going && has_fill) {
                std::size_t r = 0;
                for (uint32_t t = 0; going && t < pat.cols; ++t) {
                    if (r < row.size() && row[r] == t) {
                        ++r;
                        continue;
                    }
                    while (going && e < entries.size() && !before(fill, entries[e].v) &&
                           !before(entries[e].v, fill) && entries[e].col < t)
                        going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
                    if (going) going = emit(fill, t, shared_counts ? -1 : -1);
                }
            }
            while (going && e < entries.size())
                going = emit(entries[e].v, entries[e].col, static_cast<int64_t>(entries[e].at)), ++e;
        }
        progress.advance(n_src);
    });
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
    LineBuffer out(sink);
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
                        append_shortest(line, p);
                    }
                    line += '\n';
                    out.line_done();
                }
            }
        }
        progress.advance(done);
    });
}

void write_scores(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                  const CellIndex *index, Sink &sink, Progress &progress, unsigned threads) {
    LineBuffer out(sink);
    out.run([&] {
        each_pair_entropy(
            kind, pairs, trans, align, index, progress,
            [&](double h) {
                append_shortest(out.text(), h);
                out.text() += '\n';
                out.line_done();
            },
            threads);
    });
}

void write_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align, const CellIndex *index,
                   Sink &sink, Progress &progress, unsigned threads) {
    LineBuffer out(sink);
    out.run([&] {
        each_pair_decoded(
            pairs, trans, align, index, progress,
            [&](std::span<const uint32_t> best) {
                std::string &line = out.text();
                for (std::size_t j = 0; j < best.size(); ++j) {
                    if (j) line += ' ';
                    line += std::to_string(j + 1);
                    line += '-';
                    line += std::to_string(best[j]);
                }
                line += '\n';
                out.line_done();
            },
            threads);
    });
}

}  // namespace korvo::align
