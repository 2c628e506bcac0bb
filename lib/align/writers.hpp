// The text files of a trained model: the word translation table and the
// position alignment table (plain or with expected counts), the entropy of
// every sentence pair and the decoded alignment of every pair.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "align/em.hpp"
#include "align/tables.hpp"

namespace korvo::align {

// Where the lines go. Lines are handed over in blocks of whole lines; when a
// writer fails, the lines before the failure are handed over first.
struct Sink {
    virtual ~Sink() = default;
    virtual void write(std::string_view text) = 0;
};

// The words of the two vocabularies by id.
struct Words {
    virtual ~Words() = default;
    virtual uint32_t src_size() const = 0;
    virtual std::string_view src(uint32_t id) const = 0;
    virtual std::string_view trg(uint32_t id) const = 0;
};

// Number of target entries kept per source word out of `row_size`: the
// first `nbest` of them, as a slice end (none keeps all, a negative value
// drops that many from the end).
uint64_t nbest_keep(std::optional<int64_t> nbest, uint64_t row_size);

// Translation table: for each source id, its target words by descending
// probability (ties by ascending id), cut to the n best, those whose
// single-precision probability is greater than `threshold`. With `counted`
// a fourth column holds the expected count (0.00 without a count table).
// The rows are written on up to `threads` threads (`words` is read from all
// of them); the sink hears of them in order from the calling thread.
void write_trans_table(const TransTable &trans, const TransTable *counts, bool counted, const Words &words,
                       double threshold, std::optional<int64_t> nbest, Sink &sink, Progress &progress,
                       unsigned threads);

// Alignment table: the rows whose values are not all equal, each source
// position of such a row whose probability passes `threshold`.
void write_align_table(const AlignTable &align, const AlignTable *counts, bool counted, double threshold,
                       Sink &sink, Progress &progress);

// The pairs that write_scores scored inf (a target word that the tables
// give no probability from any word of its source), and the line of the
// first of them (from 1; 0 when there is none).
struct InfiniteScores {
    uint64_t count = 0;
    uint64_t first_line = 0;
};

// One line per pair: its normalised entropy in shortest form. The pairs are
// worked on by `threads` threads (0: the CPUs the process may use).
InfiniteScores write_scores(ModelKind kind, const PairsView &pairs, const TransTable &trans, const AlignTable *align,
                            Sink &sink, Progress &progress, unsigned threads = 0);

// One line per pair: "j-i" for each target position j (from 1) and its best
// source position i (0 for the empty word), joined by blanks; threads as for
// write_scores.
void write_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align, Sink &sink,
                   Progress &progress, unsigned threads = 0);

}  // namespace korvo::align
