/*
 * Builds the index that turns a cell (s, t) into its position within row s, and runs the batched
 * lookups of whole sentence pairs. The constructor measures each row, lays out the shared block
 * and fence arrays in one serial pass, then fills them, after which lookups only read them. A
 * lookup takes a pair's targets in ascending order, so that one sweep per row passes through its
 * dense start, its bitmap and its sparse rest, prefetching the value of each cell it finds. The
 * sweep is compiled with and without the popcount instruction, and the public entry points choose
 * between the two at run time on x86-64.
 */
#include "align/cell_finder.hpp"

#include <algorithm>

#include "align/huge_pages.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {
constexpr std::size_t ROW_CHUNK = 1024;
}  // namespace

// The first parallel pass sets only each row's own sizes, the serial pass turns them into running
// offsets, and the second parallel pass writes only the ranges those offsets give the row. No two
// threads therefore write the same element, and no lock is needed.
CellFinder::CellFinder(const Pattern &pattern, unsigned threads) : pattern_(pattern), rows_(pattern.rows) {
    if (!threads) threads = threads::usable_cpus();
    const uint32_t rows = pattern.rows;
    const std::size_t chunks = (rows + ROW_CHUNK - 1) / ROW_CHUNK;
    auto each_row = [&](auto &&body) {
        threads::parallel_for(chunks, threads, [&](std::size_t c) {
            // The last chunk may be partial: 2500 rows make 3 chunks, the last covering rows 2048
            // to 2499.
            const uint32_t end = static_cast<uint32_t>(std::min<std::size_t>(rows, (c + 1) * ROW_CHUNK));
            for (auto s = static_cast<uint32_t>(c * ROW_CHUNK); s < end; ++s) body(s);
        });
    };
    each_row([&](uint32_t s) {
        auto row = pattern.row(s);
        uint32_t dense = 0;
        while (dense < row.size() && row[dense] == dense) ++dense;
        rows_[s].dense = dense;
        // A short row keeps bitmap_cols and tail at 0, so its rest is the whole row, though its
        // dense run still answers directly.
        if (row.size() < SHORT_ROW) return;
        // The longest prefix [0, c] holding at least (c + 1) / DENSITY entries.
        uint32_t cols = 0, tail = 0;
        // The test can fail at one entry and hold again at a later one, so the loop runs to the
        // end and the last success wins. With DENSITY 32, a second entry at column 63 passes (64
        // >= 64) and gives cols 64 and tail 2, while one at column 64 fails (64 < 65).
        for (std::size_t p = 0; p < row.size(); ++p)
            if (uint64_t(p + 1) * DENSITY >= uint64_t(row[p]) + 1) {
                cols = row[p] + 1;
                tail = static_cast<uint32_t>(p + 1);
            }
        rows_[s].bitmap_cols = cols;
        rows_[s].tail = tail;
    });
    uint64_t blocks = 0, fences = 0;
    for (uint32_t s = 0; s < rows; ++s) {
        Row &r = rows_[s];
        r.first_block = blocks;
        blocks += (uint64_t(r.bitmap_cols) + BLOCK_COLS - 1) / BLOCK_COLS;
        const uint64_t rest = pattern.start[s + 1] - pattern.start[s] - r.tail;
        // Rounded up so that a partial last group has a fence too: a rest of 40 entries gets 3,
        // for groups of 16, 16 and 8.
        const uint64_t n = (rest + FENCE - 1) / FENCE;
        // Past what a fence's index can hold, a rest is searched whole.
        if (rest > FENCE && fences + n < NO_FENCES) {
            r.fence = static_cast<uint32_t>(fences);
            fences += n;
        }
    }
    fences_.resize(fences);
    reserve_huge_pages(blocks_, blocks);
    blocks_.resize(blocks);
    each_row([&](uint32_t s) {
        const Row &r = rows_[s];
        if (r.fence != NO_FENCES) {
            auto rest = pattern.row(s).subspan(r.tail);
            for (std::size_t p = 0; p < rest.size(); p += FENCE) fences_[r.fence + p / FENCE] = rest[p];
        }
        if (!r.bitmap_cols) return;
        Block *b = blocks_.data() + r.first_block;
        const uint32_t n = (r.bitmap_cols + BLOCK_COLS - 1) / BLOCK_COLS;
        auto row = pattern.row(s);
        uint32_t p = 0;
        for (uint32_t k = 0; k < n; ++k) {
            // The count p runs on from block to block, so a block without entries still carries
            // the right one. It can't collide with column bits: columns 192 to 223 of a block use
            // only bits 0 to 31 of the fourth word.
            b[k] = Block{{0, 0, 0, uint64_t(p) << 32}};
            const uint32_t end = (k + 1) * BLOCK_COLS;
            for (; p < r.tail && row[p] < end; ++p) {
                const uint32_t c = row[p] - k * BLOCK_COLS;
                b[k].word[c >> 6] |= uint64_t(1) << (c & 63);
            }
        }
    });
}

