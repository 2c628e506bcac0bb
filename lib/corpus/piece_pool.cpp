#include "corpus/piece_pool.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <utility>

namespace korvo::corpus {

namespace {

// The index (from 0) of the piece of phase "cmd.<NN>".
std::size_t piece_index(const std::string &phase) { return std::stoull(phase.substr(4)) - 1; }

}  // namespace

PiecePool::PiecePool(Claims &claims, PoolObserver &observer, OrderedJoin *join)
    : claims_(claims), observer_(observer), join_(join) {}

PiecePool::~PiecePool() {
    for (RunningPiece &piece : running_)
        corpus::release(piece.pipeline);
}

void PiecePool::start(const std::string &phase, const std::string &command, const std::string &in,
                      const std::string &out) {
    try {
        // Made here, never through a symlink, and handed to the shell open:
        // a shell's `>` would empty the file again, and ext4 writes a file
        // emptied so out to the disk as it is closed, which would hold each
        // piece's end until the disk has taken its whole output.
        io::Descriptor output = io::create_nofollow(out);
        running_.push_back({spawn_pipeline(in, piece_command_group(command), output.get()), phase});
    } catch (...) {
        claims_.withdraw(phase);
        throw;
    }
}

void PiecePool::adopt(RunningPiece piece) { running_.push_back(std::move(piece)); }

std::vector<RunningPiece> PiecePool::release() { return std::exchange(running_, {}); }

// Records the end of a piece's pipeline: a failure first, then the done
// file; a piece that succeeded may join the output at once. An input cut
// short is told before the command's status, which it may explain.
void PiecePool::piece_ended(const RunningPiece &piece) {
    observer_.piece_finished();
    std::string cut = feeder_failure(piece.pipeline);
    std::string failure = cut.empty() ? failure_of(piece.pipeline.shell) : "cat " + cut;
    if (!failure.empty()) {
        observer_.error(cut.empty() ? "The command of piece " + piece.phase + " failed: " + failure
                                    : "The input of piece " + piece.phase + " was cut short: " + failure);
        create_exclusive(claims_.failed_path(piece.phase), worker_id() + " " + failure);
    }
    claims_.mark_done(piece.phase);
    if (join_ && failure.empty())
        join_->ready(piece_index(piece.phase));
}

void PiecePool::wait_available(long cap) {
    if (running_.empty())
        return;
    for (;;) {
        bool reaped = false;
        for (auto piece = running_.begin(); piece != running_.end(); ++piece) {
            if (reap_if_ended(piece->pipeline)) {
                piece_ended(*piece);
                corpus::release(piece->pipeline);
                running_.erase(piece);
                reaped = true;
                break;
            }
        }
        if (!reaped && static_cast<long>(running_.size()) >= cap) {
            std::vector<Child *> children;
            for (RunningPiece &piece : running_)
                add_running(piece.pipeline, children);
            wait_any(children, -1);
            observer_.check();
        }
        if (static_cast<long>(running_.size()) < cap)
            break;
    }
    PoolProgress counts = observer_.progress();
    char share[64];
    std::snprintf(share, sizeof share, "%2.2f",
                  static_cast<double>(counts.processed) / static_cast<double>(counts.pieces) * 100);
    observer_.info("Processed files: " + std::to_string(counts.processed) + " / " + std::to_string(counts.pieces) +
                   " (" + share + "%), Active processes: " + std::to_string(running_.size()) + " / " +
                   std::to_string(cap));
}

void PiecePool::stop() {
    for (RunningPiece &piece : running_)
        signal_group(piece.pipeline, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (RunningPiece &piece : running_)
        while (!reap_if_ended(piece.pipeline) && std::chrono::steady_clock::now() < deadline)
            sleep_for(0.01);
    for (RunningPiece &piece : running_) {
        signal_group_left(piece.pipeline, SIGKILL);
        reap(piece.pipeline);
    }
    for (RunningPiece &piece : running_)
        claims_.withdraw(piece.phase);
    for (RunningPiece &piece : running_)
        corpus::release(piece.pipeline);
    running_.clear();
}

void run_pieces(const PoolOptions &options, Claims &claims, PoolObserver &observer, OrderedJoin *join) {
    PiecePool pool(claims, observer, join);
    try {
        for (std::uint64_t n = 1; n <= options.pieces; ++n) {
            std::string number = piece_number(n, options.pieces), phase = "cmd." + number;
            std::string in = options.prefix + "." + number + ".in", out = options.prefix + "." + number + ".out";
            pool.wait_available(observer.cap());
            if (!claims.claim(phase)) {
                observer.info("Skipping processing: " + in);
                if (claims.state(phase) == "finished") {
                    observer.piece_finished();
                    if (join && !path_exists(claims.failed_path(phase)))
                        join->ready(n - 1);
                }
                continue;
            }
            pool.start(phase, options.command, in, out);
            observer.info("Executing: " + piece_command_line(options.command, in, out));
        }
        pool.wait_available(1);
    } catch (...) {
        pool.stop();
        throw;
    }
}

}  // namespace korvo::corpus
