// The split phase of one fanout invocation: who cuts the input, and what
// the others do. The invocation that claims the split cuts the input and
// saves the run's configuration for the others; one that loses the claim
// waits for the run in the working directory and joins it, replaces it when
// it is finished and made from other input, or stops. A stream that loses
// is buffered first, since only its bytes tell whether it is the run's.
#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "corpus/claims.hpp"
#include "corpus/input_split.hpp"
#include "corpus/run_meeting.hpp"

namespace korvo::corpus {

struct SplitPhaseOptions {
    SplitOptions split;
    // Where the owner saves the run's configuration.
    std::string config_path;
};

// What the owner's split made, for the run's configuration.
struct OwnedSplit {
    SplitResult split;
    // The input was copied into the buffer file (its lines counted there).
    bool buffered = false;
    // The piece size was worked out from the number of pieces asked for.
    bool sized_here = false;
};

// The counts of the configuration that the split's owner saved, each
// empty where the entry is missing or no integer.
struct SavedCounts {
    // The saved run identity is this invocation's, as last given by
    // identity(); `identity` is the saved one.
    bool same_run = false;
    RunIdentity identity;
    std::optional<std::int64_t> line_count, split_size, pieces, digits;
};

// What the host finds wrong with the text of the saved configuration, in
// words that follow the file's name ("is cut short (...)", "holds no run
// identity"); the phase names the file and the way out.
struct ConfigurationFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What the split phase asks of its host, which keeps the run's
// configuration: every call may throw, and the phase ends by it.
struct SplitPhaseObserver : PhaseObserver {
    // This invocation's run identity; `digest` names a buffered stream's
    // bytes (empty for a regular file).
    virtual RunIdentity identity(const std::string &digest) = 0;
    // The identity saved in the configuration's text (UTF-8, not empty).
    virtual RunIdentity saved_identity(const std::string &config_text) = 0;
    // A losing stream's lines, once buffered.
    virtual void buffered(std::uint64_t lines) = 0;
    // The owner's split recorded in the configuration.
    virtual void record_split(const OwnedSplit &owned) = 0;
    // The configuration, as saved for the other invocations.
    virtual std::string configuration() = 0;
    // The configuration saved at `config_path`, read from its text. Both
    // readers throw ConfigurationFault for text that holds no configuration.
    virtual SavedCounts saved_counts(const std::string &config_path, const std::string &config_text) = 0;
    // The owner's counts, checked, taken into the configuration.
    virtual void adopt(const SavedCounts &counts) = 0;
};

enum class SplitPhaseEnd {
    owned,            // this invocation cut the input
    joined,           // another one did; the run goes on with this one
    joined_finished,  // the run had written its output already
};

// The split phase: claims the split, or meets the run in the working
// directory (see meet_run). A failed split withdraws the claim and leaves
// no buffer file behind.
SplitPhaseEnd run_split_phase(const SplitPhaseOptions &options, Claims &claims, SplitPhaseObserver &observer);

}  // namespace korvo::corpus