namespace {
// Room for the first steps of a row's sparse rest.
uint32_t *skipped_room(std::size_t n) {
    // Kept per thread and only ever grown, so calls don't allocate once it is large enough. The
    // contents last for one row, as the next row overwrites them.
    thread_local std::vector<uint32_t> skipped;
    if (skipped.size() < n) skipped.resize(n);
    return skipped.data();
}
}  // namespace

// Needs `sorted` in ascending order, since k only moves forward through the three runs. Results go
// back to the pair's own order: targets {7, 3} sort to 3 (place 1) and 7 (place 0), so the
// position of 3 lands in cell[1]. A repeated target has an entry for each of its places, and each
// is filled.
template <bool HW>
inline void CellFinder::find_row_with(uint32_t s, std::span<const uint64_t> sorted, const double *values,
                                      std::size_t stride, uint32_t *cell, uint32_t *skipped) const {
    // A row's cells fall in three runs of the sorted targets, those before
    // its dense end, those in its bitmap and those of its sparse rest, each
    // taken in a loop of its own, so that no cell's kind is guessed at by a
    // branch.
    const std::size_t lt = sorted.size();
    auto column = [&](std::size_t k) { return static_cast<uint32_t>(sorted[k] >> 32); };
    auto place = [&](std::size_t k) { return static_cast<uint32_t>(sorted[k]); };
    const Row &r = rows_[s];
    const double *vals = values + pattern_.start[s] * stride;
    std::size_t k = 0;
    for (; k < lt && column(k) < r.dense; ++k) {
        cell[place(k)] = column(k);
        __builtin_prefetch(vals + column(k) * stride);
    }
    for (; k < lt && column(k) < r.bitmap_cols; ++k) {
        const uint32_t at_col = in_bitmap<HW>(r, column(k));
        if (at_col != MISSING) __builtin_prefetch(vals + at_col * stride);
        cell[place(k)] = at_col;
    }
    if (k == lt) return;
    // The sparse rest: the first steps of all its cells, each asking for the
    // line its second step reads, then the second steps.
    const uint32_t n = rest_size(s, r);
    const uint32_t *rest = pattern_.col.data() + pattern_.start[s] + r.tail;
    for (std::size_t q = k; q < lt; ++q) {
        // The guard on n matters because both search steps read at least one entry, which an empty
        // rest doesn't have.
        skipped[q] = n ? rest_step(r, n, column(q)) : MISSING;
        if (skipped[q] != MISSING) __builtin_prefetch(rest + skipped[q]);
    }
    for (; k < lt; ++k) {
        const uint32_t at_col = skipped[k] == MISSING ? MISSING : rest_place(rest, r, n, skipped[k], column(k));
        if (at_col != MISSING) __builtin_prefetch(vals + at_col * stride);
        cell[place(k)] = at_col;
    }
}

