#include "align/em.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "align/numeric.hpp"

namespace korvo::align {

namespace {

// The (ls x lt) block of translation values of one pair, row i = source
// position: through the cell index when it belongs to the table's pattern,
// else by looking each cell up.
class BlockReader {
public:
    BlockReader(const TransTable &trans, const CellIndex *index)
        : trans_(trans), index_(index && index->pattern() == trans.pattern.get() ? index : nullptr) {}

    bool indexed() const { return index_ != nullptr; }

    // `written`, when given, is a table on the same pattern whose cells of
    // the pair are about to be updated: they are fetched along.
    void read(std::size_t k, std::span<const uint32_t> src, std::span<const uint32_t> trg, double *out,
              const double *written = nullptr) const {
        std::size_t ls = src.size(), lt = trg.size();
        const Pattern &pat = *trans_.pattern;
        if (index_) {
            uint64_t base = index_->offset(k);
            for (std::size_t i = 0; i < ls; ++i) {
                if (index_->narrow())
                    gather(trans_.val.data(), written, pat.start[src[i]], index_->local16() + base + i * lt, lt,
                           out + i * lt);
                else
                    gather(trans_.val.data(), written, pat.start[src[i]], index_->local32() + base + i * lt, lt,
                           out + i * lt);
            }
            return;
        }
        read_unindexed(src, trg, out);
    }

    void read_unindexed(std::span<const uint32_t> src, std::span<const uint32_t> trg, double *out) const {
        std::size_t lt = trg.size();
        for (std::size_t i = 0; i < src.size(); ++i)
            for (std::size_t j = 0; j < lt; ++j) out[i * lt + j] = trans_.at(src[i], trg[j]);
    }

private:
    template <class Local>
    static void gather(const double *val, const double *written, uint64_t row, const Local *loc, std::size_t lt,
                       double *dst) {
        const double *r = val + row;
        if (written) {
            const double *w = written + row;
            for (std::size_t j = 0; j < lt; ++j) {
                __builtin_prefetch(w + loc[j], 1);
                dst[j] = r[loc[j]];
            }
            return;
        }
        for (std::size_t j = 0; j < lt; ++j) dst[j] = r[loc[j]];
    }

    const TransTable &trans_;
    const CellIndex *index_;
};

// The alignment probabilities a(i | j, ls, lt) of a pair with ls >= 2 and
// lt >= 1, laid out like the translation block.
void read_align(const AlignTable &align, std::size_t ls, std::size_t lt, double *out) {
    uint32_t ms = align.max_len_src(), mt = align.max_len_trg();
    std::size_t x = ls - 2, y = lt - 1;
    if (x + 1 >= ms) throw_index(static_cast<long long>(x), 0, static_cast<long long>(ms) - 1);
    if (y >= mt) throw_index(static_cast<long long>(y), 1, mt);
    if (lt > mt) throw_index(static_cast<long long>(lt - 1), 2, mt);
    if (ls > ms) throw_index(static_cast<long long>(ls - 1), 3, ms);
    const Slab *s = align.find(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
    if (!s) {
        std::fill(out, out + ls * lt, align.base_value(static_cast<uint32_t>(x)));
        return;
    }
    if (s->rows >= lt && s->cols >= ls) {
        for (std::size_t i = 0; i < ls; ++i)
            for (std::size_t j = 0; j < lt; ++j) out[i * lt + j] = s->block[j * s->cols + i];
        return;
    }
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j)
            out[i * lt + j] = s->at(static_cast<uint32_t>(j), static_cast<uint32_t>(i));
}

// Column sums over the source positions, one position after another.
void column_sums(const double *block, std::size_t ls, std::size_t lt, std::vector<double> &sums) {
    sums.assign(lt, 0.0);
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j) sums[j] += block[i * lt + j];
}

// Normalises each column by its sum where the sum is positive; other
// columns keep their values.
void normalize_columns(double *block, std::size_t ls, std::size_t lt, const std::vector<double> &sums) {
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j)
            if (sums[j] > 0) block[i * lt + j] /= sums[j];
}

double entropy_of_columns(const std::vector<double> &p, std::vector<double> &logs, bool normalize) {
    std::size_t lt = p.size();
    if (lt == 0) return 0.0;
    logs.resize(lt);
    for (std::size_t j = 0; j < lt; ++j) logs[j] = std::log(p[j]);
    double h = -pairwise_sum(logs.data(), lt);
    return normalize ? h / static_cast<double>(lt) : h;
}

