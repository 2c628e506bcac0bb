/*
 * Checks how processes that share a working directory divide the phases of a run among themselves
 * through small report files. A claim creates a phase's begin file holding the worker ID,
 * mark_done adds the done file, and wait_done polls for that one while checking that the claimant
 * can still deliver it. On top of this, meet_run compares the input of the run it finds with the
 * present one and joins, replaces or refuses. The tests play the other processes by writing report
 * files themselves, and act in the middle of a wait through the observer's hook.
 */
#include "check.hpp"
#include "corpus/claims.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/run_meeting.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;
using korvo_test::error_of;

namespace {

// The names method probes a fixed list instead of listing the directory, so a file outside the
// list, such as report.cmd.2.begin, goes unnoticed. A test that relies on another name must add it
// here.
struct Dir : korvo_test::TempDir {
    std::set<std::string> names() const {
        std::set<std::string> found;
        for (const char *name : {"report.split.begin", "report.split.done", "report.cmd.1.begin", "report.cmd.1.done",
                                 "report.concat.begin", "report.concat.done", "report.concat.failed", "split.1.in",
                                 "split.1.out", "config.json", "tmp.buffer", "keep.txt"})
            if (path_exists(path + "/" + name))
                found.insert(name);
        return found;
    }
};

// Records what the claims tell; `on_wait` runs at each interrupt check.
struct Recorder : ClaimObserver {
    std::vector<std::string> lines;
    std::function<void()> on_wait;
    int waits = 0;
    void check() override {
        // Counted before the hook runs, so the hook sees 1 at the first check.
        ++waits;
        if (on_wait)
            on_wait();
    }
    void info(const std::string &text) override { lines.push_back("info " + text); }
    void warning(const std::string &text) override { lines.push_back("warning " + text); }
    void file_info(const char *format, const std::string &path) override {
        // The format is kept unfilled, which is why expected lines contain a literal %s before the
        // path.
        lines.push_back(std::string("file ") + format + " " + path);
    }
};

// Ends a wait that would go on.
struct StillWaiting : std::runtime_error {
    StillWaiting() : std::runtime_error("still waiting") {}
};

// A worker ID is the host, a colon and the process ID; cutting at the last colon leaves the host.
std::string this_host() {
    std::string id = worker_id();
    return id.substr(0, id.rfind(':'));
}

// The ID of a process of this host that has ended.
std::string dead_owner() {
    // The child leaves through _exit, so it runs none of the parent's exit handlers and flushes
    // none of its buffers. Waiting for it matters: an unreaped child would remain as a zombie
    // under this ID.
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return this_host() + ":" + std::to_string(pid);
}

}  // namespace

TEST(the_first_claimant_holds_the_phase_at_once_and_the_second_is_refused) {
    Dir dir;
    Recorder first, second;
    // Both objects live in one process and so carry the same worker ID. The second is refused
    // because the begin file exists, not because of who wrote it.
    Claims mine(dir.path, first), theirs(dir.path, second);
    CHECK(mine.claim("split"));
    CHECK_EQ(read_whole(mine.begin_path("split")), worker_id());
    // Exclusive creation settles the claim: nothing is waited for.
    CHECK_EQ(first.waits, 0);
    CHECK(first.lines == std::vector<std::string>{"info Reporting into file: " + dir.path + "/report.split.begin"});
    CHECK(!theirs.claim("split"));
    CHECK_EQ(second.lines.back(), "info Exists file or directory: " + dir.path + "/report.split.begin");
    // The state follows from the files: a begin file alone reads as started, and with the done
    // file beside it as finished.
    CHECK_EQ(theirs.state("split"), "started");
    CHECK(mine.mark_done("split"));
    // Marking a phase done a second time returns false, so a caller can tell whether it was the
    // one that did it.
    CHECK(!theirs.mark_done("split"));
    CHECK_EQ(theirs.state("split"), "finished");
}

TEST(a_begin_file_of_another_process_is_not_confirmed) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    // Confirming compares the text of the begin file with this process's own ID; the mere presence
    // of the file is not enough.
    dir.put("report.cmd.1.begin", "elsewhere:7");
    CHECK(!claims.confirm("cmd.1"));
    CHECK_EQ(observer.lines.back(), "warning Failed to confirm the responsible process of the phase: \"cmd.1\"");
    dir.put("report.cmd.2.begin", worker_id());
    CHECK(claims.confirm("cmd.2"));
}

