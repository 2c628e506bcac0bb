#include "io/processes.hpp"

#include "io/descriptor.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>

namespace korvo::io {

std::string node_name() {
    struct utsname name;
    if (::uname(&name) != 0)
        throw std::system_error(errno, std::generic_category(), "uname");
    return name.nodename;
}

namespace {

// How much later than its file's modification time a process may seem to
// have started: file times may be cut to whole seconds (or two) or set by a
// file server's clock, and a start time is counted in clock ticks.
constexpr double FILE_TIME_SLACK = 5.0;

double seconds_of(const timespec &t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9; }

// When the process whose /proc stat fields after its name are `fields`
// started, in seconds of the real-time clock; none when they do not tell.
std::optional<double> start_time(std::istringstream &fields) {
    // The start time is the 22nd field, the 20th after the name; the state
    // has been read.
    std::string skipped;
    for (int i = 0; i < 18; ++i)
        fields >> skipped;
    unsigned long long ticks = 0;
    timespec real, boot;
    long hertz = ::sysconf(_SC_CLK_TCK);
    if (!(fields >> ticks) || hertz <= 0 || ::clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
        return std::nullopt;
    // Ticks since boot, on the clock that counts time asleep too.
    return seconds_of(real) - seconds_of(boot) + static_cast<double>(ticks) / static_cast<double>(hertz);
}

}  // namespace

bool ended_since(pid_t pid, const std::string &made) {
    if (pid == ::getpid())
        return false;
    std::string status;
    try {
        status = read_whole("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::system_error &) {
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    std::istringstream fields(status.substr(status.rfind(')') + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X")
        return true;
    struct stat st;
    std::optional<double> started = start_time(fields);
    return started && ::stat(made.c_str(), &st) == 0 && *started > seconds_of(st.st_mtim) + FILE_TIME_SLACK;
}

}  // namespace korvo::io
