#include "align/em.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "align/allocation.hpp"
#include "align/cell_finder.hpp"
#include "align/numeric.hpp"
#include "align/pair_blocks.hpp"
#include "align/row_pass.hpp"
#include "threads/workers.hpp"

namespace korvo::align {

namespace {

// The (ls x lt) block of translation values of one pair, row i = source
// position: each cell's entry found in its source word's row (through
// `finder` when given), the row's fill for a cell outside the pattern.
class BlockReader {
public:
    BlockReader(const TransTable &trans, const CellFinder *finder) : trans_(trans), finder_(finder) {}

    // With `at`, each cell's position within its source word's row goes
    // there too (CellFinder::MISSING outside the pattern). True when every
    // cell is in the pattern.
    bool read(std::span<const uint32_t> src, std::span<const uint32_t> trg, double *out, uint32_t *at = nullptr) {
        std::size_t ls = src.size(), lt = trg.size();
        if (ls == 0 || lt == 0) return true;
        check_ids(src, trg);
        const Pattern &pat = *trans_.pattern;
        if (!at) {
            cells_.resize(ls * lt);
            at = cells_.data();
        }
        // All positions first, then all values.
        const std::size_t stride = trans_.val.stride();
        if (finder_)
            finder_->find_block(src, trg, trans_.val.data(), stride, at);
        else
            for (std::size_t i = 0; i < ls; ++i)
                for (std::size_t j = 0; j < lt; ++j) at[i * lt + j] = position(pat, src[i], trg[j]);
        bool all = true;
        for (std::size_t i = 0; i < ls; ++i) {
            const double *vals = trans_.val.data() + pat.start[src[i]] * stride;
            const double fill = trans_.fill[src[i]];
            const uint32_t *cell = at + i * lt;
            double *dst = out + i * lt;
            for (std::size_t j = 0; j < lt; ++j) {
                if (cell[j] == CellFinder::MISSING) {
                    all = false;
                    dst[j] = fill;
                } else {
                    dst[j] = vals[cell[j] * stride];
                }
            }
        }
        return all;
    }

private:
    static uint32_t position(const Pattern &pat, uint32_t s, uint32_t t) {
        int64_t e = pat.find(s, t);
        return e < 0 ? CellFinder::MISSING : static_cast<uint32_t>(static_cast<uint64_t>(e) - pat.start[s]);
    }

    // The error of the first cell, in row-major order, that TransTable::at
    // would refuse.
    void check_ids(std::span<const uint32_t> src, std::span<const uint32_t> trg) const {
        uint32_t rows = trans_.rows(), cols = trans_.cols();
        if (src[0] >= rows) throw_index(src[0], 0, rows);
        for (uint32_t t : trg)
            if (t >= cols) throw_index(t, 1, cols);
        for (uint32_t s : src)
            if (s >= rows) throw_index(s, 0, rows);
    }

