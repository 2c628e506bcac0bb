// The pieces: the command run on each piece this invocation claims, in a
// pool of shell children no larger than the thread cap; each piece that
// ends well may join the output at once.
#include "fanout/module.hpp"

#include "corpus/children.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

namespace korvo::fanout {

namespace {

struct PieceProcess {
    corpus::Child child;

    explicit PieceProcess(corpus::Child started) : child(started) {}
    PieceProcess(PieceProcess &&other) noexcept : child(other.child) { other.child.pidfd = -1; }
    PieceProcess(const PieceProcess &) = delete;
    ~PieceProcess() { corpus::release(child); }
};

// The index (from 0) of the piece of phase "cmd.<NN>".
std::size_t piece_index(const std::string &phase) { return std::stoull(phase.substr(4)) - 1; }

// Records the end of a piece's child: a failure first, then the done file;
// a piece that succeeded may join the output at once.
void piece_ended(nb::handle conf, const std::string &phase, const corpus::Child &child, corpus::OrderedJoin *join) {
    ConfClaims claims(conf);
    add_processed(conf);
    std::string failure = corpus::failure_of(child);
    if (!failure.empty()) {
        log("error", "The command of piece " + phase + " failed: " + failure);
        corpus::create_exclusive(claims->failed_path(phase), corpus::worker_id() + " " + failure);
    }
    claims->mark_done(phase);
    if (join && failure.empty())
        join->ready(piece_index(phase));
}

void wait_for_worker(nb::handle conf, nb::handle workers, bool flush, corpus::OrderedJoin *join) {
    long cap = cap_of(conf, flush);
    if (nb::len(workers) == 0)
        return;
    for (;;) {
        bool reaped = false;
        Py_ssize_t count = static_cast<Py_ssize_t>(nb::len(workers));
        for (Py_ssize_t i = 0; i < count; ++i) {
            nb::object pair = workers[i];
            PieceProcess &process = nb::cast<PieceProcess &>(pair[0]);
            if (corpus::reap_if_ended(process.child)) {
                piece_ended(conf, text_of(pair[1]), process.child, join);
                workers.attr("pop")(i);
                reaped = true;
                break;
            }
        }
        if (!reaped && static_cast<long>(nb::len(workers)) >= cap) {
            // The pool is full: sleeps until a child ends (or a signal
            // comes). Below the cap nothing is slept.
            std::vector<corpus::Child *> running;
            for (nb::handle pair : workers)
                running.push_back(&nb::cast<PieceProcess &>(pair[0]).child);
            {
                nb::gil_scoped_release unlocked;
                corpus::wait_any(running, -1);
            }
            host::check_signals();
        }
        if (static_cast<long>(nb::len(workers)) < cap)
            break;
    }
    long processed = nb::cast<long>(entry(conf, "processed"));
    long pieces = nb::cast<long>(entry(conf, "numChunks"));
    char share[64];
    std::snprintf(share, sizeof share, "%2.2f", static_cast<double>(processed) / static_cast<double>(pieces) * 100);
    log("info", "Processed files: " + std::to_string(processed) + " / " + std::to_string(pieces) + " (" + share +
                    "%), Active processes: " + std::to_string(nb::len(workers)) + " / " + std::to_string(cap));
}

// Stops this invocation's children (their whole groups): SIGTERM, a short
// grace, then SIGKILL; reaps them, marks none done and withdraws their
// claims, so that running the command again completes the run.
void stop_children(nb::handle conf, nb::handle workers) {
    std::vector<std::pair<PieceProcess *, std::string>> pool;
    for (nb::handle pair : workers)
        pool.push_back({&nb::cast<PieceProcess &>(pair[0]), text_of(pair[1])});
    {
        nb::gil_scoped_release unlocked;
        for (auto &[process, phase] : pool)
            corpus::signal_group(process->child, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (auto &[process, phase] : pool)
            while (!corpus::reap_if_ended(process->child) && std::chrono::steady_clock::now() < deadline)
                corpus::sleep_for(0.01);
        for (auto &[process, phase] : pool) {
            corpus::signal_group_left(process->child, SIGKILL);
            corpus::reap(process->child);
        }
    }
    ConfClaims claims(conf);
    for (auto &[process, phase] : pool)
        claims->withdraw(phase);
    workers.attr("clear")();
}

pid_t piece_pid(const PieceProcess &process) { return process.child.pid; }

}  // namespace

void add_processed(nb::handle conf) {
    set_entry(conf, "processed", nb::int_(nb::cast<long>(entry(conf, "processed")) + 1));
}

// Runs the pieces this invocation claims; with `join`, each piece that
// ends well is handed to it.
void run_pieces(nb::handle conf, corpus::OrderedJoin *join) {
    ConfClaims claims(conf);
    std::string prefix = split_prefix(conf);
    std::uint64_t pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
    set_entry(conf, "digits", nb::int_(std::to_string(pieces).size()));
    set_entry(conf, "processed", nb::int_(0));
    std::string command = text_of(entry(conf, "command"));
    nb::list workers;
    try {
        for (std::uint64_t n = 1; n <= pieces; ++n) {
            std::string number = piece_number(n, pieces), phase = "cmd." + number;
            std::string in = prefix + "." + number + ".in", out = prefix + "." + number + ".out";
            std::string line = corpus::piece_command_line(command, in, out);
            wait_for_worker(conf, workers, false, join);
            if (!claims.claim(phase)) {
                log("info", "Skipping processing: " + in);
                if (claims->state(phase) == "finished") {
                    add_processed(conf);
                    if (join && !corpus::path_exists(claims->failed_path(phase)))
                        join->ready(n - 1);
                }
                continue;
            }
            try {
                // Made here, never through a symlink; the shell then empties it.
                corpus::create_nofollow(out).close();
                nb::object process = nb::cast(PieceProcess(corpus::spawn_shell(line)));
                workers.append(nb::make_tuple(process, nb::str(phase.c_str())));
            } catch (...) {
                claims->withdraw(phase);
                throw;
            }
            log("info", "Executing: " + line);
        }
        wait_for_worker(conf, workers, true, join);
    } catch (...) {
        stop_children(conf, workers);
        throw;
    }
}

void wait_available_worker(nb::handle conf, nb::handle workers, bool flush) {
    wait_for_worker(conf, workers, flush, nullptr);
}

void register_pieces(nb::module_ &m) {
    nb::class_<PieceProcess>(m, "_PieceProcess", "A running shell child of one piece.")
        .def_prop_ro("pid", &piece_pid, "The process ID of the piece's shell.");
}

}  // namespace korvo::fanout