TEST(an_interval_of_zero_polls_without_spinning) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer, 0);
    // The claimant is on another host and cannot be checked from here, so the wait goes on until
    // the done file appears.
    dir.put("report.split.begin", "elsewhere:7");
    auto start = std::chrono::steady_clock::now();
    observer.on_wait = [&] {
        // The done file is written from inside the wait itself, at the first check after 200 ms,
        // so no second thread is needed.
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200))
            dir.put("report.split.done", "elsewhere:7");
    };
    claims.wait_done("split");
    // 0.2 s at one look per 10 ms at most.
    CHECK(observer.waits >= 2);
    // 200 ms at 10 ms a look gives 20 looks, plus the one at the start.
    CHECK(observer.waits <= 21);
}

TEST(only_this_process_withdraws_its_own_claim) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    dir.put("report.cmd.1.begin", "elsewhere:7");
    // Withdrawing a claim that belongs to someone else leaves the file in place and raises no
    // error.
    claims.withdraw("cmd.1");
    CHECK(path_exists(claims.begin_path("cmd.1")));
    dir.put("report.split.begin", worker_id());
    claims.withdraw("split");
    CHECK(!path_exists(claims.begin_path("split")));
    claims.withdraw("none");  // nothing there: nothing to do
}

TEST(a_wait_ends_with_an_error_where_the_phase_cannot_end) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    std::string owner = dead_owner();
    // The ID names this host and its process has ended, so the wait can tell that no done file
    // will come.
    dir.put("report.cmd.1.begin", owner);
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.1"); }),
             "the phase cmd.1 in " + dir.path + " was claimed by " + owner + ", which no longer runs; " +
                 "to start afresh remove the working directory (rm -r '" + dir.path + "')");
    // A claim withdrawn meanwhile.
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.2"); }),
             "the phase cmd.2 in " + dir.path + " is no longer claimed by anyone; run the command again");
    // A claim that names nobody: empty, cut short, or not text; what is
    // wrong with it is told.
    struct Unnamed {
        std::string text, fault;
    } unnamed[] = {
        {"", "is empty"},
        {"\n", "is empty"},
        {"host:", "holds 'host:', not a worker ID"},
        {"ho", "holds 'ho', not a worker ID"},
        {"h\xc3\xa9\xffst:12", "is not UTF-8 (byte 0xff at offset 3)"},
        {std::string(70, 'h') + "\xc3\xa9", "holds '" + std::string(60, 'h') + "'\u2026, not a worker ID"},
        {std::string(59, 'h') + "\xc3\xa9", "holds '" + std::string(59, 'h') + "'\u2026, not a worker ID"},
    };
    // A quoted claim is cut to 60 bytes without splitting a character. After 59 letters the
    // two-byte character would span bytes 60 and 61, so it is dropped whole and 59 letters remain.
    // In the UTF-8 case the letter takes offset 0 and the accented character 1 and 2, which puts
    // the bad byte at 3.
    for (const Unnamed &c : unnamed) {
        dir.put("report.cmd.3.begin", c.text);
        CHECK_EQ(error_of([&] { claims.wait_done("cmd.3"); }),
                 "the phase cmd.3 in " + dir.path + " has a claim that names no claimant (" + dir.path +
                     "/report.cmd.3.begin " + c.fault + "); to start afresh remove the working directory (rm -r '" +
                     dir.path + "')");
        // Asking for the claimant and waiting for the phase must report a damaged claim in the
        // same words.
        CHECK_EQ(error_of([&] { claims.claimant("cmd.3"); }), error_of([&] { claims.wait_done("cmd.3"); }));
        CHECK_THROWS(DamagedFile, claims.wait_done("cmd.3"));
    }
    // With no begin file at all, claimant throws MissingFile, whereas wait_done reported the
    // unclaimed cmd.2 as no longer claimed by anyone.
    CHECK_THROWS(MissingFile, claims.claimant("cmd.4"));
    // The claim of a phase found done is read for its claimant.
    CHECK_EQ(error_of([&] { claims.claimant("cmd.4"); }),
             "the phase cmd.4 in " + dir.path + " has a claim that names no claimant (" + dir.path +
                 "/report.cmd.4.begin is missing); to start afresh remove the working directory (rm -r '" + dir.path +
                 "')");
    dir.put("report.cmd.4.begin", "elsewhere:7");
    CHECK_EQ(claims.claimant("cmd.4"), "elsewhere:7");
    // A failed concatenation.
    dir.put("report.concat.begin", "elsewhere:7");
    // The failed file ends the wait although its claimant is on another host and no done file
    // exists.
    dir.put("report.concat.failed", "piece 1 failed");
    CHECK_EQ(error_of([&] { claims.wait_done("concat"); }),
             "the concatenation in " + dir.path + " failed: see " + dir.path + "/report.concat.failed");
    // The first wait announced the file it was waiting for before it found the claimant gone.
    CHECK_EQ(observer.lines.at(1), "file waiting for file: %s " + dir.path + "/report.cmd.1.done");
}

