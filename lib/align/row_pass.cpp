#include "align/row_pass.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "align/pair_blocks.hpp"
#include "align/row_plan.hpp"
#include "threads/waiting.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {

// Rows whose cells a thread asks for ahead of those it reads.
constexpr std::size_t FIND_AHEAD = 4;
// Rows whose count lines a thread asks for ahead of those it adds to: the
// lines its reads brought in are out of its caches by the block's adds.
constexpr std::size_t ADD_AHEAD = 2;
// Pairs taken at a time for their column sums, and for sorting: a block
// holds a few pairs only, and the threads share them out one by one.
constexpr std::size_t SUM_PAIRS = 1;
constexpr std::size_t SORT_PAIRS = 4;

struct alignas(64) Cursor {
    std::atomic<unsigned> taken{0};
};

// A block of pairs while the threads work on it.
struct Block : BlockLayout {
    std::vector<uint64_t> sorted;     // its target words, sorted (CellFinder::sort_targets)
    std::vector<double> val;          // each cell's translation value; for Model 2, its posterior once summed
    std::vector<uint32_t> cell;       // and its position within its row
    std::vector<double> sums;         // Model 1: the column sums of each pair
    std::vector<double> entropy;      // of each pair
    std::vector<Slab *> counted;      // the slab of the position counts
    std::vector<unsigned> owner;      // and the thread that adds to it
    // Raised once pair k's column sums are done, at summed[k - first]: a
    // thread adds a pair's posteriors as soon as they are there.
    std::unique_ptr<threads::Flag[]> summed;
    alignas(64) threads::Count sorts_done;  // items of its target words sorted
    alignas(64) threads::Flag slabs_found;  // the slabs of its position counts
    // How many of thread z's groups are taken, at next[z].
    std::unique_ptr<Cursor[]> next;
    // Whether group g's adds are taken, at added[g], and thread z's share
    // of the position counts, at slabs_added[z].
    std::unique_ptr<std::atomic<bool>[]> added, slabs_added;
    alignas(64) std::atomic<std::size_t> next_item{0};  // of sum_and_sort
};

// Where the cells of one occurrence of a source word lie: its pair k,
// the pair's target length lt, the word s, and the place c of the cells
// in the block's buffers.
struct Spot {
    std::size_t k, lt;
    uint32_t s;
    uint64_t c;
};

// What one thread keeps from block to block.
struct Local {
    std::vector<unsigned> groups;  // taken in the current block
    std::vector<double> entropy_block, weighed, sums, logs;
};

class RowPass {
public:
    RowPass(const PairsView &pairs, const TransTable &trans, const CellFinder &finder, const AlignTable *align,
            TransTable &counts, AlignTable *align_counts, Progress &progress, EntropyTally *tally, unsigned threads)
        : pairs_(pairs), trans_(trans), finder_(finder), align_(align), counts_(counts),
          align_counts_(align_counts), progress_(progress), tally_(tally),
          plan_(pairs, trans.rows(), threads, align_counts != nullptr),
          // The column sums of a pair give its entropy too where the tally
          // reads the tables the pass reads.
          sums_give_entropy_(tally && tally->kind == (align ? ModelKind::Model2 : ModelKind::Model1) &&
                             (!align || tally->align == align)),
          barrier_(threads),
          failure_(pairs.size()) {
        const RowPlan::Room &room = plan_.room();
        for (Block &u : blocks_) {
            u.at.reserve(room.pairs + 1);
            u.targets.reserve(room.pairs + 1);
            u.sorted.resize(room.targets);
            u.val.resize(room.cells);
            u.cell.resize(room.cells);
            u.sums.resize(room.targets);
            u.entropy.resize(room.pairs);
            u.counted.resize(room.pairs);
            u.owner.resize(room.pairs);
            u.next = std::make_unique<Cursor[]>(threads);
            u.added = std::make_unique<std::atomic<bool>[]>(plan_.groups());
            u.slabs_added = std::make_unique<std::atomic<bool>[]>(threads);
            u.summed = std::make_unique<threads::Flag[]>(room.pairs);
        }
    }

