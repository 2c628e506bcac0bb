// The concatenation phase of fanout: the piece outputs (<prefix>.<NN>.out)
// joined in order into the output, by the invocation that claimed it, on a
// thread that may start while the pieces still run.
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

// The claimed concatenation: waits for each piece, then joins them (through
// `joined` when given) under a "concat" status line and marks the phase
// done. A failed or missing piece leaves the output untouched, records the
// failure and raises; any other error withdraws the claim.
void concat_pieces(const ConcatOptions &options, Claims &claims, PhaseObserver &observer,
                   std::unique_ptr<JoinedPieces> joined);

// The output of a finished run written again, byte for byte, from the
// pieces' outputs that its working directory keeps, under a "concat" status
// line. A piece output missing leaves the output untouched and raises.
void write_output_again(const ConcatOptions &options, const Claims &claims, PhaseObserver &observer);

}  // namespace korvo::corpus