    const TransTable &trans_;
    const CellFinder *finder_;
    std::vector<uint32_t> cells_;
};

// What a thread needs for the pairs it takes on.
struct Scratch {
    explicit Scratch(const BlockReader &reader) : reader(reader) {}
    BlockReader reader;
    std::vector<double> block, align, sums, logs, entropy_block;
    std::vector<uint32_t> best;
};

unsigned thread_count(unsigned threads) { return threads ? threads : threads::usable_cpus(); }

// A zero count table on the pattern of `trans`: in the room beside its
// values where it has room that no other table holds, else reusing the
// storage of the table it replaces.
void reset_counts(TransTable &counts, const TransTable &trans, unsigned threads) {
    const PatternPtr &pattern = trans.pattern;
    if (!counts.val.beside(trans.val))
        if (CellValues room = trans.val.room(); !room.empty()) {
            counts.val = std::move(room);
            counts.fill.assign(pattern->rows, 0.0);
            counts.cleared = false;
        }
    if (counts.val.size() == pattern->size() && counts.fill.size() == pattern->rows) {
        if (!counts.cleared || counts.pattern != pattern) {
            counts.val.clear(threads);
            std::fill(counts.fill.begin(), counts.fill.end(), 0.0);
        }
        counts.cleared = false;
        counts.pattern = pattern;
        return;
    }
    counts = TransTable();
    allocating("translation count table", (pattern->size() + pattern->rows) * sizeof(double),
               [&] { counts = TransTable::constant(pattern, 0.0); });
}

// Calls body(first, last) for each block [first, last) of pairs in order,
// telling progress between blocks, on the caller's thread. The work within
// a block may be spread over threads; its results are then taken in pair
// order, so that every sum is made in the same order whatever the number
// of threads.
template <class Body>
void each_block(const PairsView &pairs, Progress &progress, Body &&body) {
    std::size_t n = pairs.size();
    progress.begin(n);
    for (std::size_t first = 0, last; first < n; first = last) {
        if (first) progress.advance(first);
        last = block_end(pairs, first);
        body(first, last);
    }
    progress.advance(n);
}

constexpr std::size_t CHUNK_PAIRS = 32;

std::size_t chunk_count(std::size_t first, std::size_t last) { return (last - first + CHUNK_PAIRS - 1) / CHUNK_PAIRS; }

// Calls each(k, source sentence, target sentence, scratch) for every pair
// of chunk c of [first, last), up to the first that fails.
template <class Each>
void run_chunk(const PairsView &pairs, const BlockReader &reader, std::size_t first, std::size_t last, std::size_t c,
               FirstFailure &failure, Each &&each) {
    Scratch scratch(reader);
    std::size_t from = first + c * CHUNK_PAIRS, to = std::min(last, from + CHUNK_PAIRS);
    for (std::size_t k = from; k < to; ++k) {
        try {
            each(k, pairs.src.sentence(k), pairs.trg.sentence(k), scratch);
        } catch (...) {
            failure.caught(k);
            return;
        }
    }
}

// Calls each(k, source sentence, target sentence, scratch) for every pair
// of [first, last), in chunks of pairs spread over `threads` threads.
template <class Each>
void spread(const PairsView &pairs, const BlockReader &reader, std::size_t first, std::size_t last, unsigned threads,
            Each &&each) {
    FirstFailure failure(last);
    threads::parallel_for(chunk_count(first, last), threads,
                          [&](std::size_t c) { run_chunk(pairs, reader, first, last, c, failure, each); });
    failure.rethrow();
}

// The posteriors of one pair: its translation block, tallied for the entropy
// when asked, weighed by the alignment probabilities for Model 2 and
// normalised per target position.
void pair_posteriors(std::span<const uint32_t> src, std::span<const uint32_t> trg, const AlignTable *align,
                     EntropyTally *tally, double *q, uint32_t *cell, double &entropy, Scratch &s) {
    std::size_t ls = src.size(), lt = trg.size();
    if (lt == 0) return;
    // The counts are held on the pattern read, so every cell must be in it.
    if (!s.reader.read(src, trg, q, cell)) throw std::logic_error("a cell of the corpus outside the table's pattern");
    if (tally) {
        s.entropy_block.assign(q, q + ls * lt);
        entropy = block_entropy(tally->kind, ls, lt, s.entropy_block.data(), tally->align, s.align, s.sums, s.logs,
                                true);
    }
    if (ls == 0) return;
    if (align && ls >= 2)
        weigh_and_sum(*align, ls, lt, q, s.align, s.sums);
    else
        column_sums(q, ls, lt, s.sums);
    normalize_columns(q, ls, lt, s.sums);
}

// Adds the posteriors q of a source word's cells of one pair to its row of
// the counts, at the positions l.
inline void add_to_row(double *row, std::size_t stride, const uint32_t *l, const double *q, std::size_t lt) {
    for (std::size_t j = 0; j < lt; ++j) row[l[j] * stride] += q[j];
}

// Adds the posteriors q (ls x lt, row i = source position) of one pair to
// its slab of the position counts.
void add_to_slab(Slab &slab, const double *q, std::size_t ls, std::size_t lt) {
    for (std::size_t j = 0; j < lt; ++j)
        for (std::size_t i = 0; i < ls; ++i) slab.block[j * slab.cols + i] += q[i * lt + j];
}

// Adds the posteriors q of one pair (its cells' positions in `cell`) to the
// counts, source position after source position, and to the position
// counts when given.
void add_pair(std::span<const uint32_t> src, std::size_t lt, const double *q, const uint32_t *cell,
              TransTable &counts, AlignTable *align_counts) {
    const std::size_t ls = src.size(), stride = counts.val.stride();
    const uint64_t *start = counts.pattern->start.data();
    double *val = counts.val.data();
    for (std::size_t i = 0; i < ls; ++i)
        add_to_row(val + start[src[i]] * stride, stride, cell + i * lt, q + i * lt, lt);
    if (align_counts && ls >= 2)
        add_to_slab(align_counts->slab(static_cast<uint32_t>(ls - 2), static_cast<uint32_t>(lt - 1),
                                       static_cast<uint32_t>(lt), static_cast<uint32_t>(ls)),
                    q, ls, lt);
}

// An E-step pass on one thread: each pair's posteriors are added to the
// counts as soon as they are found, while the lines of its cells are still
// in cache, in the first level when the counts lie beside the values read.
// Every count gets its terms in pair order, as on several threads.
void expect_alone(const PairsView &pairs, const BlockReader &reader, const AlignTable *align, TransTable &counts,
                  AlignTable *align_counts, Progress &progress, EntropyTally *tally) {
    Scratch s(reader);
    std::vector<double> q;
    std::vector<uint32_t> cell;
    each_block(pairs, progress, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = first; k < last; ++k) {
            auto src = pairs.src.sentence(k), trg = pairs.trg.sentence(k);
            const std::size_t lt = trg.size();
            if (lt == 0) continue;
            q.resize(src.size() * lt);
            cell.resize(src.size() * lt);
            double entropy = 0.0;
            pair_posteriors(src, trg, align, tally, q.data(), cell.data(), entropy, s);
            if (tally) tally->total += entropy;
            add_pair(src, lt, q.data(), cell.data(), counts, align_counts);
        }
    });
}

