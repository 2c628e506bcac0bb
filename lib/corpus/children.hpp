// Shell children of the fanout command: each runs in a process group of its
// own (so a signal reaches the whole pipeline, not only the shell), with the
// default handling of SIGPIPE and no descriptors beyond 0, 1 and 2.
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

// Starts `/bin/sh -c command_line` in a new process group.
Child spawn_shell(const std::string &command_line);

// Reaps `child` when it has ended, without blocking.
bool reap_if_ended(Child &child);

// Waits until one of `children` (not yet reaped) may have ended, at most
// `seconds` (without bound when negative). Returns early, with false, when
// a signal arrived meanwhile.
bool wait_any(std::vector<Child *> &children, double seconds);

// Sends `signal` to the child's process group.
void signal_group(const Child &child, int signal);

// Sends `signal` to what is left of the group of a child that was running
// when it was last signalled, also once the child itself is reaped: a
// member that outlived the shell still holds the group (and its ID, which
// no new process takes while it does).
void signal_group_left(const Child &child, int signal);

// Blocks until the child ends and reaps it.
void reap(Child &child);

void release(Child &child);

// "exit N" or "signal N" of an ended child; empty for a success.
std::string failure_of(const Child &child);

// Sleeps `seconds`; false when a signal cut the sleep short.
bool sleep_for(double seconds);

// Whether the process `pid` of this host still runs.
bool process_alive(pid_t pid);

}  // namespace korvo::corpus