TEST(a_wait_begins_by_naming_the_holder_and_whether_this_host_can_check_it) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer, 0.01);
    // An exception thrown from the interrupt check leaves wait_done, so a wait without an end can
    // be examined up to its first check.
    observer.on_wait = [&] { throw StillWaiting(); };
    dir.put("report.cmd.2.begin", "otherhost:4242");
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.2"); }), "still waiting");
    std::vector<std::string> told{
        "info the phase cmd.2 in " + dir.path + " is held by otherhost:4242, a run on another host, which this "
            "host cannot check: waiting for it; if that run is gone, to start afresh remove the working directory "
            "(rm -r '" + dir.path + "')",
        "file waiting for file: %s " + dir.path + "/report.cmd.2.done"};
    // The whole list is compared, so a further message before the first check would fail here.
    CHECK(observer.lines == told);
    observer.lines.clear();
    // This process holds the phase and is running, so the wait goes on until the hook throws.
    dir.put("report.cmd.3.begin", worker_id());
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.3"); }), "still waiting");
    CHECK_EQ(observer.lines.at(0), "info the phase cmd.3 in " + dir.path + " is held by " + worker_id() +
                                       ", a process of this host: waiting for it");
}

namespace {

// The state letter of the process `pid` ('Z' for a zombie).
char state_of(pid_t pid) {
    // The line reads like "12 (name) S ...". The name may itself hold spaces or parentheses, so
    // the search starts from the last closing one, and the state letter stands two characters
    // after it.
    std::string status = read_whole("/proc/" + std::to_string(pid) + "/stat");
    return status[status.rfind(')') + 2];
}

// A process of this host: a copy of this program that waits, or `sleep`;
// `ended` leaves it a zombie (not reaped until the end).
struct Process {
    pid_t pid;
    // The child is a copy of this program until it execs, and it sleeps at most 30 seconds should
    // the destructor never run.
    explicit Process(bool exec_sleep, bool ended = false) {
        pid = ::fork();
        if (pid == 0) {
            if (exec_sleep)
                ::execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
            // A child that is to be a zombie skips the sleep and exits at once; it keeps its
            // process ID until the destructor reaps it.
            if (!ended)
                ::sleep(30);
            ::_exit(0);
        }
        // Until it is what it stands for.
        auto comm = [&] { return read_whole("/proc/" + std::to_string(pid) + "/comm"); };
        // Fork returns before the child has exited or become sleep. Without this loop a test could
        // look too early and take it for a running copy of this program. A plain copy needs no
        // waiting.
        while (ended ? state_of(pid) != 'Z' : exec_sleep && comm() != "sleep\n")
            ::usleep(1000);
    }
    // The kill has no effect on a zombie, but the wait is needed in each case to release the
    // process ID.
    ~Process() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::string id() const { return this_host() + ":" + std::to_string(pid); }
};

// The path of this program's file, as /proc shows what a process maps.
std::string this_program() {
    char path[4096];
    // The link text comes without a terminating zero, so the string is built from the returned
    // length; a failed call gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
    return std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

TEST(a_claimant_that_has_ended_is_seen_as_ended_though_its_process_id_lives_on) {
    struct Case {
        const char *what;
        // The first three fields set the scene, and ended_seen is the verdict expected of the
        // claims. In all four cases the process ID still exists, so its existence alone cannot
        // decide.
        bool exec_sleep, ended, claimed_long_ago, ended_seen;
    };
    // Claimants are copies of this program: one that maps none is no
    // claimant.
    for (const Case &c : {Case{"a zombie", false, true, false, true},
                          Case{"a process started after the claim", false, false, true, true},
                          Case{"a process of another program", true, false, false, true},
                          Case{"a claimant that runs", false, false, false, false}}) {
        Dir dir;
        Recorder observer;
        // The last argument is the program file that a living claimant must have mapped; this is
        // what gives the sleep process away.
        Claims claims(dir.path, observer, 0.01, this_program());
        // The process starts before its claim is written, as with a real claimant. Only the
        // back-dated case turns that order round.
        Process process(c.exec_sleep, c.ended);
        std::string claim = dir.put("report.split.begin", process.id());
        if (c.claimed_long_ago) {
            timespec times[2];
            ::clock_gettime(CLOCK_REALTIME, &times[0]);
            // The claim is made an hour old, older than the process it names, so that process
            // cannot be the one that wrote it.
            times[0].tv_sec -= 3600;
            times[1] = times[0];
            ::utimensat(AT_FDCWD, claim.c_str(), times, 0);
        }
        observer.on_wait = [&] {
            if (observer.waits == 20 && !c.ended_seen)
                dir.put("report.split.done", process.id());
            // At 0.01 s a look, 500 checks make about 5 seconds, after which a wait that should
            // have ended is broken off.
            if (observer.waits > 500)
                throw StillWaiting();
        };
        // Gives its verdict without waiting; wait_done below must come to the same one.
        CHECK_EQ(claims.charge_ended("split"), c.ended_seen);
        // An empty text stands for a wait that ends without an error, here once the hook has
        // written the done file at the 20th check.
        std::string expected = c.ended_seen ? "the phase split in " + dir.path + " was claimed by " + process.id() +
                                                  ", which no longer runs; to start afresh remove the working "
                                                  "directory (rm -r '" + dir.path + "')"
                                            : "";
        if (error_of([&] { claims.wait_done("split"); }) != expected)
            korvo_test::fail(__FILE__, __LINE__, std::string("not told as it is: ") + c.what);
    }
}

TEST(a_claim_names_a_claimant_only_as_a_worker_id_does) {
    // A worker ID needs a non-empty host without blanks or further colons, then a process ID
    // without leading zeros and not too large. Letters outside ASCII are allowed in the host.
    struct Case {
        std::string text;
        bool named;
    } cases[] = {
        {"vm:16266vm:16266", false},  // written twice over
        {"vm:12345:67", false},
        {"vm :123", false},
        {"vm\t:123", false},
        {":123", false},
        {"vm:0123", false},
        {"vm:99999999999", false},
        {"elsewhere:7", true},
        {"host-2.example.org:4194304", true},
        {"h\xc3\xb4te:12", true},
        {this_host() + ":" + std::to_string(::getppid()), true},
    };
    for (const Case &c : cases) {
        Dir dir;
        Recorder observer;
        Claims claims(dir.path, observer, 0.01);
        dir.put("report.split.begin", c.text);
        // Another host's claimant finishes its phase in a while.
        observer.on_wait = [&] {
            // The hook would end the wait for any claim at the third check, so a malformed one
            // passes only if it is refused before that.
            if (observer.waits == 3)
                dir.put("report.split.done", c.text);
        };
        std::string refusal = "the phase split in " + dir.path + " has a claim that names no claimant (" + dir.path +
                              "/report.split.begin holds '" + c.text + "', not a worker ID); to start afresh remove " +
                              "the working directory (rm -r '" + dir.path + "')";
        if (error_of([&] { claims.wait_done("split"); }) != (c.named ? "" : refusal))
            korvo_test::fail(__FILE__, __LINE__, "not told as it is: " + c.text);
        // The fault text is empty exactly for the claims that name a claimant.
        CHECK_EQ(claim_fault(c.text).empty(), c.named);
    }
}

TEST(a_wait_for_a_phase_done_or_held_by_a_living_owner_ends_when_done) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    dir.put("report.split.begin", "elsewhere:7");
    // The done file appears during the first check and is found at the next look, so there is no
    // second check.
    observer.on_wait = [&] { dir.put("report.split.done", "elsewhere:7"); };
    claims.wait_done("split");
    CHECK_EQ(observer.waits, 1);
    CHECK_EQ(observer.lines.back(), "file file exists: %s " + dir.path + "/report.split.done");
    observer.lines.clear();
    claims.wait_done("split");
    // For a phase already done a single line is told: the holder is not named and no waiting is
    // announced.
    CHECK_EQ(observer.lines.size(), 1u);
}

TEST(a_finished_run_is_cleared_once_and_its_split_claim_last) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    CHECK(!claims.run_finished());
    for (const char *name : {"report.split.begin", "report.split.done", "report.cmd.1.begin", "report.cmd.1.done",
                             "report.concat.begin", "report.concat.done", "split.1.in", "split.1.out", "config.json",
                             "tmp.buffer", "keep.txt"})
        dir.put(name, "x");
    CHECK(claims.run_finished());
    CHECK(claims.clear_finished_run());
    // Clearing removes the files of the run by name and leaves others in the directory alone, so
    // keep.txt survives.
    CHECK(dir.names() == std::set<std::string>{"keep.txt"});
    CHECK(!claims.run_finished());
    // A second clearing finds no finished run and returns false, which tells a caller that it was
    // not the one to clear it.
    CHECK(!claims.clear_finished_run());
}

