// The plan of a pass by rows (row_pass.hpp), made before its threads start:
// the group of each source word's row, the thread that adds to the position
// counts of each pair of lengths, and the blocks of pairs with the room
// their buffers need; and, block by block, where each pair's cells lie and
// which source positions each group holds.
#pragma once
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "align/pairs_view.hpp"

namespace korvo::align {

// A source position of a pair of a block.
struct Occurrence {
    uint32_t pair;  // k - first
    uint32_t pos;
};

// Where the cells of a block of pairs [first, last) lie, and its source
// positions by group.
struct BlockLayout {
    std::size_t first = 0, last = 0;
    std::vector<uint64_t> at;        // pair k's cells from at[k - first]
    std::vector<uint64_t> targets;   // its target words from targets[k - first]
    std::vector<uint32_t> group_at;  // group g's occurrences from group_at[g]
    std::vector<Occurrence> occurrences;
    std::vector<uint32_t> fill;  // where each group's next occurrence goes, while laid out
};

class RowPlan {
public:
    // Groups of rows per thread: enough that the threads finish a block
    // together.
    static constexpr unsigned GROUPS_PER_THREAD = 16;

    // The plan of a pass over `pairs` on `threads` threads, whose source
    // words are the rows [0, rows); with the owners of the position counts
    // when `position_counts` (Model 2).
    RowPlan(const PairsView &pairs, uint32_t rows, unsigned threads, bool position_counts);

    struct Bounds {
        std::size_t first, last;
        bool told;  // progress is told at its start
    };
    // The most cells, target words and pairs that one block holds.
    struct Room {
        std::size_t cells = 0, targets = 0, pairs = 0;
    };

    unsigned threads() const { return threads_; }
    unsigned groups() const { return groups_; }
    std::size_t blocks() const { return bounds_.size(); }
    const Bounds &bounds(std::size_t b) const { return bounds_[b]; }
    const Room &room() const { return room_; }
    uint32_t group_of(uint32_t row) const { return group_[row]; }
    // The thread that adds to the position counts of the pairs of lengths
    // (ls, lt), ls >= 2 and lt >= 1.
    unsigned slab_owner(std::size_t ls, std::size_t lt) const { return slab_owner_.find(uint64_t{ls} << 32 | lt)->second; }
    // The items in which block b's target words are sorted, `pairs` a time.
    std::size_t items(std::size_t b, std::size_t pairs) const {
        return (bounds_[b].last - bounds_[b].first + pairs - 1) / pairs;
    }

    // Lays out block b in `layout`, whose vectors keep their room from the
    // block laid out there before.
    void lay_out(std::size_t b, BlockLayout &layout) const;

private:
    void cut_blocks();

    const PairsView &pairs_;
    const unsigned threads_;
    const unsigned groups_;
    const std::vector<uint32_t> group_;
    const std::unordered_map<uint64_t, unsigned> slab_owner_;  // of each length pair
    std::vector<Bounds> bounds_;
    Room room_;
};

}  // namespace korvo::align
