// Where a cell (s, t) of a pattern lies within row s, found from the
// pattern alone, so the passes over a corpus need no index of its cells.
//
// Word ids are given in order of first appearance, so the rows of frequent
// source words run densely over the small target ids and thin out over the
// large ones. A run of the columns 0, 1, 2, ... at the start of a row gives
// each cell's position at once. Each row that is long enough keeps a bitmap
// of its columns over its dense prefix (the longest prefix of the column
// range in which at least one column in DENSITY is present), with the count
// of entries before each block of the bitmap: a cell there is found with
// one bitmap block and a popcount. The sparse rest of a row is searched by
// bisection, first among every FENCE-th of its columns, kept apart in a
// small array that stays in cache, then among the FENCE columns that follow
// the one found, which lie in one or two cache lines: a search there misses
// the cache once or twice, where one over the whole rest missed it at
// nearly every step. The bitmaps grow with the pattern, not with the corpus: a
// block of 32 bytes holds 224 columns and its count, at most 1.15 * DENSITY
// bits per entry they cover. DENSITY weighs their memory against the time
// of the cells left to the bisection: a smaller one shrinks the bitmaps and
// sends more cells to the slower search.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "align/tables.hpp"

namespace korvo::align {

class CellFinder {
public:
    static constexpr uint32_t MISSING = std::numeric_limits<uint32_t>::max();
    // A bitmap covers a prefix holding at least one column in DENSITY.
    static constexpr uint32_t DENSITY = 32;
    // Rows shorter than this are searched by bisection alone.
    static constexpr uint32_t SHORT_ROW = 32;

    // Built over `pattern`, which must outlive the finder, on `threads`
    // threads (0: the CPUs the process may use).
    CellFinder(const Pattern &pattern, unsigned threads);

    // The position of column t within row s, or MISSING.
    uint32_t find(uint32_t s, uint32_t t) const {
        const Row &r = rows_[s];
        if (t < r.dense) return t;
        if (t < r.bitmap_cols) return in_bitmap<false>(r, t);
        return in_rest(s, r, t);
    }

    // The position of each cell (src[i], trg[j]) within its row into
    // at[i * trg.size() + j] (MISSING outside the pattern). Each cell's
    // entry of `values` (one per pattern entry, `stride` apart) is asked
    // for as soon as its position is known, so that many of those loads are
    // under way at once.
    void find_block(std::span<const uint32_t> src, std::span<const uint32_t> trg, const double *values,
                    std::size_t stride, uint32_t *at) const;

    // The target words of a pair in ascending order, each with its place j
    // in the pair, as (t << 32 | j), into `sorted` (as long as `trg`): the
    // order in which find_row takes them.
    static void sort_targets(std::span<const uint32_t> trg, std::span<uint64_t> sorted) {
        for (std::size_t j = 0; j < trg.size(); ++j) sorted[j] = (uint64_t(trg[j]) << 32) | j;
        std::sort(sorted.begin(), sorted.end());
    }

    // find_block for the cells of one row s: the position of each cell (s, t)
    // of the sorted targets of a pair into cell[j], j the place of t.
    void find_row(uint32_t s, std::span<const uint64_t> sorted, const double *values, std::size_t stride,
                  uint32_t *cell) const;

    // Bytes held beside the pattern.
    std::size_t bytes() const {
        return rows_.size() * sizeof(Row) + blocks_.size() * sizeof(Block) + fences_.size() * sizeof(uint32_t);
    }

private:
    // Set bits of a word: the popcount instruction where the CPU has it
    // (HW, chosen at run time), else inline arithmetic, as the build targets
    // CPUs without the instruction, where std::popcount becomes a call.
    template <bool HW>
    [[gnu::always_inline]] static uint32_t ones(uint64_t x) {
        if constexpr (HW) return static_cast<uint32_t>(__builtin_popcountll(x));
        x = x - ((x >> 1) & 0x5555555555555555ull);
        x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
        x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
        return static_cast<uint32_t>((x * 0x0101010101010101ull) >> 56);
    }

    struct Row;

