// How cooperating fanout invocations, on one or several hosts sharing a
// working directory, agree on who does each phase (the split, each piece,
// the concatenation): a claim is report.<phase>.begin holding the
// claimant's worker ID, written under another name and linked into place,
// which no other invocation can also do where link() is atomic (local file
// systems, NFS), so it holds at once and is never seen empty;
// report.<phase>.done marks the phase finished and report.<phase>.failed
// records a failure.
#pragma once
#include <stdexcept>
#include <string>

#include "io/progress_hook.hpp"

namespace korvo::corpus {

// What the claims tell their caller. check() is the interrupt check of
// every wait; it may throw to end the wait.
struct ClaimObserver : io::ProgressHook {
    // A line of the command's own log, at "info" or "warning".
    virtual void info(const std::string &text) { (void)text; }
    virtual void warning(const std::string &text) { (void)text; }
    // A line of the file helpers' log: `format` holds one "%s" for `path`.
    virtual void file_info(const char *format, const std::string &path) {
        (void)format;
        (void)path;
    }
};

// Whether anything (a symlink itself included) is at `path`.
bool path_exists(const std::string &path);

// This process's worker ID: the host's node name, ":" and the process ID.
std::string worker_id();

// Sleeps `seconds` (a year at most), calling interrupts.check() after
// each stretch of sleep, which a signal cuts short.
void sleep_answering(double seconds, io::ProgressHook &interrupts);

// Creates `path` holding `message` unless something is there already; true
// when it did.
bool report_file(const std::string &path, const std::string &message, ClaimObserver &observer);

// Whether something exists at `path` (told to the log when it does).
bool check_file(const std::string &path, ClaimObserver &observer);

// A file of the working directory refused: missing, or not holding what it
// should (a damaged file is an invalid argument, as text that cannot be read
// as a configuration is). The text names the file and the way out.
struct MissingFile : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct DamagedFile : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// What keeps the text of a working directory's file from being read:
// "is empty" (white space only included), "is not UTF-8 (byte 0xff at offset
// 3)"; empty when it reads.
std::string text_fault(const std::string &text);

// What keeps the text of a claim from naming a claimant (see text_fault,
// or "holds 'x', not a worker ID"); empty when it names one.
std::string claim_fault(const std::string &owner);

// The shortest period of the polling waits, so that an interval of 0 never
// spins.
inline constexpr double MIN_POLL_SECONDS = 0.01;

class Claims {
public:
    // `poll_seconds`: the period of the waits on other invocations' work
    // (MIN_POLL_SECONDS at least). `claimant_image`: a text that the path
    // of a file mapped by every claimant holds (the command's own module),
    // so that a process that maps none is known to be no claimant; empty
    // when any process may be one.
    Claims(std::string dir, ClaimObserver &observer, double poll_seconds = 1.0, std::string claimant_image = {});

    const std::string &dir() const { return dir_; }
    std::string begin_path(const std::string &phase) const { return dir_ + "/report." + phase + ".begin"; }
    std::string done_path(const std::string &phase) const { return dir_ + "/report." + phase + ".done"; }
    std::string failed_path(const std::string &phase) const { return dir_ + "/report." + phase + ".failed"; }

    // "finished", "started" or "none".
    std::string state(const std::string &phase);
    // The text written in the phase's begin file.
    std::string charge(const std::string &phase) const;
    // The worker ID of the phase's claim; a begin file that is missing or
    // names no claimant is refused (MissingFile, DamagedFile; see
    // unnamed_claim).
    std::string claimant(const std::string &phase) const;
    // Whether the phase's claimant is known to have ended: a process of
    // this host that no longer runs (see claimant_ended).
    bool charge_ended(const std::string &phase) const;
    // Whether the begin file holds this process's worker ID (a warning
    // when not).
    bool confirm(const std::string &phase);
    // Claims a phase: true when this process created its begin file.
    bool claim(const std::string &phase);
    // Writes the phase's done file; false when it existed already.
    bool mark_done(const std::string &phase);
    // Withdraws this process's claim of a phase it will not finish, so that
    // running the same command again takes the phase up.
    void withdraw(const std::string &phase);
    // Waits for the phase's done file. Ends with an error instead of waiting
    // forever when the claim is withdrawn, when it names no claimant, when
    // its owner on this host has ended (see claimant_ended), or when the
    // concatenation reports a failure.
    void wait_done(const std::string &phase);

    // Whether the run in the working directory has ended: its output
    // written, or its failure recorded.
    bool run_finished() const;
    // Whether the working directory holds a claim or mark of any phase but
    // the split's claim: where that claim is new, the remains of a run whose
    // split is no longer recorded.
    bool holds_other_phases() const;
    // Removes the files of the finished run, its claim of the split last,
    // so that no newcomer starts on it meanwhile. Taking the run's end mark
    // away first makes one invocation the remover; false when another took
    // it.
    bool clear_finished_run();
    // How to leave a working directory that holds a run which cannot go on.
    std::string start_afresh() const;
    // The refusal of a file of the working directory at `path`: the file,
    // what is wrong with it (`fault`, as text_fault words it) and the way
    // out.
    std::string damaged(const std::string &path, const std::string &fault) const;
    // The refusal of the phase's claim, whose begin file has `fault`.
    std::string unnamed_claim(const std::string &phase, const std::string &fault) const;
    // The error of a wait on a concatenation that reports a failure.
    std::string concat_failure() const;

private:
    // Whether `owner`, the text of the phase's claim, names a process of
    // this host that cannot be the claimant any more: it no longer runs (a
    // zombie has ended), it started after the claim file was written, or it
    // is no process of this command.
    bool claimant_ended(const std::string &owner, const std::string &phase) const;
    // Logs, as a wait begins, who holds the phase and whether this host can
    // check on it; nothing for a claim that is missing or names nobody.
    void tell_holder(const std::string &phase);

    std::string dir_;
    ClaimObserver &observer_;
    double poll_seconds_;
    std::string claimant_image_;
};

}  // namespace korvo::corpus
