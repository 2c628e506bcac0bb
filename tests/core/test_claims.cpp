#include "check.hpp"
#include "corpus/claims.hpp"
#include "corpus/fan_files.hpp"
#include "temp_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;

namespace {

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
        ++waits;
        if (on_wait)
            on_wait();
    }
    void info(const std::string &text) override { lines.push_back("info " + text); }
    void warning(const std::string &text) override { lines.push_back("warning " + text); }
    void file_info(const char *format, const std::string &path) override {
        lines.push_back(std::string("file ") + format + " " + path);
    }
};

std::string this_host() {
    std::string id = worker_id();
    return id.substr(0, id.rfind(':'));
}

// The ID of a process of this host that has ended.
std::string dead_owner() {
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return this_host() + ":" + std::to_string(pid);
}

std::string error_of(const std::function<void()> &work) {
    try {
        work();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(the_first_claimant_holds_the_phase_at_once_and_the_second_is_refused) {
    Dir dir;
    Recorder first, second;
    Claims mine(dir.path, first), theirs(dir.path, second);
    CHECK(mine.claim("split"));
    CHECK_EQ(read_whole(mine.begin_path("split")), worker_id());
    // Exclusive creation settles the claim: nothing is waited for.
    CHECK_EQ(first.waits, 0);
    CHECK(first.lines == std::vector<std::string>{"info Reporting into file: " + dir.path + "/report.split.begin"});
    CHECK(!theirs.claim("split"));
    CHECK_EQ(second.lines.back(), "info Exists file or directory: " + dir.path + "/report.split.begin");
    CHECK_EQ(theirs.state("split"), "started");
    CHECK(mine.mark_done("split"));
    CHECK(!theirs.mark_done("split"));
    CHECK_EQ(theirs.state("split"), "finished");
}

TEST(a_begin_file_of_another_process_is_not_confirmed) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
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
    dir.put("report.split.begin", "elsewhere:7");
    auto start = std::chrono::steady_clock::now();
    observer.on_wait = [&] {
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(200))
            dir.put("report.split.done", "elsewhere:7");
    };
    claims.wait_done("split");
    // 0.2 s at one look per 10 ms at most.
    CHECK(observer.waits >= 2);
    CHECK(observer.waits <= 21);
}

TEST(only_this_process_withdraws_its_own_claim) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    dir.put("report.cmd.1.begin", "elsewhere:7");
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
    dir.put("report.cmd.1.begin", owner);
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.1"); }),
             "the phase cmd.1 in " + dir.path + " was claimed by " + owner + ", which no longer runs; " +
                 "to start afresh remove the working directory (rm -r '" + dir.path + "')");
    // A claim withdrawn meanwhile.
    CHECK_EQ(error_of([&] { claims.wait_done("cmd.2"); }),
             "the phase cmd.2 in " + dir.path + " is no longer claimed by anyone; run the command again");
    // A claim that names nobody: an empty one, or one cut short.
    for (const char *text : {"", "\n", "host:"}) {
        dir.put("report.cmd.3.begin", text);
        CHECK_EQ(error_of([&] { claims.wait_done("cmd.3"); }),
                 "the phase cmd.3 in " + dir.path + " has a claim that names no claimant (" + dir.path +
                     "/report.cmd.3.begin); to start afresh remove the working directory (rm -r '" + dir.path + "')");
    }
    // A failed concatenation.
    dir.put("report.concat.begin", "elsewhere:7");
    dir.put("report.concat.failed", "piece 1 failed");
    CHECK_EQ(error_of([&] { claims.wait_done("concat"); }),
             "the concatenation in " + dir.path + " failed: see " + dir.path + "/report.concat.failed");
    CHECK_EQ(observer.lines.front(), "file waiting for file: %s " + dir.path + "/report.cmd.1.done");
}

TEST(a_wait_for_a_phase_done_or_held_by_a_living_owner_ends_when_done) {
    Dir dir;
    Recorder observer;
    Claims claims(dir.path, observer);
    dir.put("report.split.begin", "elsewhere:7");
    observer.on_wait = [&] { dir.put("report.split.done", "elsewhere:7"); };
    claims.wait_done("split");
    CHECK_EQ(observer.waits, 1);
    CHECK_EQ(observer.lines.back(), "file file exists: %s " + dir.path + "/report.split.done");
    observer.lines.clear();
    claims.wait_done("split");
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
    CHECK(dir.names() == std::set<std::string>{"keep.txt"});
    CHECK(!claims.run_finished());
    CHECK(!claims.clear_finished_run());
}
