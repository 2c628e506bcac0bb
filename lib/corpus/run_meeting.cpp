/*
 * Decides what to do with a run already present in the working directory. meet_run() waits for the
 * split, reads the found identity and lets match_run() compare it. Anything but changed input is
 * joined; changed input leads to clearing the old run and a new claim, or to an error if the run
 * is unfinished or cannot be cleared. The describe functions supply the wording for the log and
 * the error.
 */
#include "corpus/run_meeting.hpp"

#include "corpus/fan_files.hpp"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace korvo::corpus {

RunMatch match_run(const RunIdentity &found, const RunIdentity &ours) {
    // A stream is known by its bytes alone.
    if (!ours.input_digest.empty())
        return found.input_digest == ours.input_digest ? RunMatch::same_input : RunMatch::other_input;
    bool same_run = found.command == ours.command && found.in_path == ours.in_path &&
                    found.out_path == ours.out_path && found.input_digest.empty();
    // These test whether the optionals hold a value, so an empty file of size 0 still counts as
    // known. Without all four values a change cannot be shown, and the answer is other_run.
    bool both_timed = found.input_size && found.input_mtime_ns && ours.input_size && ours.input_mtime_ns;
    if (!same_run || !both_timed)
        return RunMatch::other_run;
    return found.input_size == ours.input_size && found.input_mtime_ns == ours.input_mtime_ns
               ? RunMatch::same_input
               : RunMatch::other_input;
}

std::string describe_input(const RunIdentity &run) {
    if (!run.input_digest.empty())
        return run.input_digest;
    if (!run.input_size || !run.input_mtime_ns)
        return "unknown";
    std::int64_t ns = *run.input_mtime_ns;
    // Division truncates toward zero, so a time before the epoch with a fractional part needs one
    // second less. For ns = -1 this gives second -1, and the fraction below becomes 999999999:
    // 1969-12-31 23:59:59.999999999.
    std::time_t seconds = static_cast<std::time_t>(ns / 1000000000 - (ns % 1000000000 < 0));
    std::tm utc{};
    char when[40] = "?";
    if (::gmtime_r(&seconds, &utc))
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>((ns % 1000000000 + 1000000000) % 1000000000));
    return std::to_string(*run.input_size) + " bytes, modified " + when + fraction + " UTC";
}

std::string describe_run(const RunIdentity &run) {
    auto known = [](const std::string &text) { return text.empty() ? std::string("unknown") : text; };
    return "command " + (run.command.empty() ? std::string("unknown") : shell_quote(run.command)) + ", input " +
           known(run.in_path) + " (" + describe_input(run) + "), output " + known(run.out_path);
}

namespace {

std::string unfinished_refusal(const Claims &claims, const RunIdentity &found, const RunIdentity &ours) {
    std::string way_out = claims.start_afresh() + ", or pass -t with another working directory";
    if (!ours.input_digest.empty())
        return "the working directory " + claims.dir() + " holds an unfinished run of other input; " + way_out;
    return "the input " + ours.in_path + " has changed since the unfinished run in " + claims.dir() +
           " began (then: " + describe_input(found) + "; now: " + describe_input(ours) + "); " + way_out;
}

}  // namespace

Meeting meet_run(Claims &claims, const RunIdentity &ours, const std::function<RunIdentity()> &found,
                 ClaimObserver &observer) {
    for (;;) {
        // The identity is read after the wait and again on each pass, since another invocation may
        // have begun a new run in between.
        claims.wait_done("split");
        RunIdentity theirs = found();
        if (match_run(theirs, ours) != RunMatch::other_input)
            return path_exists(claims.done_path("concat")) ? Meeting::joined_finished : Meeting::joined;
        // clear_finished_run() is tried only on a finished run; if it returns false, the error is
        // the same as for an unfinished one.
        if (!claims.run_finished() || !claims.clear_finished_run())
            throw std::runtime_error(unfinished_refusal(claims, theirs, ours));
        observer.info("Replacing the finished run in " + claims.dir() + " (its input: " + describe_input(theirs) +
                      "; this one: " + describe_input(ours) + ")");
        if (claims.claim("split"))
            return Meeting::claimed;
        // Another invocation began a run here meanwhile: it is met as any
        // other run is.
    }
}

}  // namespace korvo::corpus
