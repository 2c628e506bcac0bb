/*
 * Lets processes that share a directory divide a run's phases among themselves through small
 * files. A process that wins claim does the phase and calls mark_done; the others sit in
 * wait_done, which polls for the done file and, between polls, reads the claim again to see
 * whether its holder can still finish. Claim text passes claim_fault before its process ID is
 * relied on, because text that names nobody would look like a claim that cannot be checked. Once
 * the concatenation is done or has failed, clear_finished_run empties the directory for the next
 * run.
 */
#include "corpus/claims.hpp"

#include "corpus/children.hpp"
#include "corpus/fan_files.hpp"
#include "io/processes.hpp"
#include "text/utf8_escape.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <limits>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvo::corpus {

bool path_exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as present. Any error, a denied
    // directory included, reads as absent.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string worker_id() { return io::node_name() + ":" + std::to_string(::getpid()); }

void sleep_answering(double seconds, io::ProgressHook &interrupts) {
    using clock = std::chrono::steady_clock;
    // A year stands for any longer sleep, which the deadline could not hold.
    seconds = std::min(seconds, 3.2e7);
    auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // The rest is taken from the deadline each time round, so repeated signals do not lengthen
        // the sleep. The steady clock keeps changes of the wall time out of it.
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (!(left > 0))
            return;
        bool whole = sleep_for(left);
        // Runs after a whole sleep as well as a cut one, so that every pass of a polling loop can
        // be interrupted.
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
    // This call decides, not the check above: another process may create the file between the two,
    // and the loser is then told the same as if it had found the file at first.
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
    // The done file is looked for first because mark_done leaves the begin file in place, so a
    // finished phase has both.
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
        // Only a missing file becomes MissingFile; a denied or failing read keeps its own error.
        if (e.code() != std::errc::no_such_file_or_directory)
            throw;
        throw MissingFile(unnamed_claim(phase, "is missing"));
    }
    std::string fault = claim_fault(owner);
    if (!fault.empty())
        throw DamagedFile(unnamed_claim(phase, fault));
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
        // Removes the claim only if it is this process's own. A claim that is gone or cannot be
        // read leaves nothing to withdraw, so the error is dropped.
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
    // Unsigned, since a negative char would index before HEX. Byte 0xe9 gives digits 14 and 9,
    // shown as "e9".
    auto byte = static_cast<unsigned char>(text[valid]);
    return std::string("is not UTF-8 (byte 0x") + HEX[byte >> 4] + HEX[byte & 15] + " at offset " +
           std::to_string(valid) + ")";
}

namespace {

// The owner's process ID when the claim `owner` was made on this host (its
// node name before the last ':'); 0 otherwise.
pid_t owner_pid_here(const std::string &owner, const std::string &host) {
    auto colon = owner.rfind(':');
    // On host "vm", "vm:1234" gives 1234; on any other host it gives 0, which callers take as a
    // process they cannot check.
    if (colon == std::string::npos || owner.substr(0, colon) != host)
        return 0;
    char *end = nullptr;
    long pid = std::strtol(owner.c_str() + colon + 1, &end, 10);
    // The number must reach the end of the text: "vm:12x" gives 0.
    return end && *end == '\0' && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// Whether a claim's text is a worker ID: a node name, ':' and a process
// ID. A name other than this host's holds no ':', blank or control
// character: a claim written twice over ("vm:1vm:1"), or one with more after
// its process ID, names nobody, as an empty one does (a claim file created
// first and written after is left empty by a full disk).
bool names_claimant(const std::string &owner) {
    auto colon = owner.rfind(':');
    if (colon == std::string::npos)
        return false;
    std::string pid = owner.substr(colon + 1), host = owner.substr(0, colon);
    // The length limit comes before stoll, which would throw on a longer number. Ten digits can
    // still exceed pid_t, hence the comparison. Refusing a leading 0 rules out both process 0 and
    // padded numbers.
    bool process = !pid.empty() && pid.size() <= 10 && pid.find_first_not_of("0123456789") == std::string::npos &&
                   pid[0] != '0' && std::stoll(pid) <= std::numeric_limits<pid_t>::max();
    auto foreign_name = [&] {
        return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
            return c == ':' || static_cast<unsigned char>(c) <= ' ' || c == '\x7f';
        });
    };
    // This host's own name is accepted whatever characters it holds, since worker_id writes it
    // unchanged. For "vm:1vm:1" the last colon leaves the name "vm:1vm", which is refused for its
    // colon unless this host is really called that.
    return process && (host == io::node_name() || foreign_name());
}

