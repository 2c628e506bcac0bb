#include "check.hpp"
#include "corpus/claims.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/piece_pool.hpp"
#include "temp_dir.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <pthread.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvo::corpus;
using namespace korvo::io;

namespace {

using Dir = korvo_test::TempDir;

// A host that keeps the counts itself; `on_check` runs at each interrupt
// check.
struct Host : PoolObserver {
    long cap_value = 1;
    long processed = 0, pieces = 0;
    std::vector<std::string> lines, errors;
    std::function<void()> on_check;

    void check() override {
        if (on_check)
            on_check();
    }
    void info(const std::string &text) override { lines.push_back(text); }
    void piece_finished() override { ++processed; }
    long cap() override { return cap_value; }
    PoolProgress progress() override { return {processed, pieces}; }
    void error(const std::string &text) override { errors.push_back(text); }
    std::size_t count(const std::string &start) const {
        std::size_t n = 0;
        for (const std::string &line : lines)
            n += line.starts_with(start);
        return n;
    }
};

// The pieces split.<n>.in of `dir` holding `contents`.
PoolOptions pieces_in(Dir &dir, const std::vector<std::string> &contents, const std::string &command) {
    PoolOptions options;
    options.prefix = dir.path + "/split";
    options.command = command;
    options.pieces = contents.size();
    for (std::size_t n = 1; n <= contents.size(); ++n)
        dir.put("split." + piece_number(n, contents.size()) + ".in", contents[n - 1]);
    return options;
}

struct Interrupted {};

}  // namespace

TEST(the_pool_runs_no_more_children_than_its_cap) {
    Dir dir;
    std::string log = dir.path + "/log";
    PoolOptions options = pieces_in(dir, {"1\n", "2\n", "3\n", "4\n"},
                                    "echo start >> '" + log + "'; cat; sleep 0.3; echo end >> '" + log + "'");
    Host host;
    host.cap_value = 2;
    host.pieces = 4;
    Claims claims(dir.path, host, 0.01);
    run_pieces(options, claims, host);
    std::istringstream events(read_whole(log));
    int running = 0, most = 0;
    for (std::string event; events >> event;)
        most = std::max(most, running += event == "start" ? 1 : -1);
    CHECK_EQ(most, 2);
    CHECK_EQ(host.lines.back(), "Processed files: 4 / 4 (100.00%), Active processes: 0 / 1");
    for (int n = 1; n <= 4; ++n) {
        CHECK_EQ(read_whole(dir.path + "/split." + std::to_string(n) + ".out"), std::to_string(n) + "\n");
        CHECK_EQ(claims.state("cmd." + std::to_string(n)), "finished");
    }
    CHECK_EQ(host.processed, 4);
    CHECK_EQ(host.count("Executing: "), 4u);
}

// The shell's standard output is the descriptor handed to it, not a file it
// opens itself; it ends at the pipeline's end, held by no other process.
TEST(a_pipeline_writes_to_the_descriptor_it_is_handed) {
    Dir dir;
    std::string in = dir.put("in", "a\nb\n");
    int ends[2];
    CHECK_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Pipeline pipeline = spawn_pipeline(in, piece_command_group("cat; echo done"), ends[1]);
    ::close(ends[1]);
    std::string got;
    char buffer[64];
    for (ssize_t n; (n = read_some(ends[0], buffer, sizeof buffer)) > 0;)
        got.append(buffer, static_cast<std::size_t>(n));
    ::close(ends[0]);
    reap(pipeline);
    CHECK_EQ(got, std::string("a\nb\ndone\n"));
    CHECK_EQ(failure_of(pipeline.shell), std::string());
    CHECK_EQ(feeder_failure(pipeline), std::string());
    release(pipeline);
}

// The descriptors the pool makes for a piece take the lowest numbers free:
// with this process's standard input and output closed, those of the
// pieces' children, which the pool hands to them.
TEST(pieces_run_whole_where_this_process_has_no_standard_input_or_output) {
    Dir dir;
    PoolOptions options = pieces_in(dir, {"one\n", "two\n"}, "cat; echo end");
    Host host;
    host.cap_value = 2;
    host.pieces = 2;
    Claims claims(dir.path, host, 0.01);
    int saved_in = ::dup(0), saved_out = ::dup(1);
    ::close(0);
    ::close(1);
    std::string error;
    try {
        run_pieces(options, claims, host);
    } catch (const std::exception &e) {
        error = e.what();
    }
    ::dup2(saved_in, 0);
    ::dup2(saved_out, 1);
    ::close(saved_in);
    ::close(saved_out);
    CHECK_EQ(error, std::string());
    CHECK(host.errors.empty());
    CHECK_EQ(read_whole(dir.path + "/split.1.out"), std::string("one\nend\n"));
    CHECK_EQ(read_whole(dir.path + "/split.2.out"), std::string("two\nend\n"));
}

