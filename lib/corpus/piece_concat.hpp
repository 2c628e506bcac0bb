// The concatenation phase of fanout: the piece outputs (<prefix>.<NN>.out)
// joined in order into the output, by the invocation that claims it, on a
// thread that may start while the pieces still run; the others wait for it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corpus/input_split.hpp"
#include "corpus/joined_output.hpp"
#include "corpus/ordered_join.hpp"

namespace korvo::corpus {

struct ConcatOptions {
    std::string out_path;
    std::string prefix;            // the pieces' path prefix
    std::uint64_t pieces = 0;
    std::uint64_t lines = 0;       // the input's, the status line's total
    bool count_lines = false;      // counted only for a status line that can be seen
};

std::vector<std::string> piece_outputs(const ConcatOptions &options);

// The output, and the join into it of the pieces as each is marked ready.
struct JoinedPieces {
    JoinedOutput output;
    OrderedJoin join;

    // Until claimed, the join holds back while the concatenation's claim
    // file in `claims_dir` exists: somebody else may be joining.
    JoinedPieces(const ConcatOptions &options, const std::string &claims_dir);
};

// A join started while the pieces still run, when the output is a file
// written beside and renamed into place: nothing of it shows before the
// concatenation is ours and complete. Null where that cannot be.
std::unique_ptr<JoinedPieces> early_join(const ConcatOptions &options, const std::string &claims_dir);

struct ConcatPhaseOptions {
    ConcatOptions concat;
    // The split phase found the run finished: its output was written before.
    bool run_finished = false;
};

// What the concatenation phase asks of its host, which keeps the run's
// configuration.
struct ConcatPhaseObserver : PhaseObserver {
    // The phase is this invocation's: the pieces found finished are counted
    // (piece_finished) from none. It may throw; the claim is then withdrawn.
    virtual void owned(const ConcatOptions &options) = 0;
};

enum class ConcatPhaseEnd {
    owned,   // this invocation joined the pieces
    joined,  // another one did
};

// The concatenation phase. Its owner waits for each piece, then joins them
// (through `joined`, the join started while the pieces ran, when given)
// under a "concat" status line and marks the phase done; a failed or
// missing piece leaves the output untouched, records the failure and
// raises, and any other error withdraws the claim. Another invocation waits
// until the phase is done, names its owner, and writes the output of a run
// found finished again where it is gone (standard output, or a file removed
// since), byte for byte, from the pieces' outputs that the working
// directory keeps; a piece output missing then leaves the output untouched
// and raises.
ConcatPhaseEnd run_concat_phase(const ConcatPhaseOptions &options, Claims &claims, ConcatPhaseObserver &observer,
                                std::unique_ptr<JoinedPieces> joined);

}  // namespace korvo::corpus