// One E-step pass: the posteriors of each pair added to the counts, and to
// the position counts when `align_counts` is given (Model 2).
void expect_pass(const PairsView &pairs, const TransTable &trans, const AlignTable *align, TransTable &counts,
                 AlignTable *align_counts, Progress &progress, EntropyTally *tally, unsigned threads) {
    threads = thread_count(threads);
    reset_counts(counts, trans, threads);
    const auto finder = trans.pattern->finder(threads);
    // A corpus with an id outside the table is taken in pair order, which
    // raises the error of its first such cell.
    if (threads == 1 || !ids_within(pairs, trans)) {
        expect_alone(pairs, BlockReader(trans, finder.get()), align, counts, align_counts, progress, tally);
        return;
    }
    expect_by_rows(pairs, trans, *finder, align, counts, align_counts, progress, tally, threads);
}

}  // namespace

void expect_model1(const PairsView &pairs, const TransTable &trans, TransTable &counts, Progress &progress,
                   EntropyTally *tally, unsigned threads) {
    expect_pass(pairs, trans, nullptr, counts, nullptr, progress, tally, threads);
}

void expect_model2(const PairsView &pairs, const TransTable &trans, const AlignTable &align, TransTable &counts,
                   AlignTable &align_counts, Progress &progress, EntropyTally *tally, unsigned threads) {
    align_counts = AlignTable(align.max_len_src(), align.max_len_trg(), AlignTable::Base::Zero);
    expect_pass(pairs, trans, &align, counts, &align_counts, progress, tally, threads);
}

double pair_entropy(ModelKind kind, std::span<const uint32_t> src, std::span<const uint32_t> trg,
                    const TransTable &trans, const AlignTable *align, bool normalize) {
    if (kind == ModelKind::Model2 && !align) throw std::invalid_argument("no alignment table");
    std::size_t ls = src.size(), lt = trg.size();
    if (lt == 0) return 0.0;
    std::vector<double> block(ls * lt), scratch, sums, logs;
    BlockReader(trans, nullptr).read(src, trg, block.data());
    return block_entropy(kind, ls, lt, block.data(), align, scratch, sums, logs, normalize);
}

namespace {
// The best source position of each target position from the products of a
// pair's alignment and translation probabilities (ls >= 2).
void best_of_products(std::size_t ls, std::size_t lt, const double *products, uint32_t *best) {
    for (std::size_t j = 0; j < lt; ++j) {
        std::size_t arg = 0;
        double top = products[j];
        for (std::size_t i = 1; i < ls; ++i) {
            double v = products[i * lt + j];
            if (v > top || (std::isnan(top) && !std::isnan(v))) {
                top = v;
                arg = i;
            }
        }
        best[j] = static_cast<uint32_t>(arg);
    }
}

void decode_block(std::size_t ls, std::size_t lt, const double *t, const AlignTable &align, std::vector<double> &a,
                  uint32_t *best) {
    std::fill(best, best + lt, 0);
    if (lt == 0 || ls < 2) return;
    a.resize(ls * lt);
    read_align(align, ls, lt, a.data());
    for (std::size_t c = 0; c < ls * lt; ++c) a[c] = a[c] * t[c];
    best_of_products(ls, lt, a.data(), best);
}

void decode_with(std::span<const uint32_t> src, std::span<const uint32_t> trg, const AlignTable &align, Scratch &s,
                 uint32_t *best) {
    std::size_t ls = src.size(), lt = trg.size();
    s.block.resize(ls * lt);
    if (lt && ls >= 2) s.reader.read(src, trg, s.block.data());
    decode_block(ls, lt, s.block.data(), align, s.align, best);
}
}  // namespace