// Entropy of a pair from its translation block, which becomes its products
// with the alignment probabilities for Model 2.
double block_entropy(ModelKind kind, std::size_t ls, std::size_t lt, double *block, const AlignTable *align,
                     std::vector<double> &scratch, std::vector<double> &sums, std::vector<double> &logs,
                     bool normalize) {
    if (lt == 0) return 0.0;
    if (kind == ModelKind::Model2 && ls >= 2) {
        scratch.resize(ls * lt);
        read_align(*align, ls, lt, scratch.data());
        for (std::size_t c = 0; c < ls * lt; ++c) block[c] = scratch[c] * block[c];
    }
    column_sums(block, ls, lt, sums);
    if (kind == ModelKind::Model1)
        for (double &v : sums) v /= static_cast<double>(ls);
    return entropy_of_columns(sums, logs, normalize);
}

template <class Local>
void scatter_counts(const Pattern &pat, std::span<const uint32_t> src, std::size_t lt, const Local *loc,
                    const double *q, double *counts) {
    for (std::size_t i = 0; i < src.size(); ++i) {
        double *row = counts + pat.start[src[i]];
        const Local *l = loc + i * lt;
        const double *qi = q + i * lt;
        for (std::size_t j = 0; j < lt; ++j) row[l[j]] += qi[j];
    }
}

void add_counts(const CellIndex &index, const Pattern &pat, std::size_t k, std::span<const uint32_t> src,
                std::size_t lt, const double *q, double *counts) {
    uint64_t base = index.offset(k);
    if (index.narrow())
        scatter_counts(pat, src, lt, index.local16() + base, q, counts);
    else
        scatter_counts(pat, src, lt, index.local32() + base, q, counts);
}

struct EntropyScratch {
    std::vector<double> block, align, sums, logs;
};

// Adds the normalised entropy of a pair, from its translation block, to the
// tally, exactly as a pass of its own would compute it.
void tally_pair(EntropyTally &tally, std::size_t ls, std::size_t lt, const std::vector<double> &block,
                EntropyScratch &scratch) {
    scratch.block.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(ls * lt));
    tally.total += block_entropy(tally.kind, ls, lt, scratch.block.data(), tally.align, scratch.align, scratch.sums,
                                 scratch.logs, true);
}

// A zero count table on `pattern`, reusing the storage of the table it
// replaces.
void reset_counts(TransTable &counts, const PatternPtr &pattern) {
    if (counts.val.size() == pattern->size() && counts.fill.size() == pattern->rows) {
        std::fill(counts.val.begin(), counts.val.end(), 0.0);
        std::fill(counts.fill.begin(), counts.fill.end(), 0.0);
        counts.pattern = pattern;
        return;
    }
    counts = TransTable();
    counts = TransTable::constant(pattern, 0.0);
}

// Calls body(k, source sentence, target sentence) for each pair in order,
// reporting progress every few thousand pairs.
template <class Body>
void each_pair(const PairsView &pairs, Progress &progress, Body &&body) {
    std::size_t n = pairs.size();
    progress.begin(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k % PASS_PROGRESS_EVERY == 0 && k) progress.advance(k);
        body(k, pairs.src.sentence(k), pairs.trg.sentence(k));
    }
    progress.advance(n);
}

// One E-step pass: for each pair, the translation block of its table
// values, tallied for the entropy when asked, `weigh`ted in place, normalised
// per target position and added to the counts; `collect` sees the normalised
// block after.
template <class Weigh, class Collect>
void expect_pass(const PairsView &pairs, const TransTable &trans, const CellIndex &index, TransTable &counts,
                 Progress &progress, EntropyTally *tally, Weigh &&weigh, Collect &&collect) {
    if (index.pattern() != trans.pattern.get()) throw std::logic_error("cell index of another table");
    reset_counts(counts, trans.pattern);
    BlockReader reader(trans, &index);
    const Pattern &pat = *trans.pattern;
    std::vector<double> block, sums;
    EntropyScratch entropy_scratch;
    each_pair(pairs, progress, [&](std::size_t k, auto src, auto trg) {
        std::size_t ls = src.size(), lt = trg.size();
        if (lt == 0) return;
        block.resize(ls * lt);
        reader.read(k, src, trg, block.data(), counts.val.data());
        if (tally) tally_pair(*tally, ls, lt, block, entropy_scratch);
        if (ls == 0) return;
        weigh(ls, lt, block);
        column_sums(block.data(), ls, lt, sums);
        normalize_columns(block.data(), ls, lt, sums);
        add_counts(index, pat, k, src, lt, block.data(), counts.val.data());
        collect(ls, lt, block);
    });
}

}  // namespace

