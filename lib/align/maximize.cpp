// The M-step: count tables become the probability tables of the next
// E-step, each row or alignment row divided by its sum in NumPy's pairwise
// order.
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "align/em.hpp"
#include "align/numeric.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {
// Rows of a count table become rows of probabilities in parallel, in groups
// between which progress is told.
constexpr uint32_t ROW_CHUNK = 1024;
constexpr uint32_t ROW_GROUP = 64 * ROW_CHUNK;

void maximize_row(const TransTable &counts, TransTable &trans, uint32_t s, std::vector<double> &dense) {
    const Pattern &pat = *trans.pattern;
    uint32_t cols = pat.cols;
    uint64_t b = pat.start[s], e = pat.start[s + 1];
    double total;
    if (counts.fill[s] == 0.0) {
        total = pairwise_sum_sparse(pat.row(s), counts.val.data() + b * counts.val.stride(), cols,
                                    counts.val.stride());
    } else {
        dense.assign(cols, counts.fill[s]);
        for (uint64_t o = b; o < e; ++o) dense[pat.col[o]] = counts.val[o];
        total = pairwise_sum(dense.data(), cols);
    }
    if (!(total > 0)) return;
    for (uint64_t o = b; o < e; ++o) trans.val[o] = counts.val[o] / total;
    trans.fill[s] = counts.fill[s] / total;
}
}  // namespace

void maximize_trans(TransTable &counts, TransTable &trans, Progress *progress, unsigned threads) {
    if (counts.rows() != trans.rows() || counts.cols() != trans.cols())
        throw std::invalid_argument("count table and translation table differ in shape");
    if (counts.pattern.get() != trans.pattern.get()) {
        auto wider = pattern_union(*counts.pattern, *trans.pattern);
        counts.widen(wider);
        trans.widen(wider);
    }
    if (!threads) threads = threads::usable_cpus();
    const uint32_t rows = trans.rows();
    for (uint32_t group = 0; group < rows; group += ROW_GROUP) {
        if (progress) progress->advance(group);
        const uint32_t end = std::min<uint64_t>(rows, uint64_t(group) + ROW_GROUP);
        threads::parallel_for((end - group + ROW_CHUNK - 1) / ROW_CHUNK, threads, [&](std::size_t c) {
            std::vector<double> dense;
            const uint32_t from = group + static_cast<uint32_t>(c) * ROW_CHUNK;
            const uint32_t to = std::min<uint64_t>(end, uint64_t(from) + ROW_CHUNK);
            for (uint32_t s = from; s < to; ++s) maximize_row(counts, trans, s, dense);
        });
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

}  // namespace korvo::align
