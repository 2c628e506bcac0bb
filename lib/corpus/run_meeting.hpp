// What an invocation of fanout that lost the split's claim does with the
// run it finds in the working directory: join it, replace it when it is
// finished and made from other input, or stop. A run is told from another
// by its identity, which its owner saves beside its pieces.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "corpus/claims.hpp"

namespace korvo::corpus {

struct RunIdentity {
    std::string command, in_path, out_path;
    // A regular file's size and modification time (nanoseconds since the
    // epoch).
    std::optional<std::int64_t> input_size, input_mtime_ns;
    // "sha256:<hex>" of a stream's bytes.
    std::string input_digest;
};

enum class RunMatch {
    same_input,   // the run's input, as far as it tells (whoever joins checks the rest)
    other_input,  // other bytes of a stream, or a file changed since the run began
    other_run,    // another command, input path or output
};

RunMatch match_run(const RunIdentity &found, const RunIdentity &ours);

// A run's input in words: the digest of a stream's bytes, or the size and
// modification time of a file; "unknown" when the run tells neither.
std::string describe_input(const RunIdentity &run);

// A run in words: its command, its input (as describe_input tells it) and
// its output; "unknown" for what the run does not tell.
std::string describe_run(const RunIdentity &run);

enum class Meeting {
    joined,           // the run goes on with this invocation
    joined_finished,  // the run had written its output already
    claimed,          // a finished run of other input was removed; the split is this invocation's
};

// Waits for the split of the run in the working directory, then compares
// `ours` with the identity that `found` reads from it. The same input, or
// another run (which whoever joins refuses), joins it. Other input replaces
// a finished run (the log tells both inputs) and stops at an unfinished one
// with an error that names the directory and the way out.
Meeting meet_run(Claims &claims, const RunIdentity &ours, const std::function<RunIdentity()> &found,
                 ClaimObserver &observer);

}  // namespace korvo::corpus