// Whether the process `pid` of this host cannot have written the claim
// file `claim_path`, or has ended since (see io::ended_since), or maps no
// file whose path holds `image` (when given).
bool not_the_claimant(pid_t pid, const std::string &claim_path, const std::string &image) {
    if (io::ended_since(pid, claim_path))
        return true;
    if (image.empty())
        return false;
    try {
        // A live process may merely have the claimant's number; one that does not map the
        // command's module is not the claimant.
        return io::read_whole("/proc/" + std::to_string(pid) + "/maps").find(image) == std::string::npos;
    } catch (const std::system_error &) {
        // Maps that cannot be read prove nothing, so the process counts as the claimant and the
        // wait goes on.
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
    // Bytes of the form 10xxxxxx continue a character. If one spans bytes 58 to 60, the cut moves
    // back from 60 to 58 and leaves it out whole. The text is known to be valid UTF-8 here.
    while (shown > 0 && (static_cast<unsigned char>(owner[shown]) & 0xc0) == 0x80)
        --shown;
    return "holds " + shell_quote(owner.substr(0, shown)) + "\u2026, not a worker ID";
}

bool Claims::claimant_ended(const std::string &owner, const std::string &phase) const {
    pid_t pid = owner_pid_here(owner, io::node_name());
    // A claim of another host gives 0 and so false: not known to have ended, which is not the same
    // as running.
    return pid > 0 && not_the_claimant(pid, begin_path(phase), claimant_image_);
}

bool Claims::charge_ended(const std::string &phase) const { return claimant_ended(charge(phase), phase); }

void Claims::tell_holder(const std::string &phase) {
    std::string owner;
    try {
        owner = charge(phase);
    } catch (const std::system_error &) {
        return;  // the wait itself says what became of the claim
    }
    // A damaged claim is left to wait_done, which refuses it after its first sleep.
    if (!claim_fault(owner).empty())
        return;
    std::string held = "the phase " + phase + " in " + dir_ + " is held by " + owner;
    // A claim of this host is checked while waiting; one of another host
    // cannot be, so the user is told how to give up on it.
    if (owner_pid_here(owner, io::node_name()) > 0)
        observer_.info(held + ", a process of this host: waiting for it");
    else
        observer_.info(held + ", a run on another host, which this host cannot check: waiting for it; if that run "
                              "is gone, " + start_afresh());
}

void Claims::wait_done(const std::string &phase) {
    std::string done = done_path(phase), failed = failed_path(phase), begin = begin_path(phase);
    if (!path_exists(done)) {
        tell_holder(phase);
        observer_.file_info("waiting for file: %s", done);
        using clock = std::chrono::steady_clock;
        auto told = clock::now();
        while (!path_exists(done)) {
            sleep_answering(poll_seconds_, observer_);
            // Looked for again after the sleep, so that a phase finished meanwhile is not judged
            // by its claim or its holder's exit.
            if (path_exists(done))
                break;
            // Only the concatenation's failure mark ends the wait here.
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
            // Must precede the check of the claimant: damaged text can yield no process ID, which
            // reads as "not ended", and the wait would have no end.
            if (!fault.empty())
                throw DamagedFile(unnamed_claim(phase, fault));
            // The done file is checked after the process, in this order: a claimant may write it
            // and exit just after the check above, and its normal exit would otherwise be reported
            // as a lost run.
            if (claimant_ended(owner, phase) && !path_exists(done))
                throw std::runtime_error("the phase " + phase + " in " + dir_ + " was claimed by " + owner +
                                         ", which no longer runs; " + start_afresh());
            // At most one reminder a minute, however short the polling period. No time limit
            // applies, so a wait on another host's silent claim goes on until its files change or
            // the observer's check throws.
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
    // The name must be longer than the tail, so a bare ".in" does not match.
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

// Whether `name` is a claim or mark of a phase other than the split's claim.
bool other_phase_file(const std::string &name) {
    // The split's claim is left out because clear_finished_run must keep it until the other files
    // are gone. The split's done file does match.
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
    // The names are gathered before the caller removes anything, as a listing read during removals
    // may or may not show the changed entries. "." and ".." are included but match none of the
    // name tests.
    while (dirent *item = ::readdir(listing.get()))
        names.emplace_back(item->d_name);
    return names;
}

void remove_if_there(const std::string &path) {
    // A file already gone counts as removed.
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
    // A rename succeeds for one process only; the others find the mark gone and return false
    // without touching the directory.
    if (::rename(mark.c_str(), taken.c_str()) != 0)
        return false;
    // The renamed mark, such as report.concat.done.vm:1234, no longer ends in a tail that run_file
    // knows, so this loop passes over it.
    for (const std::string &name : names_in(dir_))
        if (run_file(name))
            remove_if_there(dir_ + "/" + name);
    // While the split's claim stands, a newcomer's claim of the split fails, so it cannot start
    // among files still being removed.
    for (const std::string &path : {begin_path("split"), taken})
        remove_if_there(path);
    return true;
}

}  // namespace korvo::corpus