    void run() {
        progress_.begin(pairs_.size());
        const std::size_t blocks = plan_.blocks();
        if (blocks) {
            prepare(0);
            sort_targets(0, plan_.bounds(0).first, plan_.bounds(0).last);
            block(0).sorts_done.reset(static_cast<uint32_t>(sort_items(0)));
        }
        if (blocks > 1) prepare(1);
        // Item 0 runs on the caller's thread, which alone tells progress.
        threads::parallel_for(plan_.threads(), plan_.threads(),
                              [&](std::size_t me) { work(static_cast<unsigned>(me), me == 0); });
        if (told_error_) std::rethrow_exception(told_error_);
        failure_.rethrow();
        progress_.advance(pairs_.size());
    }

private:
    Block &block(std::size_t b) { return blocks_[b % 3]; }

    Spot spot(const Block &u, const Occurrence &o) const {
        const std::size_t k = u.first + o.pair, lt = pairs_.trg.sentence(k).size();
        return {k, lt, pairs_.src.sentence(k)[o.pos], u.at[o.pair] + o.pos * lt};
    }

    // The items in which block b's target words are sorted.
    std::size_t sort_items(std::size_t b) const {
        return plan_.items(b, SORT_PAIRS);
    }

    // The layout of block b and its source positions by group, on one
    // thread, while block b - 2 is summed. It takes the buffers of block
    // b - 3, whose counts were all added before block b - 2 was read.
    void prepare(std::size_t b) {
        Block &u = block(b);
        plan_.lay_out(b, u);
        const std::size_t pairs = u.last - u.first;
        std::fill(u.counted.begin(), u.counted.begin() + static_cast<std::ptrdiff_t>(pairs), nullptr);
        for (std::size_t p = 0; p < pairs; ++p) u.summed[p].lower();
        u.sorts_done.reset();
        u.slabs_found.lower();
        for (unsigned z = 0; z < plan_.threads(); ++z) {
            u.next[z].taken.store(0, std::memory_order_relaxed);
            u.slabs_added[z].store(false, std::memory_order_relaxed);
        }
        for (unsigned g = 0; g < plan_.groups(); ++g) u.added[g].store(false, std::memory_order_relaxed);
        u.next_item.store(0, std::memory_order_relaxed);
    }

    // The sorted target words of the pairs [from, to) of block b, laid out.
    void sort_targets(std::size_t b, std::size_t from, std::size_t to) {
        Block &u = block(b);
        for (std::size_t k = from; k < to; ++k) {
            auto trg = pairs_.trg.sentence(k);
            CellFinder::sort_targets(trg, {u.sorted.data() + u.targets[k - u.first], trg.size()});
        }
    }

    // The middle of block b: the layout of the block after the next, the
    // column sums of its pairs, and the sorted target words of the next
    // block, the last two taken a few pairs at a time, each by whichever
    // thread is free. The layout goes first, to the thread that comes
    // first, and the others share out the sums meanwhile. Each item is
    // marked done, so that the adds of a pair and the reads of the next
    // block wait for what they read alone.
    void sum_and_sort(std::size_t b, Local &local) {
        Block &u = block(b);
        const std::size_t pairs = u.last - u.first;
        // Every thread counts the same items, whatever fails meanwhile: the
        // next block is read after a failure in this one too.
        const std::size_t lays = b + 2 < plan_.blocks() ? 1 : 0;
        const std::size_t sums = lays + (pairs + SUM_PAIRS - 1) / SUM_PAIRS;
        const std::size_t sorts = b + 1 < plan_.blocks() ? sort_items(b + 1) : 0;
        for (std::size_t i; (i = u.next_item.fetch_add(1, std::memory_order_relaxed)) < sums + sorts;) {
            if (i < lays) {
                // The pass stops before the block after the next one once
                // this block has failed.
                if (stopped_at_.load(std::memory_order_acquire) > b) guarded(b, u.first, [&] { prepare(b + 2); });
            } else if (i < sums) {
                const std::size_t from = u.first + (i - lays) * SUM_PAIRS, to = std::min(u.last, from + SUM_PAIRS);
                for (std::size_t k = from; k < to; ++k) {
                    const std::size_t ls = pairs_.src.sentence(k).size(), lt = pairs_.trg.sentence(k).size();
                    if (lt) guarded(b, k, [&] { sum_pair(u, k, ls, lt, local); });
                    u.summed[k - u.first].raise();
                }
            } else {
                const std::size_t first = plan_.bounds(b + 1).first, from = first + (i - sums) * SORT_PAIRS;
                guarded(b, first, [&] { sort_targets(b + 1, from, std::min(plan_.bounds(b + 1).last, from + SORT_PAIRS)); });
                block(b + 1).sorts_done.raise();
            }
        }
    }

