#include "align/row_plan.hpp"

#include <algorithm>

#include "align/pair_blocks.hpp"

namespace korvo::align {

namespace {

// Cells a block holds at least (past its last pair but one), for each
// thread of the pass. A thread reads about this many of a block's cells,
// in its groups, and adds to them before the next block: few enough that
// the lines it read stay in its cache until then, many enough that the
// threads meet seldom against their work. A meeting costs most where the
// threads share their CPUs, and a waiter sleeps and is woken at each.
constexpr uint64_t ROW_BLOCK_CELLS_PER_THREAD = 8192;

// The group of each source word's row: the rows in order of their cells in
// the corpus, each to the group with the fewest so far.
std::vector<uint32_t> row_groups(const PairsView &pairs, uint32_t rows, unsigned groups) {
    std::vector<uint64_t> weight(rows, 0);
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const std::size_t lt = pairs.trg.sentence(k).size();
        for (uint32_t s : pairs.src.sentence(k)) weight[s] += lt;
    }
    std::vector<uint32_t> order(rows);
    for (uint32_t s = 0; s < rows; ++s) order[s] = s;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return weight[a] > weight[b]; });
    std::vector<uint64_t> load(groups, 0);
    std::vector<uint32_t> group(rows, 0);
    for (uint32_t s : order) {
        const auto g = static_cast<uint32_t>(std::min_element(load.begin(), load.end()) - load.begin());
        group[s] = g;
        load[g] += weight[s];
    }
    return group;
}

// The thread that adds to the position counts of each pair of lengths
// (ls, lt), keyed ls << 32 | lt: the lengths in order of their work in the
// corpus (ls lt a pair), each to the thread with the least so far. Source
// and target lengths often go together, so no fixed function of the two
// spreads the work.
std::unordered_map<uint64_t, unsigned> slab_owners(const PairsView &pairs, unsigned threads) {
    std::unordered_map<uint64_t, uint64_t> work;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const uint64_t ls = pairs.src.sentence(k).size(), lt = pairs.trg.sentence(k).size();
        if (ls >= 2 && lt >= 1) work[ls << 32 | lt] += ls * lt;
    }
    std::vector<std::pair<uint64_t, uint64_t>> order(work.begin(), work.end());
    std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<uint64_t> load(threads, 0);
    std::unordered_map<uint64_t, unsigned> owner;
    owner.reserve(order.size());
    for (const auto &[lengths, cells] : order) {
        const auto z = static_cast<unsigned>(std::min_element(load.begin(), load.end()) - load.begin());
        owner.emplace(lengths, z);
        load[z] += cells;
    }
    return owner;
}

}  // namespace

RowPlan::RowPlan(const PairsView &pairs, uint32_t rows, unsigned threads, bool position_counts)
    : pairs_(pairs), threads_(threads), groups_(GROUPS_PER_THREAD * threads),
      group_(row_groups(pairs, rows, groups_)),
      slab_owner_(position_counts ? slab_owners(pairs, threads) : std::unordered_map<uint64_t, unsigned>{}) {
    cut_blocks();
}

// The blocks: those of a pass on one thread, each cut after its pair that
// reaches ROW_BLOCK_CELLS_PER_THREAD cells a thread; progress is told where
// the former begin.
void RowPlan::cut_blocks() {
    const std::size_t n = pairs_.size();
    const uint64_t least = ROW_BLOCK_CELLS_PER_THREAD * threads_;
    for (std::size_t first = 0, last; first < n; first = last) {
        last = block_end(pairs_, first);
        uint64_t cells = 0, targets = 0;
        std::size_t from = first;
        for (std::size_t k = first; k < last; ++k) {
            cells += pair_cells(pairs_, k);
            targets += pairs_.trg.sentence(k).size();
            if (cells >= least || k + 1 == last) {
                bounds_.push_back({from, k + 1, from == first});
                room_.cells = std::max<std::size_t>(room_.cells, cells);
                room_.targets = std::max<std::size_t>(room_.targets, targets);
                room_.pairs = std::max(room_.pairs, k + 1 - from);
                cells = targets = 0;
                from = k + 1;
            }
        }
    }
}

void RowPlan::lay_out(std::size_t b, BlockLayout &u) const {
    const std::size_t first = bounds_[b].first, last = bounds_[b].last;
    u.first = first;
    u.last = last;
    u.at.assign(1, 0);
    u.targets.assign(1, 0);
    u.group_at.assign(groups_ + 1, 0);
    for (std::size_t k = first; k < last; ++k) {
        const std::size_t lt = pairs_.trg.sentence(k).size();
        u.at.push_back(u.at.back() + pair_cells(pairs_, k));
        u.targets.push_back(u.targets.back() + lt);
        if (lt)
            for (uint32_t s : pairs_.src.sentence(k)) ++u.group_at[group_[s] + 1];
    }
    for (unsigned g = 0; g < groups_; ++g) u.group_at[g + 1] += u.group_at[g];
    u.occurrences.resize(u.group_at[groups_]);
    u.fill.assign(u.group_at.begin(), u.group_at.end() - 1);
    for (std::size_t k = first; k < last; ++k) {
        auto src = pairs_.src.sentence(k);
        if (pairs_.trg.sentence(k).empty()) continue;
        for (std::size_t i = 0; i < src.size(); ++i)
            u.occurrences[u.fill[group_[src[i]]]++] = {static_cast<uint32_t>(k - first), static_cast<uint32_t>(i)};
    }
}

}  // namespace korvo::align
