#include "corpus/claims.hpp"

#include "corpus/children.hpp"
#include "corpus/fan_files.hpp"
#include "text/utf8_escape.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvo::corpus {

bool path_exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string worker_id() {
    struct utsname name;
    if (::uname(&name) != 0)
        throw std::system_error(errno, std::generic_category(), "uname");
    return std::string(name.nodename) + ":" + std::to_string(::getpid());
}

void sleep_answering(double seconds, io::ProgressHook &interrupts) {
    using clock = std::chrono::steady_clock;
    // A year stands for any longer sleep, which the deadline could not hold.
    seconds = std::min(seconds, 3.2e7);
    auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (!(left > 0))
            return;
        bool whole = sleep_for(left);
        interrupts.check();
        if (whole)
            return;
    }
}

bool report_file(const std::string &path, const std::string &message, ClaimObserver &observer) {
    if (path_exists(path)) {
        observer.info("Exists file or directory: " + path);
        return false;
    }
    observer.info("Reporting into file: " + path);
    if (create_exclusive(path, message))
        return true;
    observer.info("Exists file or directory: " + path);
    return false;
}

bool check_file(const std::string &path, ClaimObserver &observer) {
    if (!path_exists(path))
        return false;
    observer.info("File already exists: " + path);
    return true;
}

Claims::Claims(std::string dir, ClaimObserver &observer, double poll_seconds, std::string claimant_image)
    : dir_(std::move(dir)),
      observer_(observer),
      poll_seconds_(std::max(poll_seconds, MIN_POLL_SECONDS)),
      claimant_image_(std::move(claimant_image)) {}

std::string Claims::state(const std::string &phase) {
    if (check_file(done_path(phase), observer_))
        return "finished";
    if (check_file(begin_path(phase), observer_))
        return "started";
    return "none";
}

std::string Claims::charge(const std::string &phase) const { return io::read_whole(begin_path(phase)); }

std::string Claims::claimant(const std::string &phase) const {
    std::string owner;
    try {
        owner = charge(phase);
    } catch (const std::system_error &e) {
        if (e.code() != std::errc::no_such_file_or_directory)
            throw;
        throw std::runtime_error(unnamed_claim(phase, "is missing"));
    }
    std::string fault = claim_fault(owner);
    if (!fault.empty())
        throw std::runtime_error(unnamed_claim(phase, fault));
    return owner;
}

bool Claims::confirm(const std::string &phase) {
    if (charge(phase) == worker_id())
        return true;
    observer_.warning("Failed to confirm the responsible process of the phase: \"" + phase + "\"");
    return false;
}

void Claims::withdraw(const std::string &phase) {
    std::string path = begin_path(phase);
    try {
        if (io::read_whole(path) == worker_id())
            ::unlink(path.c_str());
    } catch (const std::system_error &) {
    }
}

bool Claims::claim(const std::string &phase) { return report_file(begin_path(phase), worker_id(), observer_); }

bool Claims::mark_done(const std::string &phase) { return report_file(done_path(phase), worker_id(), observer_); }

std::string Claims::start_afresh() const {
    return "to start afresh remove the working directory (rm -r " + shell_quote(dir_) + ")";
}

std::string Claims::damaged(const std::string &path, const std::string &fault) const {
    return path + " " + fault + "; " + start_afresh();
}

std::string Claims::unnamed_claim(const std::string &phase, const std::string &fault) const {
    return "the phase " + phase + " in " + dir_ + " has a claim that names no claimant (" + begin_path(phase) + " " +
           fault + "); " + start_afresh();
}

std::string Claims::concat_failure() const {
    return "the concatenation in " + dir_ + " failed: see " + failed_path("concat");
}

std::string text_fault(const std::string &text) {
    if (text.find_first_not_of(" \t\n\r\v\f") == std::string::npos)
        return "is empty";
    std::size_t valid = text::utf8_valid_length(text);
    if (valid == text.size())
        return {};
    static constexpr char HEX[] = "0123456789abcdef";
    auto byte = static_cast<unsigned char>(text[valid]);
    return std::string("is not UTF-8 (byte 0x") + HEX[byte >> 4] + HEX[byte & 15] + " at offset " +
           std::to_string(valid) + ")";
}