    // Whether no pair before block b has failed, once the sums of block
    // b - 1 are all done.
    bool none_failed_before(std::size_t b) {
        const Block &v = block(b - 1);
        for (std::size_t p = 0; p < v.last - v.first; ++p) v.summed[p].wait();
        return stopped_at_.load(std::memory_order_acquire) >= b;
    }

    // A thread goes from the sums of a block to its adds and the reads of
    // the next block without waiting for the others: each add waits for
    // its pair's sums alone. A failure in a block's sums is seen by every
    // thread at the barrier after the next block's reads, when all of them
    // are done, and the pass stops there; progress is told at the start of
    // a block only when no pair before it has failed.
    void work(unsigned me, bool leader) {
        Local local;
        for (std::size_t b = 0; b < plan_.blocks(); ++b) {
            Block &u = block(b);
            if (leader && plan_.bounds(b).told && u.first && none_failed_before(b)) tell(b);
            guarded(b, u.first, [&] { read_groups(b, u, me, local); });
            barrier_.wait();
            // Every thread sees the same failures of the blocks before this
            // one here: their sums were all done before the barrier.
            if (stopped_at_.load(std::memory_order_acquire) < b) return;
            if (leader) {
                guarded(b, u.first, [&] { between(b); });
                u.slabs_found.raise();
            }
            sum_and_sort(b, local);
            // A block whose reads failed, which every thread sees by now, is
            // not added: a cell outside the pattern has no place. A failure
            // in its sums, which some threads may not see yet, leaves the
            // pass to stop without its counts either way.
            if (stopped_at_.load(std::memory_order_acquire) <= b) continue;
            if (leader && tally_)
                for (std::size_t k = u.first; k < u.last; ++k) {
                    u.summed[k - u.first].wait();
                    if (!pairs_.trg.sentence(k).empty()) tally_->total += u.entropy[k - u.first];
                }
            add_groups(u, local);
            if (align_counts_) {
                u.slabs_found.wait();
                add_slabs(u, me);
            }
            // Where the threads share their CPUs, one of them may be off
            // its CPU with its adds still to make: whoever is done first
            // makes them, and the barrier waits for that thread's coming
            // alone.
            if (threads::Count::cpus_shared()) {
                for (unsigned g = 0; g < plan_.groups(); ++g)
                    if (take(u.added[g])) add_group(u, g);
                if (align_counts_)
                    for (unsigned z = 0; z < plan_.threads(); ++z) add_slabs(u, z);
            }
        }
    }

    // Progress told at the start of block b, on the caller's thread.
    void tell(std::size_t b) {
        try {
            progress_.advance(plan_.bounds(b).first);
        } catch (...) {
            told_error_ = std::current_exception();
            stop(b);
        }
    }

    // Runs body, recording what it throws as pair k's failure.
    template <class Body>
    void guarded(std::size_t b, std::size_t k, Body &&body) {
        try {
            body();
        } catch (...) {
            failed(b, k);
        }
    }

    // Records pair k's cell outside the pattern as its failure.
    [[gnu::noinline, gnu::cold]] void outside_pattern(std::size_t b, std::size_t k) {
        try {
            throw std::logic_error("a cell of the corpus outside the table's pattern");
        } catch (...) {
            failed(b, k);
        }
    }

    void failed(std::size_t b, std::size_t k) {
        failure_.caught(k);
        stop(b);
    }

    void stop(std::size_t b) {
        std::size_t at = stopped_at_.load(std::memory_order_relaxed);
        while (b < at && !stopped_at_.compare_exchange_weak(at, b, std::memory_order_acq_rel)) {
        }
    }

