// Levenshtein distance of two sequences (cost 1 for deleting, inserting and
// replacing an item; no transpositions), by Hyyrö's bit-parallel form of
// Myers' algorithm: the columns of the distance table are bit vectors over the
// second sequence, 64 items a machine word, and each item of the first
// sequence advances them with a few word operations.
#pragma once
#include "io/progress_hook.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvo::trees {

// Distance between two sequences of symbols compared by value.
// `progress.check()` is called now and then (about every million steps of
// work); it may throw to stop the computation.
std::size_t levenshtein(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b,
                        io::ProgressHook &progress = io::no_progress());

// Distance between a sequence of `rows` items and one of `cols` items whose
// equality is told a row at a time: match(i, bits) gets `bits` cleared to
// (cols + 63) / 64 words and sets bit j (word j / 64, bit j % 64) when item i
// of the first sequence equals item j of the second. Rows are asked for in
// order, each once.
template <class Match>
std::size_t levenshtein_by_rows(std::size_t rows, std::size_t cols, Match &&match);

namespace detail {

// The state of the bit-parallel columns over `cols` items.
class BitColumns {
public:
    explicit BitColumns(std::size_t cols);
    // Advances by one item of the first sequence whose equality bits over
    // the second are `eq`; returns the new distance.
    std::size_t advance(const std::uint64_t *eq);
    std::size_t words() const { return vp_.size(); }

private:
    std::vector<std::uint64_t> vp_, vn_;
    std::uint64_t last_;
    std::size_t distance_;
};

}  // namespace detail

template <class Match>
std::size_t levenshtein_by_rows(std::size_t rows, std::size_t cols, Match &&match) {
    if (cols == 0) {
        // Every row is still asked for, as a full table would be filled.
        for (std::size_t i = 0; i < rows; ++i)
            match(i, static_cast<std::uint64_t *>(nullptr));
        return rows;
    }
    detail::BitColumns columns(cols);
    std::size_t distance = cols;
    std::vector<std::uint64_t> eq(columns.words());
    for (std::size_t i = 0; i < rows; ++i) {
        std::fill(eq.begin(), eq.end(), 0);
        match(i, eq.data());
        distance = columns.advance(eq.data());
    }
    return distance;
}

}  // namespace korvo::trees
