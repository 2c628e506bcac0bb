// The pieces phase of fanout: the command run on each piece this invocation
// claims, in a pool of shell children no larger than the cap; each piece
// that ends well may join the output at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "corpus/children.hpp"
#include "corpus/claims.hpp"
#include "corpus/input_split.hpp"
#include "corpus/ordered_join.hpp"

namespace korvo::corpus {

// A piece's pipeline and the phase ("cmd.<NN>") it runs.
struct RunningPiece {
    Pipeline pipeline;
    std::string phase;
};

struct PoolProgress {
    long processed = 0;
    long pieces = 0;
};

// What the pool asks of its host, which keeps the run's configuration:
// piece_finished() counts one more piece processed.
struct PoolObserver : PhaseObserver {
    // The most children that may run at once, asked before every wait.
    virtual long cap() = 0;
    // The counts of the progress line.
    virtual PoolProgress progress() = 0;
    // A line of the command's log at "error".
    virtual void error(const std::string &text) = 0;
};

// The running children, in the order they started.
class PiecePool {
public:
    // `join`, when given, is handed each piece that ends well.
    PiecePool(Claims &claims, PoolObserver &observer, OrderedJoin *join = nullptr);
    PiecePool(const PiecePool &) = delete;
    PiecePool &operator=(const PiecePool &) = delete;
    ~PiecePool();

    // Makes the piece's output file (never through a symlink) and starts
    // the command on the piece's input; the piece's claim is withdrawn when
    // that fails.
    void start(const std::string &phase, const std::string &command, const std::string &in, const std::string &out);
    // Takes a child started elsewhere into the pool.
    void adopt(RunningPiece piece);
    // Waits until fewer than `cap` pieces run (1: until none does),
    // reaping those whose every process ended, oldest first: each counts
    // as processed, a failure of any of its processes is recorded before
    // the done mark. A pass that reaps nothing
    // sleeps until a child ends or a signal comes, and only when the pool
    // is full. Then logs the progress line. An empty pool returns at once.
    void wait_available(long cap);
    // Stops the children (their whole groups): SIGTERM, a short grace, then
    // SIGKILL; reaps them, marks none done and withdraws their claims, so
    // that running the command again completes the run.
    void stop();
    // Hands the children still running back to the caller, who then owns
    // their descriptors.
    std::vector<RunningPiece> release();
    std::size_t size() const { return running_.size(); }

private:
    void piece_ended(const RunningPiece &piece);

    Claims &claims_;
    PoolObserver &observer_;
    OrderedJoin *join_;
    std::vector<RunningPiece> running_;
};

struct PoolOptions {
    std::string prefix;   // the pieces' path prefix
    std::string command;  // the shell command run on each piece
    std::uint64_t pieces = 0;
};

// Runs the pieces this invocation claims, in order, each claimed once the
// pool has room, and waits for all of its children; pieces held elsewhere
// are skipped (counted when finished). Any error stops the children.
void run_pieces(const PoolOptions &options, Claims &claims, PoolObserver &observer, OrderedJoin *join = nullptr);

}  // namespace korvo::corpus