    // The leader's share between the two halves of block b: the slabs of
    // its position counts, made while no thread adds to them.
    void between(std::size_t b) {
        Block &u = block(b);
        if (align_counts_)
            for (std::size_t k = u.first; k < u.last; ++k) {
                const std::size_t ls = pairs_.src.sentence(k).size(), lt = pairs_.trg.sentence(k).size();
                if (ls >= 2 && lt >= 1) {
                    u.counted[k - u.first] =
                        &align_counts_->slab(static_cast<uint32_t>(ls - 2), static_cast<uint32_t>(lt - 1),
                                             static_cast<uint32_t>(lt), static_cast<uint32_t>(ls));
                    u.owner[k - u.first] = plan_.slab_owner(ls, lt);
                }
            }
    }

    // The next group thread me reads: one of its own, groups me, me +
    // threads, ..., whose lines it read in earlier blocks and added to,
    // while they last, then one of another thread's; the number of groups
    // when none is left.
    unsigned take_group(Block &u, unsigned me) const {
        const unsigned threads = plan_.threads();
        for (unsigned d = 0; d < threads; ++d) {
            std::atomic<unsigned> &taken = u.next[(me + d) % threads].taken;
            if (taken.load(std::memory_order_relaxed) >= RowPlan::GROUPS_PER_THREAD) continue;
            const unsigned i = taken.fetch_add(1, std::memory_order_relaxed);
            if (i < RowPlan::GROUPS_PER_THREAD) return (me + d) % threads + i * threads;
        }
        return plan_.groups();
    }

    // Finds and reads the cells of the groups this thread takes.
    void read_groups(std::size_t b, Block &u, unsigned me, Local &local) {
        local.groups.clear();
        const std::size_t sorts = sort_items(b);
        u.sorts_done.wait_for(static_cast<uint32_t>(sorts));
        const double *values = trans_.val.data();
        const std::size_t stride = trans_.val.stride();
        const uint64_t *start = trans_.pattern->start.data();
        auto find = [&](const Occurrence &o) {
            const Spot w = spot(u, o);
            finder_.find_row(w.s, {u.sorted.data() + u.targets[o.pair], w.lt}, values, stride, u.cell.data() + w.c);
        };
        for (unsigned g; (g = take_group(u, me)) < plan_.groups();) {
            local.groups.push_back(g);
            const Occurrence *o = u.occurrences.data() + u.group_at[g], *end = u.occurrences.data() + u.group_at[g + 1];
            for (std::size_t d = 0; d < FIND_AHEAD && o + d < end; ++d) find(o[d]);
            for (; o != end; ++o) {
                if (o + FIND_AHEAD < end) find(o[FIND_AHEAD]);
                const auto [k, lt, s, c] = spot(u, *o);
                const double *row = values + start[s] * stride;
                const uint32_t *cell = u.cell.data() + c;
                double *val = u.val.data() + c;
                // The loop stays free of the failure's path, so that its
                // cursor and pointers stay in registers.
                bool missing = false;
                for (std::size_t j = 0; j < lt; ++j) {
                    const uint32_t at = cell[j];
                    if (at == CellFinder::MISSING) [[unlikely]] {
                        // The counts are held on the pattern read.
                        val[j] = 0.0;
                        missing = true;
                    } else {
                        val[j] = row[at * stride];
                    }
                }
                if (missing) [[unlikely]] outside_pattern(b, k);
            }
        }
    }

    void sum_pair(Block &u, std::size_t k, std::size_t ls, std::size_t lt, Local &local) {
        const std::size_t p = k - u.first;
        double *val = u.val.data() + u.at[p];
        if (tally_ && !sums_give_entropy_) {
            local.entropy_block.assign(val, val + ls * lt);
            u.entropy[p] = block_entropy(tally_->kind, ls, lt, local.entropy_block.data(), tally_->align,
                                         local.weighed, local.sums, local.logs, true);
        }
        // Model 2 weighs each cell by its alignment probability, which both
        // adds would read again: the pair's posteriors take the values' place
        // here, with the products and sums of a pass on one thread.
        if (align_ && ls >= 2)
            weigh_and_sum(*align_, ls, lt, val, local.weighed, local.sums);
        else
            column_sums(val, ls, lt, local.sums);
        if (align_) {
            normalize_columns(val, ls, lt, local.sums);
        } else {
            std::copy(local.sums.begin(), local.sums.end(), u.sums.begin() + static_cast<std::ptrdiff_t>(u.targets[p]));
        }
        if (tally_ && sums_give_entropy_) {
            if (!align_)
                for (double &v : local.sums) v /= static_cast<double>(ls);
            u.entropy[p] = entropy_of_columns(local.sums, local.logs, true);
        }
    }

