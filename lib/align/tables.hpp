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
#include <iterator>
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

// The values of a table, one per pattern entry. A translation table made
// for training keeps room for its count table between its values, entry by
// entry (value, count, value, count, ...): an E-step that reads a cell's
// value and adds to its count then finds both in one cache line, where two
// tables of their own cost it a line each. Value e lies at data()[e *
// stride()]. A copy holds its values on its own, one after another.
class CellValues {
public:
    CellValues() = default;
    explicit CellValues(std::vector<double> values);
    // n values of `value`, with room beside each for another table's.
    static CellValues with_room(std::size_t n, double value);
    CellValues(const CellValues &other);
    CellValues &operator=(const CellValues &other);
    CellValues(CellValues &&other) noexcept;
    CellValues &operator=(CellValues &&other) noexcept;
    ~CellValues();

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t stride() const { return stride_; }
    double *data() { return data_; }
    const double *data() const { return data_; }
    double &operator[](std::size_t e) { return data_[e * stride_]; }
    const double &operator[](std::size_t e) const { return data_[e * stride_]; }
    bool operator==(const CellValues &other) const;

    template <class T>
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = double;
        using difference_type = std::ptrdiff_t;
        using pointer = T *;
        using reference = T &;
        Iterator() = default;
        Iterator(T *at, std::size_t stride) : at_(at), stride_(stride) {}
        T &operator*() const { return *at_; }
        Iterator &operator++() {
            at_ += stride_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator was = *this;
            at_ += stride_;
            return was;
        }
        bool operator==(const Iterator &other) const { return at_ == other.at_; }

    private:
        T *at_ = nullptr;
        std::size_t stride_ = 1;
    };
    Iterator<double> begin() { return {data_, stride_}; }
    Iterator<double> end() { return {data_ + size_ * stride_, stride_}; }
    Iterator<const double> begin() const { return {data_, stride_}; }
    Iterator<const double> end() const { return {data_ + size_ * stride_, stride_}; }

    // The room beside these values, as the values of another table (what
    // it holds is left as it was), or none when these have no room or
    // another table holds it; the room is free again when that table lets
    // go of it.
    CellValues room() const;
    // These are the room beside `values`.
    bool beside(const CellValues &values) const;
    // Storage of their own for n values, one after another: kept when they
    // have it, else made afresh (in large pages, holding zeros). What the
    // values hold is left to the caller.
    void own(std::size_t n);
    // Every value becomes 0.0, cleared on `threads` threads.
    void clear(unsigned threads);
    // When no table holds the room beside these values, they are moved
    // together, one after another, and the memory of the room is given back
    // to the system: the passes that only read them then find more of them
    // in a line; the values are moved on `threads` threads (0: every usable
    // CPU). False, and nothing changes, when the room is held or there is
    // none.
    bool close_room(unsigned threads = 0);

private:
    struct Store {
        std::vector<double> cells;
        bool room_held = false;
    };
    void let_go() noexcept;

    std::shared_ptr<Store> store_;
    double *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t stride_ = 1;
    bool is_room_ = false;
};

class TransTable {
public:
    PatternPtr pattern;
    CellValues val;            // one per pattern entry
    std::vector<double> fill;  // one per row
    // Every value and fill is 0.0, as the M-step that took them left them
    // (maximize_from_room): the E-step that fills them next need not clear
    // them first.
    bool cleared = false;

    static TransTable constant(PatternPtr pattern, double value);
    // The same, with room for its count table beside its values.
    static TransTable with_counts_room(PatternPtr pattern, double value);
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