template <bool HW>
inline void CellFinder::find_block_with(std::span<const uint32_t> src, std::span<const uint32_t> trg,
                                        const double *values, std::size_t stride,
                                        uint32_t *at) const {
    const std::size_t ls = src.size(), lt = trg.size();
    thread_local std::vector<uint64_t> sorted;
    // Resized to exactly lt, since sort_targets sorts the whole span and leftovers of a longer
    // pair would mix in. One sort serves every source row.
    sorted.resize(lt);
    sort_targets(trg, sorted);
    uint32_t *skipped = skipped_room(lt);
    for (std::size_t i = 0; i < ls; ++i) find_row_with<HW>(src[i], sorted, values, stride, at + i * lt, skipped);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The attribute lets the inlined template use the popcnt instruction, so this may run only after
// the CPU check in find_block.
__attribute__((target("popcnt"))) void CellFinder::find_block_popcnt(std::span<const uint32_t> src,
                                                                    std::span<const uint32_t> trg,
                                                                    const double *values, std::size_t stride,
                                                                    uint32_t *at) const {
    find_block_with<true>(src, trg, values, stride, at);
}

__attribute__((target("popcnt"))) void CellFinder::find_row_popcnt(uint32_t s, std::span<const uint64_t> sorted,
                                                                  const double *values, std::size_t stride,
                                                                  uint32_t *cell) const {
    find_row_with<true>(s, sorted, values, stride, cell, skipped_room(sorted.size()));
}

void CellFinder::find_row(uint32_t s, std::span<const uint64_t> sorted, const double *values, std::size_t stride,
                          uint32_t *cell) const {
    // Checked once, at the first call, and kept for the life of the process.
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt)
        find_row_popcnt(s, sorted, values, stride, cell);
    else
        find_row_with<false>(s, sorted, values, stride, cell, skipped_room(sorted.size()));
}

void CellFinder::find_block(std::span<const uint32_t> src, std::span<const uint32_t> trg, const double *values,
                            std::size_t stride, uint32_t *at) const {
    static const bool popcnt = __builtin_cpu_supports("popcnt");
    if (popcnt)
        find_block_popcnt(src, trg, values, stride, at);
    else
        find_block_with<false>(src, trg, values, stride, at);
}
#else
// Here the popcount builtin is compiled for whatever the build targets, so no run-time check is
// needed.
void CellFinder::find_row_popcnt(uint32_t s, std::span<const uint64_t> sorted, const double *values,
                                 std::size_t stride, uint32_t *cell) const {
    find_row_with<true>(s, sorted, values, stride, cell, skipped_room(sorted.size()));
}

void CellFinder::find_row(uint32_t s, std::span<const uint64_t> sorted, const double *values, std::size_t stride,
                          uint32_t *cell) const {
    find_row_popcnt(s, sorted, values, stride, cell);
}

void CellFinder::find_block_popcnt(std::span<const uint32_t> src, std::span<const uint32_t> trg,
                                   const double *values, std::size_t stride, uint32_t *at) const {
    find_block_with<true>(src, trg, values, stride, at);
}

void CellFinder::find_block(std::span<const uint32_t> src, std::span<const uint32_t> trg, const double *values,
                            std::size_t stride, uint32_t *at) const {
    find_block_popcnt(src, trg, values, stride, at);
}
#endif

// Built at the first call under the lock, so concurrent callers wait and share one finder;
// `threads` has no effect once it exists. If building throws, nothing is stored and the next call
// tries again. The finder refers back to this pattern, and holding the returned pointer does not
// keep the pattern alive.
std::shared_ptr<const CellFinder> Pattern::finder(unsigned threads) const {
    std::lock_guard<std::mutex> guard(finder_.lock);
    if (!finder_.finder) finder_.finder = std::make_shared<const CellFinder>(*this, threads);
    return finder_.finder;
}

}  // namespace korvo::align