namespace {

// The owner's process ID when the claim `owner` was made on this host (its
// node name before the last ':'); 0 otherwise.
pid_t owner_pid_here(const std::string &owner, const std::string &host) {
    auto colon = owner.rfind(':');
    if (colon == std::string::npos || owner.substr(0, colon) != host)
        return 0;
    char *end = nullptr;
    long pid = std::strtol(owner.c_str() + colon + 1, &end, 10);
    return end && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether a claim's text is a worker ID: the node name, ':' and a process
// ID. A claim file created first and written after is left empty by a full
// disk: it names nobody who could finish the phase.
bool names_claimant(const std::string &owner) {
    auto colon = owner.rfind(':');
    if (colon == std::string::npos || colon + 1 == owner.size())
        return false;
    return owner.find_first_not_of("0123456789", colon + 1) == std::string::npos && owner[colon + 1] != '0';
}

// How much later than its claim's modification time a claimant may seem to
// have started: file times may be cut to whole seconds (or two) or set by a
// file server's clock, and a start time is counted in clock ticks.
constexpr double CLAIM_TIME_SLACK = 5.0;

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

// Whether the process `pid` of this host cannot have written the claim
// file `claim_path`, or has ended since: it is gone or a zombie, it started
// after the file was written, or it maps no file whose path holds `image`
// (when given). Where this host hides the process's details (another
// user's, or /proc mounted with hidepid), only whether its ID is taken
// tells.
bool not_the_claimant(pid_t pid, const std::string &claim_path, const std::string &image) {
    std::string proc = "/proc/" + std::to_string(pid), status;
    try {
        status = io::read_whole(proc + "/stat");
    } catch (const std::system_error &) {
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
    std::istringstream fields(status.substr(status.rfind(')') + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X")
        return true;
    struct stat claim;
    std::optional<double> started = start_time(fields);
    if (started && ::stat(claim_path.c_str(), &claim) == 0 && *started > seconds_of(claim.st_mtim) + CLAIM_TIME_SLACK)
        return true;
    if (image.empty())
        return false;
    try {
        return io::read_whole(proc + "/maps").find(image) == std::string::npos;
    } catch (const std::system_error &) {
        return false;
    }
}

}  // namespace

std::string claim_fault(const std::string &owner) {
    std::string fault = text_fault(owner);
    if (!fault.empty() || names_claimant(owner))
        return fault;
    // A claim holds a few dozen bytes; more is shown cut, at a character's
    // start.
    std::size_t shown = 60;
    if (owner.size() <= shown)
        return "holds " + shell_quote(owner) + ", not a worker ID";
    while (shown > 0 && (static_cast<unsigned char>(owner[shown]) & 0xc0) == 0x80)
        --shown;
    return "holds " + shell_quote(owner.substr(0, shown)) + "\u2026, not a worker ID";
}

bool Claims::claimant_ended(const std::string &owner, const std::string &phase) const {
    std::string host = worker_id();
    pid_t pid = owner_pid_here(owner, host.substr(0, host.rfind(':')));
    return pid > 0 && not_the_claimant(pid, begin_path(phase), claimant_image_);
}

bool Claims::charge_ended(const std::string &phase) const { return claimant_ended(charge(phase), phase); }

void Claims::wait_done(const std::string &phase) {
    std::string done = done_path(phase), failed = failed_path(phase), begin = begin_path(phase);
    if (!path_exists(done)) {
        observer_.file_info("waiting for file: %s", done);
        using clock = std::chrono::steady_clock;
        auto told = clock::now();
        while (!path_exists(done)) {
            sleep_answering(poll_seconds_, observer_);
            if (path_exists(done))
                break;
            if (phase == "concat" && path_exists(failed))
                throw std::runtime_error(concat_failure());
            std::string owner;
            try {
                owner = io::read_whole(begin);
            } catch (const std::system_error &) {
                throw std::runtime_error("the phase " + phase + " in " + dir_ +
                                         " is no longer claimed by anyone; run the command again");
            }
            std::string fault = claim_fault(owner);
            if (!fault.empty())
                throw std::runtime_error(unnamed_claim(phase, fault));
            if (claimant_ended(owner, phase) && !path_exists(done))
                throw std::runtime_error("the phase " + phase + " in " + dir_ + " was claimed by " + owner +
                                         ", which no longer runs; " + start_afresh());
            if (clock::now() - told >= std::chrono::minutes(1)) {
                told = clock::now();
                observer_.info("Still waiting for the phase " + phase + " in " + dir_ + " (held by " + owner + ")");
            }
        }
    }
    observer_.file_info("file exists: %s", done);
}

bool Claims::run_finished() const { return path_exists(done_path("concat")) || path_exists(failed_path("concat")); }

namespace {

bool ends_with(const std::string &name, const std::string &tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether `name` is a claim or mark of a phase other than the split's claim.
bool other_phase_file(const std::string &name) {
    return name.starts_with("report.") && name != "report.split.begin" &&
           (ends_with(name, ".begin") || ends_with(name, ".done") || ends_with(name, ".failed"));
}

// Whether `name` is a file of a run: a piece, a claim other than the
// split's, the configuration or the buffer.
bool run_file(const std::string &name) {
    bool piece = name.starts_with("split.") && (ends_with(name, ".in") || ends_with(name, ".out"));
    return piece || other_phase_file(name) || name == "config.json" || name == "tmp.buffer";
}

std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> listing{::opendir(dir.c_str()), &::closedir};
    if (!listing)
        throw std::system_error(errno, std::generic_category(), dir);
    while (dirent *item = ::readdir(listing.get()))
        names.emplace_back(item->d_name);
    return names;
}

void remove_if_there(const std::string &path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace

bool Claims::holds_other_phases() const {
    std::vector<std::string> names = names_in(dir_);
    return std::any_of(names.begin(), names.end(), other_phase_file);
}

bool Claims::clear_finished_run() {
    std::string mark = path_exists(done_path("concat")) ? done_path("concat") : failed_path("concat");
    std::string taken = mark + "." + worker_id();
    if (::rename(mark.c_str(), taken.c_str()) != 0)
        return false;
    for (const std::string &name : names_in(dir_))
        if (run_file(name))
            remove_if_there(dir_ + "/" + name);
    for (const std::string &path : {begin_path("split"), taken})
        remove_if_there(path);
    return true;
}

}  // namespace korvo::corpus
