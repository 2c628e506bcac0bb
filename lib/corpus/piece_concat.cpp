/*
 * Joins the outputs of a run's pieces into the final output under the claim "concat", which one
 * invocation holds while the others wait. run_concat_phase tries for the claim: the winner goes
 * through concat_pieces, which waits for the pieces, finishes the join, commits the output and
 * only then marks the phase done; the others go through await_concatenation. A join begun
 * beforehand by early_join travels along as a unique_ptr and is destroyed before a claim is
 * withdrawn or a failure recorded, so that it is not still writing when another invocation acts.
 */
#include "corpus/piece_concat.hpp"

#include <stdexcept>

namespace korvo::corpus {

// Piece numbers start at 1 and list indexes at 0: with 3 pieces, index 0 is piece 1 and index 2 is
// piece 3. The piece pool marks files ready by the same mapping, so the two must change together.
std::vector<std::string> piece_outputs(const ConcatOptions &options) {
    std::vector<std::string> outputs;
    for (std::uint64_t n = 1; n <= options.pieces; ++n)
        outputs.push_back(piece_path(options.prefix, n, options.pieces, "out"));
    return outputs;
}

// The member order matters: the output's descriptor must exist before the join's thread starts,
// and on destruction the join is stopped before the output it writes to goes away.
JoinedPieces::JoinedPieces(const ConcatOptions &options, const std::string &claims_dir)
    : output(options.out_path),
      join(output.fd.get(), options.out_path, piece_outputs(options), claims_dir + "/report.concat.begin",
           options.count_lines) {}

// Null is no error for the caller, since join_all starts a join of its own when handed none.
std::unique_ptr<JoinedPieces> early_join(const ConcatOptions &options, const std::string &claims_dir) {
    if (!JoinedOutput::renamed_into_place(options.out_path))
        return nullptr;
    try {
        return std::make_unique<JoinedPieces>(options, claims_dir);
    } catch (const std::exception &) {
        // The concatenation meets the same problem and reports it.
        return nullptr;
    }
}

namespace {

// What keeps the pieces from being joined: a line per failed or missing
// piece; empty when there is none.
std::string wait_for_pieces(const ConcatOptions &options, Claims &claims, PhaseObserver &observer) {
    std::string problems;
    // A bad piece does not end the loop, so the text names all of them at once.
    for (std::uint64_t n = 1; n <= options.pieces; ++n) {
        std::string number = piece_number(n, options.pieces), phase = "cmd." + number;
        std::string out = piece_path(options.prefix, n, options.pieces, "out");
        // The piece pool writes a failure file before the done mark, so the test for that file is
        // reliable only after this wait.
        claims.wait_done(phase);
        if (path_exists(claims.failed_path(phase)))
            problems += "piece " + number + " failed: " + io::read_whole(claims.failed_path(phase)) + "\n";
        else if (!path_exists(out))
            problems += "piece " + number + " has no output: " + out + "\n";
        else
            observer.piece_finished();
    }
    return problems;
}

// Joins every piece into the output and puts it in place.
void join_all(const ConcatOptions &options, const Claims &claims, io::ProgressHook &status,
              std::unique_ptr<JoinedPieces> joined) {
    // A new join needs no claim() call, because finish() lifts the hold itself.
    if (!joined)
        joined = std::make_unique<JoinedPieces>(options, claims.dir());
    // Raises the join's error, if any, so commit() is reached only after a complete join.
    joined->join.finish(status);
    joined->output.commit();
}

// The claimed concatenation.
void concat_pieces(const ConcatOptions &options, Claims &claims, PhaseObserver &observer,
                   std::unique_ptr<JoinedPieces> joined) {
    try {
        io::ProgressHook &status = observer.status("concat");
        status.begin(options.lines);
        std::string problems = wait_for_pieces(options, claims, observer);
        if (!problems.empty()) {
            joined.reset();
            create_exclusive(claims.failed_path("concat"), problems);
            throw std::runtime_error("the output " + options.out_path + " was left untouched:\n" + problems +
                                     "(the working directory " + claims.dir() + " keeps every piece)");
        }
        observer.info("Concatenating: \"" + options.prefix + ".*\" -> \"" + options.out_path + "\"");
        join_all(options, claims, status, std::move(joined));
        observer.end_status();
        claims.mark_done("concat");
    } catch (...) {
        joined.reset();
        observer.end_status();
        // A recorded piece failure keeps the claim; after any other error it is given up, so that
        // the phase can be claimed again.
        if (!path_exists(claims.failed_path("concat")))
            claims.withdraw("concat");
        throw;
    }
}

// The output of a finished run written again from its pieces' outputs.
void write_output_again(const ConcatOptions &options, const Claims &claims, PhaseObserver &observer) {
    // All outputs are checked before join_all opens the output, which is how a missing one leaves
    // it untouched.
    std::string missing;
    for (const std::string &out : piece_outputs(options))
        if (!path_exists(out))
            missing += " " + out;
    if (!missing.empty())
        throw std::runtime_error("the output " + options.out_path + " cannot be written again: the finished run in " +
                                 claims.dir() + " lacks" + missing + "; " + claims.start_afresh());
    observer.info("Writing the output of the finished run in " + claims.dir() + " again: \"" + options.out_path +
                  "\"");
    // This invocation holds no claim here, so an error has only the status line to clean up.
    try {
        io::ProgressHook &status = observer.status("concat");
        status.begin(options.lines);
        join_all(options, claims, status, nullptr);
        observer.end_status();
    } catch (...) {
        observer.end_status();
        throw;
    }
}

// The phase done by another invocation: its owner named, and the output
// of a run found finished written again where it is gone.
void await_concatenation(const ConcatPhaseOptions &options, Claims &claims, PhaseObserver &observer) {
    claims.wait_done("concat");
    if (path_exists(claims.failed_path("concat")))
        throw std::runtime_error(claims.concat_failure());
    std::string owner = claims.claimant("concat");
    if (options.run_finished || claims.charge_ended("concat"))
        observer.info("Finalizing (concatenation) was finished by: " + owner);
    else
        observer.info("Finalizing (concatenation) process is running: " + owner);
    if (options.run_finished && !output_file_exists(options.concat.out_path))
        write_output_again(options.concat, claims, observer);
}

}  // namespace

ConcatPhaseEnd run_concat_phase(const ConcatPhaseOptions &options, Claims &claims, ConcatPhaseObserver &observer,
                                std::unique_ptr<JoinedPieces> joined) {
    // The early join holds back while the phase's claim file exists; the
    // one about to be written may be ours.
    if (joined)
        joined->join.claim();
    if (!claims.claim("concat")) {
        // The claim() above may have let the early join begin copying; that work is dropped
        // uncommitted, as the output belongs to the other invocation.
        joined.reset();
        await_concatenation(options, claims, observer);
        return ConcatPhaseEnd::joined;
    }
    try {
        observer.owned(options.concat);
    } catch (...) {
        joined.reset();
        claims.withdraw("concat");
        throw;
    }
    concat_pieces(options.concat, claims, observer, std::move(joined));
    return ConcatPhaseEnd::owned;
}

}  // namespace korvo::corpus