TEST(a_failing_piece_is_recorded_before_its_done_mark_and_a_piece_held_elsewhere_is_skipped) {
    Dir dir;
    PoolOptions options = pieces_in(dir, {"1\n", "2\n", "bad\n"}, "read x; test \"$x\" != bad");
    dir.put("report.cmd.1.begin", "elsewhere:7");
    dir.put("report.cmd.1.done", "elsewhere:7");
    Host host;
    host.pieces = 3;
    Claims claims(dir.path, host, 0.01);
    run_pieces(options, claims, host);
    CHECK_EQ(host.count("Skipping processing: " + dir.path + "/split.1.in"), 1u);
    CHECK_EQ(host.count("Executing: "), 2u);
    CHECK_EQ(host.processed, 3);
    CHECK(host.errors == std::vector<std::string>{"The command of piece cmd.3 failed: exit 1"});
    CHECK_EQ(read_whole(claims.failed_path("cmd.3")), worker_id() + " exit 1");
    CHECK(!path_exists(claims.failed_path("cmd.2")));
    CHECK_EQ(claims.state("cmd.3"), "finished");
}

namespace {

// A shell snippet that sends `signal` to the `cat` of its own pipeline (the
// process group that the shell leads) once it is there.
std::string kill_feeder(const std::string &signal) {
    return "until for s in /proc/[0-9]*/stat; do read -r pid comm state ppid group rest < \"$s\" && "
           "[ \"$group\" = $$ ] && [ \"$comm\" = '(cat)' ] && kill -" +
           signal + " $pid && break; done 2>/dev/null; do sleep 0.01; done; ";
}

}  // namespace

TEST(a_piece_whose_input_was_cut_short_fails_though_its_command_ends_well) {
    // Beyond a pipe's room, so that the feeder is still writing when it is
    // stopped; "missing": the piece's input is gone before it starts.
    std::string piece(1 << 20, 'x');
    piece += "\n";
    struct Case {
        std::string signal, failure;
    };
    // A SIGPIPE sent to the feeder while the command still reads is no
    // closed pipe.
    for (const Case &c : {Case{"TERM", "cat signal 15"}, Case{"KILL", "cat signal 9"}, Case{"HUP", "cat signal 1"},
                          Case{"PIPE", "cat signal 13"}, Case{"missing", "cat exit 1"}}) {
        Dir dir;
        PoolOptions options = pieces_in(dir, {piece}, (c.signal == "missing" ? "" : kill_feeder(c.signal)) + "wc -c");
        if (c.signal == "missing")
            ::unlink((dir.path + "/split.1.in").c_str());
        Host host;
        host.pieces = 1;
        Claims claims(dir.path, host, 0.01);
        run_pieces(options, claims, host);
        CHECK(host.errors == std::vector<std::string>{"The input of piece cmd.1 was cut short: " + c.failure});
        CHECK_EQ(read_whole(claims.failed_path("cmd.1")), worker_id() + " " + c.failure);
        CHECK_EQ(claims.state("cmd.1"), "finished");
        CHECK(read_whole(dir.path + "/split.1.out") != std::to_string(piece.size()) + "\n");
        // The log shows the piece's pipeline as one command line.
        CHECK_EQ(host.count("Executing: cat -- '" + dir.path + "/split.1.in' | { "), 1u);
    }
}

TEST(a_command_that_stops_reading_ends_its_piece_well) {
    // The feeder meets a closed pipe (SIGPIPE): what the command did not
    // read it did not ask for.
    std::string piece;
    for (int i = 0; i < 200000; ++i)
        piece += std::to_string(i) + "\n";
    Dir dir;
    PoolOptions options = pieces_in(dir, {piece}, "head -n 2");
    Host host;
    host.pieces = 1;
    Claims claims(dir.path, host, 0.01);
    run_pieces(options, claims, host);
    CHECK(host.errors.empty());
    CHECK(!path_exists(claims.failed_path("cmd.1")));
    CHECK_EQ(read_whole(dir.path + "/split.1.out"), "0\n1\n");
}

TEST(an_interrupt_stops_the_children_and_withdraws_their_claims) {
    struct sigaction quiet = {}, previous;
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    ::sigaction(SIGUSR1, &quiet, &previous);
    Dir dir;
    PoolOptions options = pieces_in(dir, {"1\n", "2\n"}, "sleep 30");
    Host host;
    host.cap_value = 2;
    Claims claims(dir.path, host, 0.01);
    std::atomic<bool> interrupted{false}, over{false};
    host.on_check = [&] {
        if (interrupted)
            throw Interrupted{};
    };
    // Both children run before the signal comes, then it comes until the
    // pool's wait has answered it.
    pthread_t pool_thread = ::pthread_self();
    std::thread signaller([&] {
        while (!over) {
            if (path_exists(claims.begin_path("cmd.2")))
                interrupted = true;
            if (interrupted)
                ::pthread_kill(pool_thread, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    bool stopped = false;
    try {
        run_pieces(options, claims, host);
    } catch (const Interrupted &) {
        stopped = true;
    }
    over = true;
    signaller.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    CHECK(stopped);
    CHECK_EQ(host.count("Executing: "), 2u);
    for (const char *phase : {"cmd.1", "cmd.2"}) {
        CHECK_EQ(claims.state(phase), "none");
        CHECK(!path_exists(claims.failed_path(phase)));
    }
    CHECK_EQ(host.processed, 0);
}
