#include "corpus/children.hpp"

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

extern char **environ;

namespace korvo::corpus {

namespace {

[[noreturn]] void fail(int error, const char *what) {
    throw std::system_error(error, std::generic_category(), what);
}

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
    if (!(seconds > 0))
        return 0;
    double ms = std::ceil(seconds * 1000.0);
    return ms > 2147483647.0 ? 2147483647 : static_cast<int>(ms);
}

}  // namespace

Child spawn_shell(const std::string &command_line) {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGXFSZ})
        sigaddset(&defaults, s);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char *argv[] = {"sh", "-c", command_line.c_str(), nullptr};
    Child child;
    int error = posix_spawn(&child.pid, "/bin/sh", &actions, &attr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error)
        fail(error, "/bin/sh");
    child.pidfd = open_pidfd(child.pid);
    return child;
}

bool reap_if_ended(Child &child) {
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
    if (!all_have_fds && (timeout < 0 || timeout > 10))
        timeout = 10;
    int n = ::poll(fds.data(), fds.size(), timeout);
    if (n < 0) {
        if (errno == EINTR)
            return false;
        fail(errno, "poll");
    }
    return true;
}

void signal_group(const Child &child, int signal) {
    if (!child.ended)
        ::kill(-child.pid, signal);
}

void signal_group_left(const Child &child, int signal) { ::kill(-child.pid, signal); }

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

std::string failure_of(const Child &child) {
    if (WIFEXITED(child.status))
        return WEXITSTATUS(child.status) == 0 ? std::string() : "exit " + std::to_string(WEXITSTATUS(child.status));
    if (WIFSIGNALED(child.status))
        return "signal " + std::to_string(WTERMSIG(child.status));
    return "status " + std::to_string(child.status);
}

bool sleep_for(double seconds) {
    if (!(seconds > 0))
        return true;
    timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    return ::nanosleep(&left, &left) == 0;
}

bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace korvo::corpus