void expect_model1(const PairsView &pairs, const TransTable &trans, const CellIndex &index, TransTable &counts,
                   Progress &progress, EntropyTally *tally) {
    auto nothing = [](std::size_t, std::size_t, std::vector<double> &) {};
    expect_pass(pairs, trans, index, counts, progress, tally, nothing, nothing);
}

void expect_model2(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                   const CellIndex &index, TransTable &counts, AlignTable &align_counts, Progress &progress,
                   EntropyTally *tally) {
    align_counts = AlignTable(align.max_len_src(), align.max_len_trg(), AlignTable::Base::Zero);
    std::vector<double> a;
    auto weigh = [&](std::size_t ls, std::size_t lt, std::vector<double> &block) {
        if (ls < 2) return;
        a.resize(ls * lt);
        read_align(align, ls, lt, a.data());
        for (std::size_t c = 0; c < ls * lt; ++c) block[c] = block[c] * a[c];
    };
    auto collect = [&](std::size_t ls, std::size_t lt, std::vector<double> &block) {
        if (ls < 2) return;
        Slab &slab = align_counts.slab(static_cast<uint32_t>(ls - 2), static_cast<uint32_t>(lt - 1),
                                       static_cast<uint32_t>(lt), static_cast<uint32_t>(ls));
        for (std::size_t j = 0; j < lt; ++j)
            for (std::size_t i = 0; i < ls; ++i) slab.block[j * slab.cols + i] += block[i * lt + j];
    };
    expect_pass(pairs, trans, index, counts, progress, tally, weigh, collect);
}

void maximize_trans(TransTable &counts, TransTable &trans, Progress *progress) {
    if (counts.rows() != trans.rows() || counts.cols() != trans.cols())
        throw std::invalid_argument("count table and translation table differ in shape");
    if (counts.pattern.get() != trans.pattern.get()) {
        auto wider = pattern_union(*counts.pattern, *trans.pattern);
        counts.widen(wider);
        trans.widen(wider);
    }
    const Pattern &pat = *trans.pattern;
    uint32_t cols = pat.cols;
    std::vector<double> dense;
    for (uint32_t s = 0; s < pat.rows; ++s) {
        if (progress && s % PASS_PROGRESS_EVERY == 0) progress->advance(s);
        uint64_t b = pat.start[s], e = pat.start[s + 1];
        double total;
        if (counts.fill[s] == 0.0) {
            total = pairwise_sum_sparse(pat.row(s), counts.val.data() + b, cols);
        } else {
            dense.assign(cols, counts.fill[s]);
            for (uint64_t o = b; o < e; ++o) dense[pat.col[o]] = counts.val[o];
            total = pairwise_sum(dense.data(), cols);
        }
        if (!(total > 0)) continue;
        for (uint64_t o = b; o < e; ++o) trans.val[o] = counts.val[o] / total;
        trans.fill[s] = counts.fill[s] / total;
    }
}

void maximize_align(const AlignTable &counts, AlignTable &align) {
    uint32_t ms = align.max_len_src(), mt = align.max_len_trg();
    if (counts.max_len_src() != ms || counts.max_len_trg() != mt)
        throw std::invalid_argument("count table and alignment table differ in shape");
    std::vector<double> row(ms);
    for (uint64_t key : counts.sorted_keys()) {
        uint32_t x = counts.key_x(key), y = counts.key_y(key);
        const Slab &cs = *counts.find(x, y);
        Slab *as = nullptr;
        auto write_row = [&](uint32_t j, double total, const double *vals, uint32_t n_vals, double tail) {
            if (!as) as = &align.slab(x, y, cs.rows, cs.cols);
            if (j >= as->rows) as = &align.slab(x, y, mt, cs.cols);
            for (uint32_t i = 0; i < as->cols; ++i)
                as->block[static_cast<std::size_t>(j) * as->cols + i] = (i < n_vals ? vals[i] : tail) / total;
            as->tail[j] = tail / total;
        };
        for (uint32_t j = 0; j < cs.rows; ++j) {
            const double *vals = cs.block.data() + static_cast<std::size_t>(j) * cs.cols;
            double tail = cs.cols < ms ? cs.tail[j] : 0.0;
            double total;
            if (tail == 0.0) {
                total = pairwise_sum_prefix(vals, cs.cols, ms);
            } else {
                for (uint32_t i = 0; i < ms; ++i) row[i] = i < cs.cols ? vals[i] : tail;
                total = pairwise_sum(row.data(), ms);
            }
            if (total > 0) write_row(j, total, vals, cs.cols, tail);
        }
        if (cs.rows < mt && cs.rest != 0.0) {
            row.assign(ms, cs.rest);
            double total = pairwise_sum(row.data(), ms);
            if (total > 0)
                for (uint32_t j = cs.rows; j < mt; ++j) write_row(j, total, nullptr, 0, cs.rest);
        }
    }
}