void decode_pair(std::span<const uint32_t> src, std::span<const uint32_t> trg, const TransTable &trans,
                 const AlignTable &align, std::vector<uint32_t> &best) {
    Scratch s(BlockReader(trans, nullptr));
    best.resize(trg.size());
    decode_with(src, trg, align, s, best.data());
}

namespace {
// Each pair's normalised entropy to `visit`, in corpus order; after(k, ls,
// lt, scratch) then sees each pair's block as block_entropy left it (for
// Model 2 and two source positions or more, its products with the
// alignment probabilities), on the thread that read it.
template <class After>
void entropy_pass(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                  Progress &progress, const std::function<void(double)> &visit, unsigned threads, After &&after) {
    if (kind == ModelKind::Model2 && !align) throw std::invalid_argument("no alignment table");
    threads = thread_count(threads);
    const auto finder = trans.pattern->finder(threads);
    const BlockReader reader(trans, finder.get());
    std::vector<double> entropy;
    each_block(pairs, progress, [&](std::size_t first, std::size_t last) {
        entropy.assign(last - first, 0.0);
        spread(pairs, reader, first, last, threads, [&](std::size_t k, auto src, auto trg, Scratch &s) {
            std::size_t ls = src.size(), lt = trg.size();
            if (lt) {
                s.block.resize(ls * lt);
                s.reader.read(src, trg, s.block.data());
                entropy[k - first] =
                    block_entropy(kind, ls, lt, s.block.data(), align, s.align, s.sums, s.logs, true);
            }
            after(k, ls, lt, s);
        });
        for (double h : entropy) visit(h);
    });
}
}  // namespace

void each_pair_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                       Progress &progress, const std::function<void(double)> &visit, unsigned threads) {
    entropy_pass(kind, pairs, trans, align, progress, visit, threads,
                 [](std::size_t, std::size_t, std::size_t, Scratch &) {});
}

void each_pair_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align, Progress &progress,
                       const std::function<void(std::span<const uint32_t>)> &visit, unsigned threads) {
    threads = thread_count(threads);
    const auto finder = trans.pattern->finder(threads);
    const BlockReader reader(trans, finder.get());
    std::vector<uint64_t> at;
    std::vector<uint32_t> best;
    each_block(pairs, progress, [&](std::size_t first, std::size_t last) {
        at.assign(1, 0);
        for (std::size_t k = first; k < last; ++k) at.push_back(at.back() + pairs.trg.sentence(k).size());
        best.resize(at.back());
        spread(pairs, reader, first, last, threads, [&](std::size_t k, auto src, auto trg, Scratch &s) {
            decode_with(src, trg, align, s, best.data() + at[k - first]);
        });
        for (std::size_t k = first; k < last; ++k)
            visit({best.data() + at[k - first], static_cast<std::size_t>(at[k - first + 1] - at[k - first])});
    });
}

void each_pair_entropy_and_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                                   Progress &progress, const std::function<void(double)> &visit,
                                   const std::function<void(std::size_t, std::span<const uint32_t>)> &keep,
                                   unsigned threads) {
    entropy_pass(ModelKind::Model2, pairs, trans, &align, progress, visit, threads,
                 [&](std::size_t k, std::size_t ls, std::size_t lt, Scratch &s) {
                     s.best.assign(lt, 0);
                     if (lt && ls >= 2) best_of_products(ls, lt, s.block.data(), s.best.data());
                     keep(k, s.best);
                 });
}

double mean_entropy(double total, std::size_t pairs) {
    if (pairs == 0) throw ZeroDivision("float division");
    return static_cast<double>(static_cast<float>(total)) / static_cast<double>(pairs);
}

double corpus_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                      Progress &progress, unsigned threads) {
    double total = 0.0;
    each_pair_entropy(kind, pairs, trans, align, progress, [&](double h) { total += h; }, threads);
    return mean_entropy(total, pairs.size());
}

}  // namespace korvo::align
