// Expectation maximisation for IBM Models 1 and 2 over the tables of
// tables.hpp, and the entropies of sentence pairs under a model.
//
// Every pass takes, per pair, the same arithmetic steps in the same order as
// the dense-array formulation of the models (column sums over source
// positions one after another, NumPy's pairwise sum where a whole axis is
// summed), so its numbers match a dense computation of the same tables. The
// pairs are worked on by `threads` threads (0: the CPUs the process may
// use), and every sum over pairs is still made in corpus order, so the
// numbers do not depend on the number of threads.
#pragma once
#include <cstdint>
#include <functional>
#include <vector>
#include <span>
#include <string>

#include "align/pairs_view.hpp"
#include "align/pass_types.hpp"
#include "align/progress.hpp"
#include "align/tables.hpp"

namespace korvo::align {

// The corpus entropy from a tally over `pairs` pairs (ZeroDivision for none).
double mean_entropy(double total, std::size_t pairs);

// Model 1 E-step: `counts` becomes a zero table on the pattern of `trans`
// plus one pass of expected co-occurrence counts. The pattern of `trans`
// must hold every cell of the corpus (std::logic_error otherwise).
void expect_model1(const PairsView &pairs, const TransTable &trans, TransTable &counts, Progress &progress,
                   EntropyTally *tally = nullptr, unsigned threads = 0);

// Model 2 E-step: both count tables are replaced by zero tables and filled
// with the expected word and position counts. A pair whose source is the
// empty word alone gives each target word to it and no position count.
void expect_model2(const PairsView &pairs, const TransTable &trans, const AlignTable &align, TransTable &counts,
                   AlignTable &align_counts, Progress &progress, EntropyTally *tally = nullptr,
                   unsigned threads = 0);

// M-steps: every row whose count total is positive becomes its counts over
// that total; other rows keep their values. With `record`, what makes the
// counts again is kept there. An M-step is not stopped part-way: it has no
// progress hook, and it has its threads before it changes a value.
void maximize_trans(TransTable &counts, TransTable &trans, unsigned threads = 0, CountsRecord *record = nullptr);
// What makes `counts` again from the values of `trans` (a table on the same
// pattern), kept in `record` without an M-step.
void record_counts(const TransTable &counts, const TransTable &trans, CountsRecord &record, unsigned threads = 0);
// The counts that `record` was kept of, made again into `counts` (a table
// on the same pattern) from the values of `trans`, bit for bit.
void restore_counts(const CountsRecord &record, const TransTable &trans, TransTable &counts, unsigned threads = 0);
// The same M-step for counts held in the room beside the translation values
// (`room`): each count is also copied out to `kept`, which gets storage of
// its own, and left 0.0 in the room, in the one sweep.
void maximize_from_room(TransTable &room, TransTable &trans, TransTable &kept, unsigned threads = 0);
void maximize_align(const AlignTable &counts, AlignTable &align);

// Entropy of one pair (natural logarithm), per target word when `normalize`
// is set; `align` is used by Model 2 only. A pair without target words has
// entropy 0.0.
double pair_entropy(ModelKind kind, std::span<const uint32_t> src, std::span<const uint32_t> trg,
                    const TransTable &trans, const AlignTable *align, bool normalize);

// Mean normalised pair entropy: the pair entropies summed in double
// precision, the total rounded to single precision once, then divided by the
// number of pairs. Raises ZeroDivision on an empty corpus.
double corpus_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                      Progress &progress, unsigned threads = 0);

// The best source position of each target position of a pair under both
// tables (ties to the lower position, a NaN never beats a number).
void decode_pair(std::span<const uint32_t> src, std::span<const uint32_t> trg, const TransTable &trans,
                 const AlignTable &align, std::vector<uint32_t> &best);

// Each pair's normalised entropy, in corpus order.
void each_pair_entropy(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                       Progress &progress, const std::function<void(double)> &visit, unsigned threads = 0);

// Each pair's best source positions, in corpus order. A pair whose source is
// the empty word alone aligns every target word to it.
void each_pair_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align, Progress &progress,
                       const std::function<void(std::span<const uint32_t>)> &visit, unsigned threads = 0);

// Both of the above for Model 2 in one pass, each pair's translation block
// read once: each pair's best source positions go to keep(k, best) on the
// thread that found them, pairs in any order and several at once, and its
// normalised entropy to `visit`, in corpus order. The same numbers as the
// two passes, and the same error, that of the entropy pass.
void each_pair_entropy_and_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                                   Progress &progress, const std::function<void(double)> &visit,
                                   const std::function<void(std::size_t, std::span<const uint32_t>)> &keep,
                                   unsigned threads = 0);

}  // namespace korvo::align