    // A cell's posterior in Model 1: its value over its column's sum where
    // that is positive, as normalize_columns finds it.
    static double posterior(double weighed, double sum) { return sum > 0 ? weighed / sum : weighed; }

    // Whether this thread takes a piece whose flag is `taken`.
    static bool take(std::atomic<bool> &taken) {
        return !taken.load(std::memory_order_relaxed) && !taken.exchange(true, std::memory_order_relaxed);
    }

    // Adds the posteriors of the groups this thread read, those no other
    // thread has taken, to their counts.
    void add_groups(Block &u, const Local &local) {
        for (unsigned g : local.groups)
            if (take(u.added[g])) add_group(u, g);
    }

    // Adds the posteriors of group g to their counts, in pair order: for
    // Model 1 found here, from the values and the column sums, for Model 2
    // found already.
    void add_group(Block &u, unsigned g) {
        double *counts = counts_.val.data();
        const std::size_t stride = counts_.val.stride();
        const uint64_t *start = counts_.pattern->start.data();
        const Occurrence *o = u.occurrences.data() + u.group_at[g], *end = u.occurrences.data() + u.group_at[g + 1];
        auto ask_for = [&](const Occurrence &a) {
            const Spot w = spot(u, a);
            const uint32_t *cell = u.cell.data() + w.c;
            const double *row = counts + start[w.s] * stride;
            for (std::size_t j = 0; j < w.lt; ++j) __builtin_prefetch(row + cell[j] * stride, 1);
        };
        for (std::size_t d = 0; d < ADD_AHEAD && o + d < end; ++d) ask_for(o[d]);
        for (; o != end; ++o) {
            if (o + ADD_AHEAD < end) ask_for(o[ADD_AHEAD]);
            u.summed[o->pair].wait();
            const Spot w = spot(u, *o);
            const uint32_t *cell = u.cell.data() + w.c;
            const double *val = u.val.data() + w.c;
            double *row = counts + start[w.s] * stride;
            if (align_) {
                for (std::size_t j = 0; j < w.lt; ++j) row[cell[j] * stride] += val[j];
            } else {
                const double *sums = u.sums.data() + u.targets[o->pair];
                for (std::size_t j = 0; j < w.lt; ++j) row[cell[j] * stride] += posterior(val[j], sums[j]);
            }
        }
    }

    // Adds the posteriors of the block's pairs to the position counts of the
    // slabs of thread z's share, in pair order, unless another thread has
    // taken them.
    void add_slabs(Block &u, unsigned z) {
        if (!take(u.slabs_added[z])) return;
        for (std::size_t k = u.first; k < u.last; ++k) {
            const std::size_t p = k - u.first;
            Slab *counted = u.counted[p];
            if (!counted || u.owner[p] != z) continue;
            u.summed[p].wait();
            const std::size_t ls = pairs_.src.sentence(k).size(), lt = pairs_.trg.sentence(k).size();
            const double *q = u.val.data() + u.at[p];
            for (std::size_t j = 0; j < lt; ++j)
                for (std::size_t i = 0; i < ls; ++i) counted->block[j * counted->cols + i] += q[i * lt + j];
        }
    }

    const PairsView &pairs_;
    const TransTable &trans_;
    const CellFinder &finder_;
    const AlignTable *align_;
    TransTable &counts_;
    AlignTable *align_counts_;
    Progress &progress_;
    EntropyTally *tally_;
    const RowPlan plan_;
    const bool sums_give_entropy_;
    Block blocks_[3];  // block b's at b % 3
    threads::Barrier barrier_;
    FirstFailure failure_;
    std::atomic<std::size_t> stopped_at_{std::numeric_limits<std::size_t>::max()};
    std::exception_ptr told_error_;
};

}  // namespace

void expect_by_rows(const PairsView &pairs, const TransTable &trans, const CellFinder &finder,
                    const AlignTable *align, TransTable &counts, AlignTable *align_counts, Progress &progress,
                    EntropyTally *tally, unsigned threads) {
    RowPass(pairs, trans, finder, align, counts, align_counts, progress, tally, threads).run();
}

}  // namespace korvo::align
