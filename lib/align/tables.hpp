// The two probability tables of a word alignment model and their count
// tables, held as the data needs them rather than as dense arrays.
//
// TransTable is a (source words x target words) table. Each source row holds
// the cells of its pattern (in practice: the target words that co-occur with
// the source word somewhere in the corpus) explicitly and gives every other
// cell of the row one shared value, its fill. Every value it reports is the
// value a dense table would hold in that cell.
//
// AlignTable is the (Ms - 1, Mt, Mt, Ms) position table, indexed by source
// length - 2 (the empty word counted in the length), target length - 1,
// target position and source position. Only slabs (one per length pair) that
// were written to are stored; every other slab is the table's base: 1 / ls
// everywhere for the uniform start, 0 for a count table.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "align/pairs_view.hpp"
#include "align/progress.hpp"

namespace korvo::align {

// Within the ascending run first[0 .. n), n > 0, the last entry at or below
// t, or first when none is (the caller compares it with t). Searched without
// branches on the comparisons: the target words looked up in a row give the
// branch predictor nothing to go by.
inline const uint32_t *last_at_or_below(const uint32_t *first, std::size_t n, uint32_t t) {
    while (n > 1) {
        const std::size_t half = n / 2;
        first = first[half] <= t ? first + half : first;
        n -= half;
    }
    return first;
}

class CellFinder;

struct Pattern {
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<uint64_t> start;  // rows + 1 entries
    std::vector<uint32_t> col;    // ascending within each row

    std::size_t size() const { return col.size(); }
    std::span<const uint32_t> row(uint32_t s) const {
        return {col.data() + start[s], static_cast<std::size_t>(start[s + 1] - start[s])};
    }
    // Entry of (s, t), or -1.
    int64_t find(uint32_t s, uint32_t t) const;

    // The finder of this pattern's cells (cell_finder.hpp), built on
    // `threads` threads by the first pass over a corpus that asks for it and
    // kept for the passes that follow; a pattern does not change once a
    // table holds it.
    std::shared_ptr<const CellFinder> finder(unsigned threads) const;

private:
    // A copy of a pattern builds its own finder.
    struct FinderSlot {
        FinderSlot() = default;
        FinderSlot(const FinderSlot &) {}
        FinderSlot &operator=(const FinderSlot &) { return *this; }
        std::mutex lock;
        std::shared_ptr<const CellFinder> finder;
    };
    mutable FinderSlot finder_;
};

using PatternPtr = std::shared_ptr<const Pattern>;

// The (source word, target word) pairs that share a sentence pair, for a
// table of `rows` x `cols`; an id past either raises IndexOutOfRange.
// `progress`, when given, hears of every few thousand source words.
PatternPtr cooccurrence_pattern(const PairsView &pairs, uint32_t rows, uint32_t cols, Progress *progress = nullptr);

// A pattern holding the cells of both.
PatternPtr pattern_union(const Pattern &a, const Pattern &b);
bool pattern_covers(const Pattern &wide, const Pattern &narrow);

class TransTable {
public:
    PatternPtr pattern;
    std::vector<double> val;   // one per pattern entry
    std::vector<double> fill;  // one per row

    static TransTable constant(PatternPtr pattern, double value);
    // A dense row-major table; each row's fill is its most frequent value.
    static TransTable from_dense(const double *cells, uint32_t rows, uint32_t cols);

    uint32_t rows() const { return pattern->rows; }
    uint32_t cols() const { return pattern->cols; }
    // Raises IndexOutOfRange for cells outside the table.
    double at(uint32_t s, uint32_t t) const;
    void to_dense(double *out) const;
    // The same table over a pattern that holds this one's.
    void widen(PatternPtr wider);
    struct Cell {
        uint32_t s, t;
        double value;
    };
    // Sets the given cells, a later one of the same (s, t) winning. Raises
    // IndexOutOfRange for a cell outside the table, before anything changes.
    void assign(std::vector<Cell> cells);
    // Bytes held per pattern entry and in all.
    std::size_t bytes() const;
};

// One stored slab of an AlignTable: rows j < `rows` hold `cols` explicit
// cells and then `tail[j]` up to Ms; rows from `rows` on hold `rest`.
struct Slab {
    uint32_t rows = 0;
    uint32_t cols = 0;
    std::vector<double> block;  // rows x cols
    std::vector<double> tail;   // one per row
    double rest = 0.0;

    double at(uint32_t j, uint32_t i) const {
        if (j >= rows) return rest;
        return i < cols ? block[static_cast<std::size_t>(j) * cols + i] : tail[j];
    }
};

class AlignTable {
public:
    enum class Base { Uniform, Zero };

    // Throws std::invalid_argument for a table with a negative first axis
    // (no source length at all).
    AlignTable(uint32_t max_len_src, uint32_t max_len_trg, Base base);
    static AlignTable from_dense(const double *cells, uint32_t max_len_src, uint32_t max_len_trg);

    uint32_t max_len_src() const { return ms_; }
    uint32_t max_len_trg() const { return mt_; }
    Base base() const { return base_; }
    // Value of every cell of an unstored slab x.
    double base_value(uint32_t x) const { return base_ == Base::Uniform ? 1.0 / (x + 2.0) : 0.0; }

    const Slab *find(uint32_t x, uint32_t y) const;
    // The stored slab (x, y), made from the base when absent, holding at
    // least `rows` x `cols` explicit cells.
    Slab &slab(uint32_t x, uint32_t y, uint32_t rows, uint32_t cols);
    double at(uint32_t x, uint32_t y, uint32_t j, uint32_t i) const;
    // Sets one cell; raises IndexOutOfRange outside the table.
    void set(uint32_t x, uint32_t y, uint32_t j, uint32_t i, double value);
    // Stored slab keys in row-major order.
    std::vector<uint64_t> sorted_keys() const;
    uint64_t key(uint32_t x, uint32_t y) const { return static_cast<uint64_t>(x) * mt_ + y; }
    uint32_t key_x(uint64_t k) const { return static_cast<uint32_t>(k / mt_); }
    uint32_t key_y(uint64_t k) const { return static_cast<uint32_t>(k % mt_); }
    std::size_t slab_count() const { return slabs_.size(); }
    // Cells of the dense table (Ms - 1) * Mt * Mt * Ms.
    uint64_t dense_size() const;
    void to_dense(double *out) const;
    std::size_t bytes() const;

private:
    uint32_t ms_;
    uint32_t mt_;
    Base base_;
    std::unordered_map<uint64_t, Slab> slabs_;
};

}  // namespace korvo::align