double pair_entropy(ModelKind kind, std::span<const uint32_t> src, std::span<const uint32_t> trg,
                    const TransTable &trans, const AlignTable *align, bool normalize) {
    if (kind == ModelKind::Model2 && !align) throw std::invalid_argument("no alignment table");
    std::size_t ls = src.size(), lt = trg.size();
    if (lt == 0) return 0.0;
    std::vector<double> block(ls * lt), scratch, sums, logs;
    BlockReader(trans, nullptr).read_unindexed(src, trg, block.data());
    return block_entropy(kind, ls, lt, block.data(), align, scratch, sums, logs, normalize);
}

namespace {
void decode_block(std::size_t ls, std::size_t lt, const double *t, const AlignTable &align, std::vector<double> &a,
                  std::vector<uint32_t> &best) {
    best.assign(lt, 0);
    if (lt == 0 || ls < 2) return;
    a.resize(ls * lt);
    read_align(align, ls, lt, a.data());
    for (std::size_t j = 0; j < lt; ++j) {
        std::size_t arg = 0;
        double top = a[j] * t[j];
        for (std::size_t i = 1; i < ls; ++i) {
            double v = a[i * lt + j] * t[i * lt + j];
            if (v > top || (std::isnan(top) && !std::isnan(v))) {
                top = v;
                arg = i;
            }
        }
        best[j] = static_cast<uint32_t>(arg);
    }
}
}  // namespace

void decode_pair(std::span<const uint32_t> src, std::span<const uint32_t> trg, const TransTable &trans,
                 const AlignTable &align, std::vector<uint32_t> &best) {
    std::size_t ls = src.size(), lt = trg.size();
    std::vector<double> t(ls * lt), a;
    if (lt && ls >= 2) BlockReader(trans, nullptr).read_unindexed(src, trg, t.data());
    decode_block(ls, lt, t.data(), align, a, best);
}

void each_pair_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                       const CellIndex *index, Progress &progress, const std::function<void(double)> &visit) {
    if (kind == ModelKind::Model2 && !align) throw std::invalid_argument("no alignment table");
    BlockReader reader(trans, index);
    std::vector<double> block, scratch, sums, logs;
    each_pair(pairs, progress, [&](std::size_t k, auto src, auto trg) {
        std::size_t ls = src.size(), lt = trg.size();
        double h = 0.0;
        if (lt) {
            block.resize(ls * lt);
            reader.read(k, src, trg, block.data());
            h = block_entropy(kind, ls, lt, block.data(), align, scratch, sums, logs, true);
        }
        visit(h);
    });
}

void each_pair_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                       const CellIndex *index, Progress &progress,
                       const std::function<void(std::span<const uint32_t>)> &visit) {
    BlockReader reader(trans, index);
    std::vector<double> block, a;
    std::vector<uint32_t> best;
    each_pair(pairs, progress, [&](std::size_t k, auto src, auto trg) {
        std::size_t ls = src.size(), lt = trg.size();
        block.resize(ls * lt);
        if (lt && ls >= 2) reader.read(k, src, trg, block.data());
        decode_block(ls, lt, block.data(), align, a, best);
        visit(best);
    });
}

double mean_entropy(double total, std::size_t pairs) {
    if (pairs == 0) throw ZeroDivision("float division");
    return static_cast<double>(static_cast<float>(total)) / static_cast<double>(pairs);
}

double corpus_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                      const CellIndex *index, Progress &progress) {
    double total = 0.0;
    each_pair_entropy(kind, pairs, trans, align, index, progress, [&](double h) { total += h; });
    return mean_entropy(total, pairs.size());
}

}  // namespace korvo::align
