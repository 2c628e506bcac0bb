// The files a run of the aligner writes once its tables are final: the
// translation and alignment tables of a training, then each pair's score
// and links. One call writes them, in that order, and chooses how the
// pairs' lines are found:
//
// - from what the training's last entropy pass kept of each pair
//   (KeptPairs, when that pass ran to its end);
// - scores and links from one pass of Model 2, which reads each pair's
//   translation block once and keeps the links until their file's turn,
//   when both files need a pass and the memory for the links can be had;
// - otherwise a pass for each file.
//
// Every way writes the same bytes.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "align/training.hpp"
#include "align/writers.hpp"

namespace korvo::align {

enum class Output { Translations, Alignments, Scores, Links };

// Where the files go. Each is opened when its turn comes and closed once
// complete; a file that a failure leaves open is the caller's to discard.
class OutputFiles {
public:
    virtual ~OutputFiles() = default;
    virtual Sink &open(Output output) = 0;
    virtual void close(Output output) = 0;
    // The hook of the writing of `output`, asked for once it is open; the
    // writing is over when the hook is destroyed.
    virtual std::unique_ptr<Progress> watch(Output output) = 0;
};

struct OutputRequest {
    bool translations = false;
    bool alignments = false;
    bool scores = false;
    bool links = false;
    // The tables' files: their words, probability threshold and n best
    // (write_trans_table), and whether they are the counted forms, with the
    // count tables of the tables written.
    const Words *words = nullptr;
    double threshold = 0.0;
    std::optional<int64_t> nbest;
    bool counted = false;
    // What the training's last entropy pass kept of each pair, if any.
    const KeptPairs *kept = nullptr;
    // Threads the passes and the table writers run on (0: the CPUs the
    // process may use).
    unsigned threads = 0;
};

// Writes the files `request` asks for from `tables`. Once the tables'
// files are written, the count tables go before any pass over the pairs,
// which then reads the model alone, in the memory the counts held. What
// write_scores found inf, for a scores file.
InfiniteScores write_outputs(const TrainingTables &tables, const OutputRequest &request, OutputFiles &files);

}  // namespace korvo::align
