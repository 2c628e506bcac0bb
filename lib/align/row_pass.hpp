// The E-step on several threads, shared out by rows of the translation
// table. The rows of the source words are put in groups; within a block of
// pairs, a thread takes groups one after another, finds and reads their
// cells, and later adds to their counts, in pair order. The lines it adds to
// are the ones it has just read, still in its cache, and in the same line as
// the value when the counts lie beside the values. In between, the pairs of
// the block are shared out among the threads, which weigh their blocks by
// the alignment probabilities and sum their columns; for Model 2 they put
// each cell's posterior in place of its value, so that neither add weighs
// it again. Each count still gets its terms in pair order, source position
// after source position, so the counts are those of a pass on one thread,
// bit for bit.
#pragma once
#include "align/cell_finder.hpp"
#include "align/pairs_view.hpp"
#include "align/pass_types.hpp"
#include "align/progress.hpp"
#include "align/tables.hpp"

namespace korvo::align {

// One E-step pass on `threads` >= 2 threads into `counts`, a zero table on
// the pattern of `trans` (and `align_counts` for Model 2, when `align` is
// given), read through `finder`. Every id of the corpus must lie within
// `trans` (ids_within). Raises what a pass on one thread raises for the
// earliest pair that fails.
void expect_by_rows(const PairsView &pairs, const TransTable &trans, const CellFinder &finder,
                    const AlignTable *align, TransTable &counts, AlignTable *align_counts, Progress &progress,
                    EntropyTally *tally, unsigned threads);

}  // namespace korvo::align