    // The position of column t, r.dense <= t < r.bitmap_cols, within row r.
    template <bool HW>
    [[gnu::always_inline]] uint32_t in_bitmap(const Row &r, uint32_t t) const {
        const Block &b = blocks_[r.first_block + t / BLOCK_COLS];
        const uint32_t c = t % BLOCK_COLS, w = c >> 6, bit = c & 63;
        const uint64_t word = b.word[w];
        if (!((word >> bit) & 1)) return MISSING;
        uint32_t before = static_cast<uint32_t>(b.word[3] >> 32);
        for (uint32_t k = 0; k < 3; ++k) before += k < w ? ones<HW>(b.word[k]) : 0;
        return before + ones<HW>(word & ((uint64_t(1) << bit) - 1));
    }

    // The position of column t >= r.bitmap_cols within row s, whose Row is
    // r: found among the rest's fences, then among the columns that follow
    // the fence found.
    [[gnu::always_inline]] uint32_t in_rest(uint32_t s, const Row &r, uint32_t t) const {
        const uint32_t *rest = pattern_.col.data() + pattern_.start[s] + r.tail;
        const uint32_t n = rest_size(s, r);
        if (n == 0) return MISSING;
        const uint32_t skipped = rest_step(r, n, t);
        return skipped == MISSING ? MISSING : rest_place(rest, r, n, skipped, t);
    }

    // The entries of row s's sparse rest.
    uint32_t rest_size(uint32_t s, const Row &r) const {
        return static_cast<uint32_t>(pattern_.start[s + 1] - pattern_.start[s]) - r.tail;
    }

    // The first step of a search for t in a rest of n > 0 entries: how many
    // of its entries come before the FENCE that may hold t (none for a rest
    // without fences, searched whole), or MISSING when t lies before them
    // all.
    [[gnu::always_inline]] uint32_t rest_step(const Row &r, uint32_t n, uint32_t t) const {
        if (r.fence == NO_FENCES) return 0;
        const uint32_t *fences = fences_.data() + r.fence;
        const uint32_t *f = last_at_or_below(fences, (n + FENCE - 1) / FENCE, t);
        return *f > t ? MISSING : static_cast<uint32_t>(f - fences) * FENCE;
    }

    // The second: the position of t within its row, searched for among the
    // entries of the rest past those skipped.
    [[gnu::always_inline]] static uint32_t rest_place(const uint32_t *rest, const Row &r, uint32_t n,
                                                      uint32_t skipped, uint32_t t) {
        const uint32_t m = r.fence == NO_FENCES ? n : std::min(FENCE, n - skipped);
        const uint32_t *at = last_at_or_below(rest + skipped, m, t);
        return *at == t ? static_cast<uint32_t>(at - rest) + r.tail : MISSING;
    }

    // Inlined into each caller, so that its popcounts are compiled for the
    // caller's CPU.
    template <bool HW>
    [[gnu::always_inline]] void find_block_with(std::span<const uint32_t> src, std::span<const uint32_t> trg,
                                                const double *values, std::size_t stride, uint32_t *at) const;
    template <bool HW>
    [[gnu::always_inline]] void find_row_with(uint32_t s, std::span<const uint64_t> sorted, const double *values,
                                              std::size_t stride, uint32_t *cell, uint32_t *skipped) const;
    void find_row_popcnt(uint32_t s, std::span<const uint64_t> sorted, const double *values, std::size_t stride,
                         uint32_t *cell) const;
    void find_block_popcnt(std::span<const uint32_t> src, std::span<const uint32_t> trg, const double *values,
                           std::size_t stride, uint32_t *at) const;

    // Every FENCE-th column of a row's sparse rest, when it holds more.
    static constexpr uint32_t FENCE = 16;
    static constexpr uint32_t NO_FENCES = std::numeric_limits<uint32_t>::max();
    struct Row {
        uint64_t first_block = 0;
        uint32_t dense = 0;        // columns below all are in the row, each at its own position
        uint32_t bitmap_cols = 0;  // columns below are in the bitmap
        uint32_t tail = 0;         // entries below bitmap_cols
        uint32_t fence = NO_FENCES;  // of the first of the rest's fences
    };
    // The columns of a block: three words of bits and the low half of a
    // fourth, whose high half holds the entries of the row in earlier
    // blocks. A block is aligned to its 32 bytes, so its reads stay within
    // one cache line.
    static constexpr uint32_t BLOCK_COLS = 224;
    struct alignas(32) Block {
        uint64_t word[4];
    };

    const Pattern &pattern_;
    std::vector<Row> rows_;
    std::vector<Block> blocks_;
    std::vector<uint32_t> fences_;
};

}  // namespace korvo::align
