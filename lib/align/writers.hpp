// The text files of a trained model: the word translation table and the
// position alignment table (plain or with expected counts), the entropy of
// every sentence pair and the decoded alignment of every pair.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The best source position of every target word of a corpus, kept between
// the pass that found them and the writing of their lines, each in as few
// bytes as the corpus's longest source sentence needs.
class DecodedPairs {
public:
    explicit DecodedPairs(const PairsView &pairs);
    // Pair k's positions, from any thread, one thread per pair.
    void keep(std::size_t k, std::span<const uint32_t> best);
    // Pair k's positions, into `best`.
    void get(std::size_t k, std::vector<uint32_t> &best) const;

private:
    uint64_t first(std::size_t k) const { return offsets_[k] - offsets_[0]; }
    std::span<const uint64_t> offsets_;
    unsigned width_ = 1;
    std::vector<unsigned char> bytes_;
};

// write_scores of Model 2 (both tables), and in the same pass each pair's
// decoded alignment into `decoded`, for write_decoded_kept.
InfiniteScores write_scores_keeping_decoded(const PairsView &pairs, const TransTable &trans, const AlignTable &align,
                                            DecodedPairs &decoded, Sink &sink, Progress &progress,
                                            unsigned threads = 0);

// The lines of write_scores from the entropies a pass kept of each pair, in
// corpus order.
InfiniteScores write_scores_kept(std::span<const double> entropies, Sink &sink, Progress &progress);

// The lines of write_decoded from the alignments that `decoded` kept of the
// same pairs.
void write_decoded_kept(const PairsView &pairs, const DecodedPairs &decoded, Sink &sink, Progress &progress);

}  // namespace korvo::align
