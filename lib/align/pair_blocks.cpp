/*
 * Turns one pair's translation values into column sums, posteriors and an entropy, and settles
 * beforehand which pairs and ids a pass may take. For Model 2 the values are first multiplied by
 * alignment probabilities; the column sums then serve either normalize_columns or
 * entropy_of_columns. Nothing is kept between calls: blocks and scratch vectors belong to the
 * caller, so threads need their own.
 */
#include "align/pair_blocks.hpp"

#include <algorithm>
#include <cmath>

#include "align/numeric.hpp"

namespace korvo::align {

bool ids_within(const PairsView &pairs, const TransTable &trans) {
    const uint32_t rows = trans.rows(), cols = trans.cols();
    const std::size_t n = pairs.size();
    auto within = [n](const SideView &side, uint32_t size) {
        // With no pairs a side's offsets may be empty, so offsets[0] cannot be read.
        if (n == 0) return true;
        auto ids = side.ids.subspan(side.offsets[0], side.offsets[n] - side.offsets[0]);
        return std::all_of(ids.begin(), ids.end(), [size](uint32_t id) { return id < size; });
    };
    return within(pairs.src, rows) && within(pairs.trg, cols);
}

std::size_t block_end(const PairsView &pairs, std::size_t first) {
    const std::size_t n = pairs.size();
    uint64_t cells = 0;
    std::size_t last = first;
    // Cells are tested before a pair is added, so the last pair may overshoot and an oversized
    // first pair still gets a block: of pairs with 600,000 cells each, two are taken.
    for (; last < n && last - first < BLOCK_PAIRS && cells < BLOCK_CELLS; ++last) cells += pair_cells(pairs, last);
    return last;
}

namespace {
// The slab of a pair's lengths (none where the table holds its base
// there), once the lengths are found within the table.
const Slab *pair_slab(const AlignTable &align, std::size_t ls, std::size_t lt) {
    uint32_t ms = align.max_len_src(), mt = align.max_len_trg();
    // Needs ls >= 2, since a smaller ls wraps round; lengths 4 and 3 give x = 2, y = 2.
    std::size_t x = ls - 2, y = lt - 1;
    if (x + 1 >= ms) throw_index(static_cast<long long>(x), 0, static_cast<long long>(ms) - 1);
    if (y >= mt) throw_index(static_cast<long long>(y), 1, mt);
    if (lt > mt) throw_index(static_cast<long long>(lt - 1), 2, mt);
    if (ls > ms) throw_index(static_cast<long long>(ls - 1), 3, ms);
    return align.find(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
}
}  // namespace

void read_align(const AlignTable &align, std::size_t ls, std::size_t lt, double *out) {
    const Slab *s = pair_slab(align, ls, lt);
    if (!s) {
        std::fill(out, out + ls * lt, align.base_value(static_cast<uint32_t>(ls - 2)));
        return;
    }
    // The slab is stored by target position, the output by source position: with ls = 3, lt = 2
    // and cols = 5, cell i = 2, j = 1 goes from index 7 to index 5.
    if (s->rows >= lt && s->cols >= ls) {
        for (std::size_t i = 0; i < ls; ++i)
            for (std::size_t j = 0; j < lt; ++j) out[i * lt + j] = s->block[j * s->cols + i];
        return;
    }
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j)
            out[i * lt + j] = s->at(static_cast<uint32_t>(j), static_cast<uint32_t>(i));
}

void weigh_and_sum(const AlignTable &align, std::size_t ls, std::size_t lt, double *block,
                   std::vector<double> &weights, std::vector<double> &sums) {
    const Slab *s = pair_slab(align, ls, lt);
    if (s && s->rows >= lt && s->cols >= ls) {
        sums.assign(lt, 0.0);
        const double *a = s->block.data();
        const std::size_t cols = s->cols;
        // Source positions stay in the outer loop, as in column_sums, so each sum adds its terms
        // in the same order and rounds alike.
        for (std::size_t i = 0; i < ls; ++i) {
            double *row = block + i * lt;
            for (std::size_t j = 0; j < lt; ++j) {
                const double v = row[j] * a[j * cols + i];
                row[j] = v;
                sums[j] += v;
            }
        }
        return;
    }
    weights.resize(ls * lt);
    read_align(align, ls, lt, weights.data());
    for (std::size_t c = 0; c < ls * lt; ++c) block[c] = block[c] * weights[c];
    column_sums(block, ls, lt, sums);
}

void column_sums(const double *block, std::size_t ls, std::size_t lt, std::vector<double> &sums) {
    sums.assign(lt, 0.0);
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j) sums[j] += block[i * lt + j];
}

void normalize_columns(double *block, std::size_t ls, std::size_t lt, const std::vector<double> &sums) {
    // The test keeps a zero sum from dividing its column into NaNs.
    for (std::size_t i = 0; i < ls; ++i)
        for (std::size_t j = 0; j < lt; ++j)
            if (sums[j] > 0) block[i * lt + j] /= sums[j];
}

double entropy_of_columns(const std::vector<double> &p, std::vector<double> &logs, bool normalize) {
    std::size_t lt = p.size();
    if (lt == 0) return 0.0;
    logs.resize(lt);
    // A zero probability has log minus infinity, which makes the pair's entropy infinite.
    for (std::size_t j = 0; j < lt; ++j) logs[j] = std::log(p[j]);
    double h = -pairwise_sum(logs.data(), lt);
    return normalize ? h / static_cast<double>(lt) : h;
}

double block_entropy(ModelKind kind, std::size_t ls, std::size_t lt, double *block, const AlignTable *align,
                     std::vector<double> &scratch, std::vector<double> &sums, std::vector<double> &logs,
                     bool normalize) {
    if (lt == 0) return 0.0;
    // A pair with one source position has no alignment probabilities to read, so its plain column
    // sums are used.
    if (kind == ModelKind::Model2 && ls >= 2)
        weigh_and_sum(*align, ls, lt, block, scratch, sums);
    else
        column_sums(block, ls, lt, sums);
    // Model 1 weighs source positions equally: a sum of 0.8 over ls = 4 becomes 0.2.
    if (kind == ModelKind::Model1)
        for (double &v : sums) v /= static_cast<double>(ls);
    return entropy_of_columns(sums, logs, normalize);
}

}  // namespace korvo::align
