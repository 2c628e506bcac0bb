// Children of the fanout command: each piece's pipeline runs in a process
// group of its own (so a signal reaches all of it, the command's own
// children too), with the default handling of SIGPIPE and no descriptors
// beyond 0, 1 and 2.
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace korvo::corpus {

struct Child {
    pid_t pid = -1;
    int pidfd = -1;   // -1 where the kernel has no process descriptors
    bool ended = false;
    int status = 0;   // the wait status once ended
};

// A piece's pipeline, `cat -- in | { command\n} > out`, whose processes
// this process starts itself, so that it learns how each of them ended (a
// shell tells only how its last one did): `cat` feeding the piece's input
// to the shell that runs the rest. Both share a process group of their own,
// which the shell leads.
struct Pipeline {
    Child shell;
    Child feeder;
    // This process's copy of the pipe's reading end, held until the shell is
    // reaped: while it is held the feeder cannot meet a pipe that nobody
    // reads, so a SIGPIPE that ends it then was sent to it.
    int input = -1;
    // The feeder was reaped once the copy above was let go.
    bool unread = false;
};

// Starts `cat -- in` writing into a pipe that `/bin/sh -c stage` reads as
// its standard input; the shell's standard output is `out`.
Pipeline spawn_pipeline(const std::string &in, const std::string &stage, int out);

// Reaps the processes of the pipeline that have ended, without blocking;
// true once all have. The pipe's reading end is let go once the shell is
// reaped.
bool reap_if_ended(Pipeline &pipeline);

// Adds the pipeline's processes not yet reaped to `children`.
void add_running(Pipeline &pipeline, std::vector<Child *> &children);

// Waits until one of `children` (not yet reaped) may have ended, at most
// `seconds` (without bound when negative). Returns early, with false, when
// a signal arrived meanwhile.
bool wait_any(std::vector<Child *> &children, double seconds);

// Sends `signal` to the pipeline's process group while any of its
// processes runs.
void signal_group(const Pipeline &pipeline, int signal);

// Sends `signal` to what is left of the group of a pipeline that was
// running when it was last signalled, also once its processes are reaped:
// a member that outlived them still holds the group (and its ID, which no
// new process takes while it does).
void signal_group_left(const Pipeline &pipeline, int signal);

// Blocks until the pipeline's processes end and reaps them.
void reap(Pipeline &pipeline);

void release(Pipeline &pipeline);

// "exit N" or "signal N" of an ended child; empty for a success.
std::string failure_of(const Child &child);

// How the feeder of an ended pipeline failed, when it cut the command's
// input short; empty when it fed the input whole. A feeder ended by SIGPIPE
// once nothing read the pipe (the shell reaped) cut nothing short: the
// command stopped reading, and its own status tells whether it meant to.
std::string feeder_failure(const Pipeline &pipeline);

// Sleeps `seconds`; false when a signal cut the sleep short.
bool sleep_for(double seconds);

}  // namespace korvo::corpus