namespace {

// An input file is identified by size and modification time, with no digest.
RunIdentity file_run(std::int64_t size, std::int64_t mtime_ns) {
    RunIdentity run{"cat", "/d/in", "/d/out", size, mtime_ns, ""};
    return run;
}

// A stream has neither size nor modification time, so both stay unset and the digest stands in for
// them.
RunIdentity stream_run(const std::string &digest) {
    RunIdentity run{"cat", "/dev/stdin", "/d/out", std::nullopt, std::nullopt, digest};
    return run;
}

}  // namespace

TEST(a_run_is_matched_by_its_input) {
    RunIdentity file = file_run(6, 1000);
    CHECK(match_run(file, file) == RunMatch::same_input);
    CHECK(match_run(file, file_run(7, 1000)) == RunMatch::other_input);
    CHECK(match_run(file, file_run(6, 1001)) == RunMatch::other_input);
    RunIdentity other_command = file_run(7, 1000);
    other_command.command = "tac";
    // The size differs here as well, but a different command outranks a changed input.
    CHECK(match_run(file, other_command) == RunMatch::other_run);
    CHECK(match_run(stream_run("sha256:aa"), file) == RunMatch::other_run);
    // A stream is known by its bytes alone.
    RunIdentity stream = stream_run("sha256:aa");
    CHECK(match_run(stream, stream) == RunMatch::same_input);
    CHECK(match_run(stream, stream_run("sha256:bb")) == RunMatch::other_input);
    // An identity with nothing filled in counts as another input, not as another run, although its
    // command and paths differ too.
    CHECK(match_run(RunIdentity{}, stream) == RunMatch::other_input);
    CHECK_EQ(describe_input(stream), "sha256:aa");
    // The nanosecond count splits into 1765778957 seconds and 123456789 nanoseconds, and all nine
    // digits are shown, so two times within one second can be told apart.
    CHECK_EQ(describe_input(file_run(6, 1765778957123456789)), "6 bytes, modified 2025-12-15 06:09:17.123456789 UTC");
    CHECK_EQ(describe_input(RunIdentity{}), "unknown");
}

