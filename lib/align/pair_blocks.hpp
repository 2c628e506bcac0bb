// The arithmetic of one pair's block of cells (ls x lt, row i = source
// position), shared by the passes over a corpus: each step in the order the
// dense formulation of the models takes it, so that every pass, on any
// number of threads, gives the same numbers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <vector>

#include "align/pass_types.hpp"
#include "align/progress.hpp"
#include "align/tables.hpp"

namespace korvo::align {

// The pairs are taken in blocks of at most BLOCK_PAIRS pairs and, past a
// block's first pair, BLOCK_CELLS cells; progress is told between blocks.
inline constexpr std::size_t BLOCK_PAIRS = PASS_PROGRESS_EVERY;
inline constexpr uint64_t BLOCK_CELLS = uint64_t(1) << 20;

// Cells of a pair.
inline uint64_t pair_cells(const PairsView &pairs, std::size_t k) {
    return static_cast<uint64_t>(pairs.src.sentence(k).size()) * pairs.trg.sentence(k).size();
}

// Whether every source id of the corpus is a row of `trans` and every
// target id a column.
bool ids_within(const PairsView &pairs, const TransTable &trans);

// The pair after the last of the block that starts at `first`.
std::size_t block_end(const PairsView &pairs, std::size_t first);

// The alignment probabilities a(i | j, ls, lt) of a pair with ls >= 2 and
// lt >= 1, laid out like the translation block.
void read_align(const AlignTable &align, std::size_t ls, std::size_t lt, double *out);

// One of them, from the slab align.find gives for the pair (which
// read_align has accepted).
inline double align_at(const AlignTable &align, const Slab *slab, std::size_t ls, std::size_t lt, std::size_t i,
                       std::size_t j) {
    if (!slab) return align.base_value(static_cast<uint32_t>(ls - 2));
    if (slab->rows >= lt && slab->cols >= ls) return slab->block[j * slab->cols + i];
    return slab->at(static_cast<uint32_t>(j), static_cast<uint32_t>(i));
}

// Column sums over the source positions, one position after another.
void column_sums(const double *block, std::size_t ls, std::size_t lt, std::vector<double> &sums);

// For Model 2 (ls >= 2, lt >= 1): each cell of a pair's block multiplied by
// its alignment probability, in place, and the column sums of the products,
// as read_align, the products and column_sums give them, in one sweep over
// the block where the pair's slab covers it (`weights` is scratch).
void weigh_and_sum(const AlignTable &align, std::size_t ls, std::size_t lt, double *block,
                   std::vector<double> &weights, std::vector<double> &sums);

// Normalises each column by its sum where the sum is positive; other
// columns keep their values.
void normalize_columns(double *block, std::size_t ls, std::size_t lt, const std::vector<double> &sums);

// The entropy of a pair from its column probabilities p (per target word
// when `normalize` is set); `logs` is scratch.
double entropy_of_columns(const std::vector<double> &p, std::vector<double> &logs, bool normalize);

// Entropy of a pair from its translation block, which becomes its products
// with the alignment probabilities for Model 2.
double block_entropy(ModelKind kind, std::size_t ls, std::size_t lt, double *block, const AlignTable *align,
                     std::vector<double> &scratch, std::vector<double> &sums, std::vector<double> &logs,
                     bool normalize);

// The error of the earliest pair that fails among those worked on, which is
// the one a pass in pair order would raise.
class FirstFailure {
public:
    explicit FirstFailure(std::size_t last) : failed_at_(last) {}
    void caught(std::size_t k) {
        std::lock_guard<std::mutex> guard(lock_);
        if (k < failed_at_) {
            failed_at_ = k;
            error_ = std::current_exception();
        }
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::mutex lock_;
    std::size_t failed_at_;
    std::exception_ptr error_;
};

}  // namespace korvo::align
