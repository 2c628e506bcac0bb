/*
 * Starts a shell and the `cat` that feeds it, follows both through wait statuses and process
 * descriptors, and words their endings. spawn_pipeline starts the shell first because the feeder
 * joins the group the shell leads. A caller then gathers running children with add_running, blocks
 * in wait_any, collects with reap_if_ended or reap, and closes what is left with release. The
 * order in which the pipe's reading end is closed and the feeder is reaped matters throughout,
 * since feeder_failure judges a SIGPIPE by it.
 */
#include "corpus/children.hpp"

#include "io/descriptor.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <initializer_list>
#include <vector>

extern char **environ;

namespace korvo::corpus {

namespace {

[[noreturn]] void fail(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

// A process descriptor turns readable when its process ends, which is what wait_any polls for. Any
// failure gives -1, and wait_any then falls back to short polls.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    return -1;
}

int milliseconds(double seconds) {
    // Written as a negation so that NaN gives 0 too.
    if (!(seconds > 0))
        return 0;
    // Rounding up keeps a short rest from becoming a busy loop: 0.0004 s is 1 ms, not 0.
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

// The attributes both processes of a pipeline start with: the signals the
// command may meet at their default, none blocked, in the process group
// `group` (0: a new one, which the process leads).
class SpawnAttributes {
public:
    explicit SpawnAttributes(pid_t group) {
        posix_spawnattr_init(&attr_);
        sigset_t defaults, empty;
        sigemptyset(&defaults);
        // An ignored signal stays ignored across exec, so one that this process ignores must be
        // reset here. With SIGPIPE ignored, `cat` would get a write error instead of the signal
        // that feeder_failure looks for.
        for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGXFSZ})
            sigaddset(&defaults, s);
        sigemptyset(&empty);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setsigmask(&attr_, &empty);
        posix_spawnattr_setpgroup(&attr_, group);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t *get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// A descriptor of this process that a child gets as its descriptor `target`.
struct Handed {
    int fd, target;
};

// Starts `argv` (found on PATH when `search`) with the descriptors
// `handed` and nothing open beyond 0, 1 and 2.
Child spawn_on(const char *const argv[], bool search, pid_t group, std::initializer_list<Handed> handed) {
    // A descriptor below 3 (where this process's own 0, 1 or 2 were closed)
    // is handed from a copy above them, so that no dup2 before its own
    // overwrites it.
    std::vector<Handed> from(handed);
    std::vector<io::Descriptor> copies;
    for (Handed &h : from) {
        if (h.fd >= 3)
            continue;
        // Were the pipe's end 1 and `out` 0, dup2(1, 0) would destroy `out` before dup2(0, 1)
        // could copy it.
        copies.emplace_back(::fcntl(h.fd, F_DUPFD_CLOEXEC, 3));
        if (copies.back().get() < 0)
            fail(errno, "fcntl");
        h.fd = copies.back().get();
    }
    SpawnAttributes attr(group);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const Handed &h : from)
        posix_spawn_file_actions_adddup2(&actions, h.fd, h.target);
    // Must follow the dup2 actions, whose sources lie at 3 or above and would otherwise be closed
    // already.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    Child child;
    auto spawn = search ? posix_spawnp : posix_spawn;
    int error = spawn(&child.pid, argv[0], &actions, attr.get(), const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The spawn functions return the error number instead of setting errno.
    if (error)
        fail(error, argv[0]);
    child.pidfd = open_pidfd(child.pid);
    return child;
}

void close_both(int ends[2]) {
    ::close(ends[0]);
    ::close(ends[1]);
}

}  // namespace

Pipeline spawn_pipeline(const std::string &in, const std::string &stage, int out) {
    int ends[2];
    // Close-on-exec keeps the ends out of other programs started meanwhile; a stray writing end
    // would keep the shell from meeting end of file.
    if (::pipe2(ends, O_CLOEXEC) != 0)
        fail(errno, "pipe");
    Pipeline pipeline;
    try {
        const char *shell[] = {"/bin/sh", "-c", stage.c_str(), nullptr};
        pipeline.shell = spawn_on(shell, false, 0, {{ends[0], 0}, {out, 1}});
    } catch (...) {
        close_both(ends);
        throw;
    }
    try {
        const char *feeder[] = {"cat", "--", in.c_str(), nullptr};
        // The shell's PID serves as the group ID. The shell is not reaped before this point, so
        // the number is still its own even if it has already exited.
        pipeline.feeder = spawn_on(feeder, true, pipeline.shell.pid, {{ends[1], 1}});
    } catch (...) {
        // The shell must not take the pipe's end for the piece's end.
        signal_group(pipeline, SIGKILL);
        // `pipeline.input` is still -1 here, so the release below does not close the reading end a
        // second time.
        close_both(ends);
        reap(pipeline);
        release(pipeline);
        throw;
    }
    ::close(ends[1]);
    // With the writing end closed above, the feeder's exit gives the shell its end of file. The
    // reading end now belongs to the pipeline.
    pipeline.input = ends[0];
    return pipeline;
}

namespace {

bool reap_if_ended(Child &child) {
    // A reaped PID must not be waited for again: the call would fail, or meet a new child with the
    // same number.
    if (child.ended)
        return true;
    int status = 0;
    pid_t got;
    do
        got = ::waitpid(child.pid, &status, WNOHANG);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        fail(errno, "waitpid");
    if (got == 0)
        return false;
    child.ended = true;
    child.status = status;
    return true;
}

void reap(Child &child) {
    while (!child.ended) {
        int status = 0;
        pid_t got = ::waitpid(child.pid, &status, 0);
        if (got == child.pid) {
            child.ended = true;
            child.status = status;
        } else if (got < 0 && errno != EINTR) {
            fail(errno, "waitpid");
        }
    }
}

void release(Child &child) {
    if (child.pidfd >= 0)
        ::close(child.pidfd);
    child.pidfd = -1;
}

// A process not started (the feeder of a pipeline whose start failed)
// counts as reaped.
bool started(const Child &child) { return child.pid > 0; }

void let_go_of_input(Pipeline &pipeline) {
    if (pipeline.input >= 0)
        ::close(pipeline.input);
    pipeline.input = -1;
}

// Reaps the feeder once it has ended (`wait`: waiting for it); true when it
// is reaped.
bool reap_feeder(Pipeline &pipeline, bool wait) {
    Child &feeder = pipeline.feeder;
    if (!started(feeder) || feeder.ended)
        return true;
    if (wait)
        reap(feeder);
    else if (!reap_if_ended(feeder))
        return false;
    // Holds only if the reading end was closed before this reaping, so callers must keep the two
    // steps in order.
    pipeline.unread = pipeline.input < 0;
    return true;
}

}  // namespace

bool reap_if_ended(Pipeline &pipeline) {
    // The feeder is looked at before the input is let go: one found ended in this pass died while
    // a reader still existed, so its SIGPIPE counts as sent to it. One still blocked on a full
    // pipe gets SIGPIPE after the close and is reaped by a later call.
    bool shell = reap_if_ended(pipeline.shell);
    bool feeder = reap_feeder(pipeline, false);
    if (shell)
        let_go_of_input(pipeline);
    return shell && feeder;
}

void add_running(Pipeline &pipeline, std::vector<Child *> &children) {
    for (Child *child : {&pipeline.shell, &pipeline.feeder})
        if (started(*child) && !child->ended)
            children.push_back(child);
}

bool wait_any(std::vector<Child *> &children, double seconds) {
    std::vector<pollfd> fds;
    bool all_have_fds = true;
    for (Child *child : children) {
        if (child->pidfd >= 0)
            fds.push_back({child->pidfd, POLLIN, 0});
        else
            all_have_fds = false;
    }
    // Without process descriptors, look again every 10 ms.
    int timeout = seconds < 0 ? -1 : milliseconds(seconds);
    // One child without a descriptor is enough to shorten the wait: 5 s becomes 10 ms, while 4 ms
    // stays.
    if (!all_have_fds && (timeout < 0 || timeout > 10))
        timeout = 10;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
        if (errno == EINTR)
            return false;
        fail(errno, "poll");
    }
    // Also reached on a timeout, so true does not mean that a child ended; reap_if_ended tells.
    return true;
}

void signal_group(const Pipeline &pipeline, int signal) {
    // An unreaped process, even a zombie, keeps the group ID from being reused. Once both are
    // reaped, the number may name strangers.
    if (!pipeline.shell.ended || (started(pipeline.feeder) && !pipeline.feeder.ended))
        ::kill(-pipeline.shell.pid, signal);
}

void signal_group_left(const Pipeline &pipeline, int signal) { ::kill(-pipeline.shell.pid, signal); }

void reap(Pipeline &pipeline) {
    reap(pipeline.shell);
    reap_feeder(pipeline, false);
    // Must come before the blocking wait: a feeder stuck writing to a full pipe would otherwise
    // wait for a reader while this process waits for the feeder.
    let_go_of_input(pipeline);
    reap_feeder(pipeline, true);
}

void release(Pipeline &pipeline) {
    release(pipeline.shell);
    release(pipeline.feeder);
    let_go_of_input(pipeline);
}

std::string failure_of(const Child &child) {
    if (WIFEXITED(child.status))
        return WEXITSTATUS(child.status) == 0 ? std::string() : "exit " + std::to_string(WEXITSTATUS(child.status));
    if (WIFSIGNALED(child.status))
        return "signal " + std::to_string(WTERMSIG(child.status));
    return "status " + std::to_string(child.status);
}

std::string feeder_failure(const Pipeline &pipeline) {
    const Child &feeder = pipeline.feeder;
    // A command such as `head -1` ends before its input does, and the SIGPIPE this gives `cat` is
    // then no failure.
    bool stopped_reading = WIFSIGNALED(feeder.status) && WTERMSIG(feeder.status) == SIGPIPE && pipeline.unread;
    return started(feeder) && !stopped_reading ? failure_of(feeder) : std::string();
}

bool sleep_for(double seconds) {
    if (!(seconds > 0))
        return true;
    timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    // 1.25 s splits into 1 s and 250000000 ns.
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    return ::nanosleep(&left, &left) == 0;
}

}  // namespace korvo::corpus