TEST(a_changed_input_replaces_a_finished_run_and_stops_at_an_unfinished_one) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    RunIdentity then = file_run(4, 1000000000), now = file_run(6, 2000000000);
    // Stands in for reading the identity that the run in the directory recorded; it returns the
    // old input throughout.
    auto found = [&] { return then; };
    // A split that is done does not finish the run: until the concatenation is done too, the run
    // counts as unfinished.
    dir.put("report.split.begin", "elsewhere:7");
    dir.put("report.split.done", "elsewhere:7");
    dir.put("split.1.in", "a\nb\n");
    // The same input joins the run, still going or finished.
    CHECK(meet_run(claims, then, found, observer) == Meeting::joined);
    CHECK_EQ(error_of([&] { meet_run(claims, now, found, observer); }),
             "the input /d/in has changed since the unfinished run in " + dir.path +
                 " began (then: 4 bytes, modified 1970-01-01 00:00:01.000000000 UTC; now: 6 bytes, modified "
                 "1970-01-01 00:00:02.000000000 UTC); to start afresh remove the working directory (rm -r '" +
                 dir.path + "'), or pass -t with another working directory");
    // The refusal leaves the pieces of the unfinished run where they are, so whoever works on it
    // can go on.
    CHECK(path_exists(dir.path + "/split.1.in"));
    dir.put("report.concat.begin", "elsewhere:7");
    dir.put("report.concat.done", "elsewhere:7");
    CHECK(meet_run(claims, then, found, observer) == Meeting::joined_finished);
    // The finished run is cleared and the split phase claimed in the same call, so the caller goes
    // on as the first claimant.
    CHECK(meet_run(claims, now, found, observer) == Meeting::claimed);
    CHECK_EQ(observer.lines.back(), "info Reporting into file: " + dir.path + "/report.split.begin");
    std::string replacing = "info Replacing the finished run in " + dir.path +
                            " (its input: 4 bytes, modified 1970-01-01 00:00:01.000000000 UTC; this one: 6 bytes, "
                            "modified 1970-01-01 00:00:02.000000000 UTC)";
    CHECK(std::find(observer.lines.begin(), observer.lines.end(), replacing) != observer.lines.end());
    // Of the listed files only the new begin file is left; the old split piece and the done files
    // are gone.
    CHECK(dir.names() == std::set<std::string>{"report.split.begin"});
    // The begin file now carries this process's ID in place of the earlier claimant's.
    CHECK_EQ(read_whole(dir.path + "/report.split.begin"), worker_id());
}
