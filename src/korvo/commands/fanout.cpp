// korvo-fanout: one shell command over the pieces of a large input, in
// several child processes, on one or several hosts sharing a working
// directory; the outputs are joined in piece order.
//
// Cooperating invocations agree on who does each phase (split, one per
// piece, concat) through claim files in the working directory: a claim is
// an exclusive create of report.<phase>.begin holding the claimant's worker
// ID, confirmed after one interval; report.<phase>.done marks the phase
// finished. The data itself moves in large blocks in C++, byte for byte.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "corpus/children.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/ordered_join.hpp"
#include "corpus/parallel_copy.hpp"
#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using korvo::host::checked;
using korvo::host::truth;
namespace corpus = korvo::corpus;

namespace {

// ------------------------------------------------------------ module state

struct ModuleRefs {
    korvo::host::ModuleRef module;
} refs;

nb::object attr(const char *name) { return refs.module.attr(name); }
nb::object logger() { return attr("logger"); }
void log(const char *level, const std::string &text) { logger().attr(level)(nb::str(text.c_str(), text.size())); }

// The text form of a value; a NUL inside it would cut a path or command
// short where the system reads it, so it is refused.
std::string text_of(nb::handle value) {
    nb::str text(value);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    std::string result(data, static_cast<std::size_t>(size));
    if (result.find('\0') != std::string::npos)
        throw nb::value_error("embedded null character");
    return result;
}

nb::object data(nb::handle conf) { return conf.attr("data"); }
nb::object entry(nb::handle conf, const char *name) { return data(conf).attr(name); }
void set_entry(nb::handle conf, const char *name, nb::handle value) { nb::setattr(data(conf), name, value); }

std::string tmpdir(nb::handle conf) { return text_of(entry(conf, "tmpdir")); }
std::string begin_path(nb::handle conf, const std::string &phase) { return tmpdir(conf) + "/report." + phase + ".begin"; }
std::string done_path(nb::handle conf, const std::string &phase) { return tmpdir(conf) + "/report." + phase + ".done"; }
std::string failed_path(nb::handle conf, const std::string &phase) {
    return tmpdir(conf) + "/report." + phase + ".failed";
}

bool exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// Sleeps `seconds`, answering signals as they come.
void sleep_seconds(double seconds) {
    using clock = std::chrono::steady_clock;
    // A year stands for any longer sleep, which the deadline could not hold.
    seconds = std::min(seconds, 3.2e7);
    auto deadline = clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        double left = std::chrono::duration<double>(deadline - clock::now()).count();
        if (!(left > 0))
            return;
        bool whole;
        {
            nb::gil_scoped_release unlocked;
            whole = corpus::sleep_for(left);
        }
        check_signals();
        if (whole)
            return;
    }
}

// Core work runs unlocked; its progress callback takes the lock back to
// answer signals and move the status line. An error raised there stays
// pending while the core unwinds, and is raised again here.
struct Stop {};

template <class Work>
void unlocked(Work &&work) {
    try {
        nb::gil_scoped_release released;
        work();
    } catch (const Stop &) {
        throw nb::python_error();
    }
}

corpus::LineProgress line_progress(nb::handle counter) {
    auto shown = std::make_shared<std::uint64_t>(0);
    return [counter, shown](std::uint64_t lines) {
        nb::gil_scoped_acquire locked;
        try {
            check_signals();
            if (counter.is_valid() && !counter.is_none() && lines > *shown)
                counter.attr("add")(lines - *shown, "view"_a = true);
            *shown = lines;
        } catch (nb::python_error &e) {
            e.restore();
            throw Stop{};
        }
    };
}

// ------------------------------------------------------------ claims

std::string worker_id() {
    struct utsname name;
    if (::uname(&name) != 0)
        throw std::system_error(errno, std::generic_category(), "uname");
    return std::string(name.nodename) + ":" + std::to_string(::getpid());
}

nb::str getCurrentWorkerID() {
    std::string id = worker_id();
    return nb::str(id.c_str(), id.size());
}

bool report_file(const std::string &path, const std::string &message) {
    if (exists(path)) {
        log("info", "Exists file or directory: " + path);
        return false;
    }
    log("info", "Reporting into file: " + path);
    if (corpus::create_exclusive(path, message))
        return true;
    log("info", "Exists file or directory: " + path);
    return false;
}

bool report(nb::handle filepath, nb::handle message) { return report_file(text_of(filepath), text_of(message)); }

bool check_file(const std::string &path) {
    if (!exists(path))
        return false;
    log("info", "File already exists: " + path);
    return true;
}

bool checkFile(nb::handle filepath) { return check_file(text_of(filepath)); }

std::string check_phase(nb::handle conf, const std::string &phase) {
    if (check_file(done_path(conf, phase)))
        return "finished";
    if (check_file(begin_path(conf, phase)))
        return "started";
    return "none";
}

std::string phase_charge(nb::handle conf, const std::string &phase) { return corpus::read_whole(begin_path(conf, phase)); }

bool check_phase_charge(nb::handle conf, const std::string &phase) {
    if (phase_charge(conf, phase) == worker_id())
        return true;
    log("warning", "Failed to confirm the responsible process of the phase: \"" + phase + "\"");
    return false;
}

// Withdraws this invocation's claim of a phase it will not finish, so that
// running the same command again takes the phase up.
void withdraw_claim(nb::handle conf, const std::string &phase) {
    std::string path = begin_path(conf, phase);
    try {
        if (corpus::read_whole(path) == worker_id())
            ::unlink(path.c_str());
    } catch (const std::system_error &) {
    }
}

bool report_init(nb::handle conf, const std::string &phase) {
    if (!report_file(begin_path(conf, phase), worker_id()))
        return false;
    // From here on an error (an interrupt that the log line lets in
    // included) gives the claim back.
    try {
        nb::object interval = entry(conf, "interval");
        log("info", "Waiting " + text_of(interval) + " second to confirm the responsible process of the phase");
        sleep_seconds(nb::cast<double>(interval));
    } catch (...) {
        withdraw_claim(conf, phase);
        throw;
    }
    return check_phase_charge(conf, phase);
}

bool report_done(nb::handle conf, const std::string &phase) { return report_file(done_path(conf, phase), worker_id()); }

// How to leave a working directory that holds a run which cannot go on.
std::string start_afresh(nb::handle conf) {
    return "to start afresh remove the working directory (rm -r " + corpus::shell_quote(tmpdir(conf)) + ")";
}

// Waits for the done file of a phase that another invocation (or this one's
// child) holds. Ends with an error instead of waiting forever when the
// claim is withdrawn, when its owner on this host no longer runs, or when
// the phase reports a failure.
bool wait_phase_done(nb::handle conf, const std::string &phase) {
    nb::object files_logger = attr("_files_logger");
    std::string done = done_path(conf, phase), failed = failed_path(conf, phase), begin = begin_path(conf, phase);
    if (!exists(done)) {
        files_logger.attr("info")("waiting for file: %s", done);
        std::string host = worker_id();
        host = host.substr(0, host.rfind(':'));
        for (int waited = 1; !exists(done); ++waited) {
            sleep_seconds(1.0);
            if (exists(done))
                break;
            if (phase == "concat" && exists(failed))
                throw std::runtime_error("the concatenation in " + tmpdir(conf) + " failed: see " + failed);
            std::string owner;
            try {
                owner = corpus::read_whole(begin);
            } catch (const std::system_error &) {
                throw std::runtime_error("the phase " + phase + " in " + tmpdir(conf) +
                                         " is no longer claimed by anyone; run the command again");
            }
            auto colon = owner.rfind(':');
            if (colon != std::string::npos && owner.substr(0, colon) == host) {
                char *end = nullptr;
                long pid = std::strtol(owner.c_str() + colon + 1, &end, 10);
                if (end && *end == '\0' && pid > 0 && !corpus::process_alive(static_cast<pid_t>(pid)) &&
                    !exists(done))
                    throw std::runtime_error("the phase " + phase + " in " + tmpdir(conf) + " was claimed by " +
                                             owner + ", which no longer runs; " + start_afresh(conf));
            }
            if (waited % 60 == 0)
                log("info", "Still waiting for the phase " + phase + " in " + tmpdir(conf) + " (held by " + owner +
                                ")");
        }
    }
    files_logger.attr("info")("file exists: %s", done);
    return true;
}

nb::str int2str(nb::handle number, nb::handle digits, nb::handle suppress) {
    nb::str text = nb::str(number);
    Py_ssize_t fill = nb::cast<Py_ssize_t>(digits) - static_cast<Py_ssize_t>(nb::len(text));
    if (fill <= 0)
        return text;
    nb::object padding = checked(PySequence_Repeat(nb::str(suppress).ptr(), fill));
    return nb::borrow<nb::str>(checked(PyUnicode_Concat(padding.ptr(), text.ptr())));
}

std::string split_prefix(nb::handle conf) {
    nb::object dir = checked(PyObject_GetItem(conf.ptr(), nb::str("tmpdir").ptr()));
    return text_of(dir) + "/split";
}

std::string piece_number(std::uint64_t n, std::uint64_t pieces) {
    std::string number = std::to_string(n), width = std::to_string(pieces);
    return std::string(width.size() > number.size() ? width.size() - number.size() : 0, '0') + number;
}

// ------------------------------------------------------------ split

void remove_file(nb::handle f) {
    if (PyUnicode_Check(f.ptr())) {
        log("info", "Removing file: " + text_of(f));
        attr("_os").attr("remove")(f);
    } else if (nb::isinstance(f, attr("files").attr("FileType"))) {
        nb::object name = f.attr("name");
        log("info", "Removing file: " + text_of(name));
        f.attr("close")();
        attr("_os").attr("remove")(name);
    }
}

// Whether the input is a regular file (else a stream: a pipe, a terminal,
// standard input), which its size and modification time identify.
bool regular_input(const std::string &in) {
    struct stat st;
    return in != "/dev/stdin" && ::stat(in.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The input as this run sees it: its command, paths, and the size and
// modification time of an input that is a regular file. A stream's bytes
// are known only once buffered: `digest` identifies them.
nb::dict run_identity(nb::handle conf, const std::string &digest = {}) {
    nb::dict identity;
    identity["command"] = entry(conf, "command");
    identity["inPath"] = entry(conf, "inPath");
    identity["outPath"] = entry(conf, "outPath");
    std::string in = text_of(entry(conf, "inPath"));
    struct stat st;
    if (regular_input(in) && ::stat(in.c_str(), &st) == 0) {
        identity["inputSize"] = static_cast<long long>(st.st_size);
        identity["inputMtimeNs"] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    if (!digest.empty())
        identity["inputDigest"] = nb::str(digest.c_str(), digest.size());
    return identity;
}

// Each block copied goes into `hasher` (a hashlib object) as well.
corpus::BlockSeen hashing(nb::handle hasher) {
    return [hasher](const char *data, std::size_t size) {
        nb::gil_scoped_acquire locked;
        try {
            nb::object view = nb::steal(PyMemoryView_FromMemory(const_cast<char *>(data),
                                                                static_cast<Py_ssize_t>(size), PyBUF_READ));
            if (!view.is_valid())
                throw nb::python_error();
            hasher.attr("update")(view);
        } catch (nb::python_error &e) {
            e.restore();
            throw Stop{};
        }
    };
}

// The input copied into a buffer file: the file, open at its start, and
// the digest of its bytes ("sha256:<hex>").
struct Buffered {
    nb::object file;
    std::string digest;
};

// Copies the input into `buffer_path`, storing its line count in the
// configuration. A failure leaves no buffer file behind.
Buffered buffer_input(nb::handle conf, const std::string &buffer_path) {
    std::string in = text_of(entry(conf, "inPath"));
    // The default input is this process's own, never reopened by path.
    corpus::Fd input = in == "/dev/stdin" ? corpus::Fd(::dup(0), in) : corpus::open_for_reading(in);
    if (input.get() < 0)
        throw std::system_error(errno, std::generic_category(), in);
    int fd = ::open(buffer_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), buffer_path);
    corpus::Fd buffer(fd, buffer_path);
    Buffered buffered;
    corpus::CopyResult copied;
    try {
        log("info", "Buffering into file: \"" + buffer_path + "\"");
        nb::object quiet = attr("logging").attr("get_quiet_status")();
        nb::object counter =
            truth(quiet) ? nb::none() : attr("progress").attr("SpeedCounter")("header"_a = "buffering");
        nb::object hasher = attr("_hashlib").attr("sha256")();
        auto progress = line_progress(counter);
        auto seen = hashing(hasher);
        unlocked([&] { copied = corpus::copy_counting_lines(input, buffer, progress, seen); });
        if (!counter.is_none())
            counter.attr("reset")();
        buffered.digest = "sha256:" + text_of(hasher.attr("hexdigest")());
        input.close();
        set_entry(conf, "lineCount", nb::int_(copied.lines));
        log("info", "Lines: " + std::to_string(copied.lines));
        ::lseek(buffer.get(), 0, SEEK_SET);
        buffered.file = attr("_io").attr("open")(buffer.get(), "r+b", "closefd"_a = true);
        buffer.release();
        buffered.file.attr("raw").attr("name") = nb::str(buffer_path.c_str());
    } catch (...) {
        ::unlink(buffer_path.c_str());
        throw;
    }
    return buffered;
}

nb::object get_in_buffer(nb::handle conf) {
    std::string buffer_path = text_of(checked(PyUnicode_Format(nb::str("%(tmpdir)s/tmp.buffer").ptr(), conf.ptr())));
    return buffer_input(conf, buffer_path).file;
}

// A count (None for 0). One beyond the C++ range counts as its largest
// value, which every count here treats alike: a split size or a thread
// count larger than any input, a piece count larger than its lines.
std::int64_t as_count(nb::handle value) {
    if (value.is_none())
        return 0;
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    return count;
}

nb::dict saved_config(const std::string &config_path) {
    nb::object loaded = attr("_json").attr("loads")(nb::str(corpus::read_whole(config_path).c_str()));
    if (!PyDict_Check(loaded.ptr()))
        throw std::runtime_error(config_path + " holds no configuration");
    return nb::borrow<nb::dict>(loaded);
}

// The losers' view of the run: the owner's counts, checked, and nothing else.
void load_owner_config(nb::handle conf, const std::string &config_path, const nb::dict &identity) {
    log("debug", text_of(conf));
    log("info", "Updating the configuration with: " + config_path);
    nb::dict saved = saved_config(config_path);
    nb::object saved_identity = korvo::host::get_or_none(saved, nb::str("runIdentity"));
    if (!saved_identity.equal(identity))
        throw std::runtime_error("the working directory " + tmpdir(conf) + " belongs to another run (" +
                                 text_of(saved_identity) + "); choose another --tmpdir or remove it");
    auto integer = [&](const char *name) -> std::int64_t {
        nb::object value = korvo::host::get_or_none(saved, nb::str(name));
        if (!PyLong_CheckExact(value.ptr()))
            throw std::runtime_error(config_path + ": " + name + " is not an integer");
        return as_count(value);
    };
    std::int64_t lines = integer("lineCount");
    if (lines < 0)
        throw std::runtime_error(config_path + ": lineCount is negative");
    std::int64_t size = integer("splitSize"), pieces = integer("numChunks"), digits = integer("digits");
    if (size < 1 || pieces != std::max<std::int64_t>(1, lines / size + (lines % size != 0)) ||
        digits != static_cast<std::int64_t>(std::to_string(pieces).size()))
        throw std::runtime_error(config_path + ": lineCount, splitSize, numChunks and digits disagree");
    set_entry(conf, "lineCount", nb::int_(lines));
    set_entry(conf, "splitSize", saved["splitSize"]);
    set_entry(conf, "numChunks", nb::int_(pieces));
    set_entry(conf, "digits", nb::int_(digits));
    log("debug", text_of(conf));
}

void write_config(nb::handle conf, const std::string &config_path) {
    log("info", "Saving configuration into: " + config_path);
    std::string text = text_of(conf.attr("to_json")("indent"_a = 4));
    corpus::Fd out = corpus::create_nofollow(config_path);
    corpus::write_all(out.get(), text.data(), text.size(), config_path);
    out.close();
}

long cap_of(nb::handle conf, bool flush) {
    if (flush)
        return 1;
    return static_cast<long>(std::min(as_count(entry(conf, "threads")), as_count(attr("numCPUs"))));
}

// Threads for the large copies of the split and the concatenation: as many
// as the pool may run children, up to a few, beyond which the memory's
// bandwidth gives no more.
unsigned copy_threads(nb::handle conf) {
    return static_cast<unsigned>(std::clamp<long>(cap_of(conf, false), 1, 8));
}

// The owner's part of the split. A `direct` input is cut where it lies
// (`counting`, when there, scans it); anything else is copied into the
// buffer file first, unless `buffered` holds it there already.
void own_split(nb::handle conf, const std::string &config_path, bool direct,
               std::unique_ptr<corpus::BackgroundScan> counting, std::optional<Buffered> buffered) {
    std::string in = text_of(entry(conf, "inPath"));
    std::string buffer_path = tmpdir(conf) + "/tmp.buffer";
    try {
        nb::object split_size = conf.attr("get")("splitSize", nb::none());
        nb::object chunks = conf.attr("get")("numChunks", entry(conf, "threads"));
        nb::object buffer = nb::none();
        std::string digest;
        corpus::Fd input;
        if (direct) {
            if (!counting)
                input = corpus::open_for_reading(in);
        } else {
            if (!buffered)
                buffered = buffer_input(conf, buffer_path);
            buffer = buffered->file;
            digest = regular_input(in) ? std::string() : buffered->digest;
            input = corpus::Fd(::dup(nb::cast<int>(buffer.attr("fileno")())), buffer_path);
        }
        set_entry(conf, "runIdentity", run_identity(conf, digest));
        corpus::LineScan scan;
        {
            nb::object quiet = attr("logging").attr("get_quiet_status")();
            nb::object counter = !direct || truth(quiet) ? nb::none()
                                                         : attr("progress").attr("SpeedCounter")("header"_a = "buffering");
            auto progress = line_progress(counter);
            unlocked([&] {
                scan = counting ? counting->result(progress) : corpus::scan_lines(input.get(), input.name(), progress);
            });
            if (!counter.is_none())
                counter.attr("reset")();
        }
        if (direct) {
            set_entry(conf, "lineCount", nb::int_(scan.lines));
            log("info", "Lines: " + std::to_string(scan.lines));
        }
        std::uint64_t lines = nb::cast<std::uint64_t>(entry(conf, "lineCount"));
        std::string prefix = split_prefix(conf);
        std::int64_t configured = as_count(split_size);
        if (configured <= 0 && as_count(chunks) <= 0)
            throw nb::value_error("a piece count must be positive");
        // No lines make one empty piece: the command runs once on the empty
        // input, and its output is the run's.
        corpus::Division division =
            corpus::divide_lines(lines, configured > 0 ? static_cast<std::uint64_t>(configured) : 0,
                                 configured > 0 ? 1 : static_cast<std::uint64_t>(as_count(chunks)));
        if (configured <= 0) {
            set_entry(conf, "splitSize", nb::int_(division.split_size));
            log("info", "Split size: " + std::to_string(division.split_size));
        }
        set_entry(conf, "numChunks", nb::int_(division.pieces));
        set_entry(conf, "digits", nb::int_(std::to_string(division.pieces).size()));
        log("info", "Splitting into: \"" + prefix + ".*\"");
        nb::object counter = attr("progress").attr("SpeedCounter")("header"_a = "splitting", "max_count"_a = lines);
        auto progress = line_progress(counter);
        std::vector<std::string> paths;
        for (std::uint64_t n = 1; n <= division.pieces; ++n)
            paths.push_back(prefix + "." + piece_number(n, division.pieces) + ".in");
        unsigned threads = copy_threads(conf);
        unlocked([&] {
            int source = counting ? counting->fd() : input.get();
            const std::string &name = counting ? counting->name() : input.name();
            std::vector<std::uint64_t> offsets =
                corpus::piece_offsets(source, name, scan, division.split_size, division.pieces);
            // The status line counts lines; the copy knows bytes.
            double lines_per_byte = scan.size ? static_cast<double>(lines) / static_cast<double>(scan.size) : 0;
            corpus::copy_pieces(source, name, offsets, paths, threads, [&](std::uint64_t bytes) {
                progress(std::min(lines, static_cast<std::uint64_t>(static_cast<double>(bytes) * lines_per_byte)));
            });
            progress(lines);
        });
        counter.attr("reset")();
        log("info", "Finished to split");
        remove_file(buffer);
        write_config(conf, config_path);
        report_done(conf, "split");
    } catch (...) {
        ::unlink(buffer_path.c_str());
        withdraw_claim(conf, "split");
        throw;
    }
}

// Whether the run in the working directory has ended: its output written,
// or its failure recorded.
bool run_finished(nb::handle conf) {
    return exists(done_path(conf, "concat")) || exists(failed_path(conf, "concat"));
}

// Removes the files of the finished run in the working directory, its
// claim of the split last, so that no newcomer starts on it meanwhile.
// Taking the run's end mark away first makes one invocation the remover;
// false when another took it.
bool clear_finished_run(nb::handle conf) {
    std::string dir = tmpdir(conf);
    std::string mark = exists(done_path(conf, "concat")) ? done_path(conf, "concat") : failed_path(conf, "concat");
    std::string taken = mark + "." + worker_id();
    if (::rename(mark.c_str(), taken.c_str()) != 0)
        return false;
    std::vector<std::string> names;
    if (std::unique_ptr<DIR, int (*)(DIR *)> listing{::opendir(dir.c_str()), &::closedir}) {
        while (dirent *item = ::readdir(listing.get()))
            names.emplace_back(item->d_name);
    } else {
        throw std::system_error(errno, std::generic_category(), dir);
    }
    auto ends_with = [](const std::string &name, const char *end) {
        std::string tail(end);
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const std::string &name : names) {
        bool piece = name.starts_with("split.") && (ends_with(name, ".in") || ends_with(name, ".out"));
        bool claim = name.starts_with("report.") && name != "report.split.begin" &&
                     (ends_with(name, ".begin") || ends_with(name, ".done") || ends_with(name, ".failed"));
        if (piece || claim || name == "config.json" || name == "tmp.buffer")
            if (::unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT)
                throw std::system_error(errno, std::generic_category(), dir + "/" + name);
    }
    for (const std::string &path : {begin_path(conf, "split"), taken})
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), path);
    return true;
}

// A stream invocation that lost the split. Its own bytes, buffered beside
// the run's, decide: the same bytes join the run (or find it finished);
// other bytes replace a finished run, and stop at once at an unfinished one.
void split_as_stream_loser(nb::handle conf, const std::string &config_path) {
    std::string own_path = tmpdir(conf) + "/tmp.buffer." + worker_id();
    Buffered own = buffer_input(conf, own_path);
    try {
        for (;;) {
            wait_phase_done(conf, "split");
            nb::object theirs = korvo::host::get_or_none(saved_config(config_path), nb::str("runIdentity"));
            nb::object digest = PyDict_Check(theirs.ptr()) ? korvo::host::get_or_none(theirs, nb::str("inputDigest"))
                                                            : nb::none();
            if (!digest.is_none() && text_of(digest) == own.digest) {
                remove_file(own.file);
                load_owner_config(conf, config_path, run_identity(conf, own.digest));
                return;
            }
            if (!run_finished(conf) || !clear_finished_run(conf))
                throw std::runtime_error("the working directory " + tmpdir(conf) +
                                         " holds an unfinished run of other input; " + start_afresh(conf) +
                                         ", or pass -t with another working directory");
            log("info", "Replacing the finished run in " + tmpdir(conf) + " (its input: " +
                            (digest.is_none() ? std::string("unknown") : text_of(digest)) +
                            "; this one: " + own.digest + ")");
            if (report_init(conf, "split")) {
                std::string buffer_path = tmpdir(conf) + "/tmp.buffer";
                if (::rename(own_path.c_str(), buffer_path.c_str()) != 0) {
                    withdraw_claim(conf, "split");
                    throw std::system_error(errno, std::generic_category(), buffer_path);
                }
                own.file.attr("raw").attr("name") = nb::str(buffer_path.c_str());
                own_path = buffer_path;
                own_split(conf, config_path, false, nullptr, own);
                return;
            }
            // Another invocation began a run here meanwhile: it is met as
            // any other run is.
        }
    } catch (...) {
        if (!own.file.is_none())
            own.file.attr("close")();
        ::unlink(own_path.c_str());
        throw;
    }
}

nb::object split_file(nb::handle conf) {
    std::string config_path = tmpdir(conf) + "/config.json";
    // A regular input is cut where it lies; anything else (a pipe, a
    // terminal, a file of the kernel's whose size reads 0 however much it
    // holds) is copied into the buffer file first. The lines of a regular
    // input are counted while the claim is confirmed: reading it changes
    // nothing, and the count is dropped if the claim is lost.
    std::string in = text_of(entry(conf, "inPath"));
    struct stat st;
    bool direct = regular_input(in) && ::stat(in.c_str(), &st) == 0 && st.st_size > 0;
    std::unique_ptr<corpus::BackgroundScan> counting;
    if (direct) {
        int raw = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (raw >= 0)
            counting = std::make_unique<corpus::BackgroundScan>(corpus::Fd(raw, in), copy_threads(conf));
    }
    if (!report_init(conf, "split")) {
        counting.reset();
        if (regular_input(in)) {
            wait_phase_done(conf, "split");
            load_owner_config(conf, config_path, run_identity(conf));
        } else {
            split_as_stream_loser(conf, config_path);
        }
        return nb::bool_(true);
    }
    own_split(conf, config_path, direct, std::move(counting), std::nullopt);
    return nb::bool_(true);
}

// ------------------------------------------------------------ pieces

struct PieceProcess {
    corpus::Child child;

    explicit PieceProcess(corpus::Child started) : child(started) {}
    PieceProcess(PieceProcess &&other) noexcept : child(other.child) { other.child.pidfd = -1; }
    PieceProcess(const PieceProcess &) = delete;
    ~PieceProcess() { corpus::release(child); }
};

void add_processed(nb::handle conf) {
    set_entry(conf, "processed", nb::int_(nb::cast<long>(entry(conf, "processed")) + 1));
}

// The index (from 0) of the piece of phase "cmd.<NN>".
std::size_t piece_index(const std::string &phase) { return std::stoull(phase.substr(4)) - 1; }

// Records the end of a piece's child: a failure first, then the done file;
// a piece that succeeded may join the output at once.
void piece_ended(nb::handle conf, const std::string &phase, const corpus::Child &child, corpus::OrderedJoin *join) {
    add_processed(conf);
    std::string failure = corpus::failure_of(child);
    if (!failure.empty()) {
        log("error", "The command of piece " + phase + " failed: " + failure);
        corpus::create_exclusive(failed_path(conf, phase), worker_id() + " " + failure);
    }
    report_done(conf, phase);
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
            check_signals();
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

void wait_available_worker(nb::handle conf, nb::handle workers, bool flush) {
    wait_for_worker(conf, workers, flush, nullptr);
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
    for (auto &[process, phase] : pool)
        withdraw_claim(conf, phase);
    workers.attr("clear")();
}

// Runs the pieces this invocation claims; with `join`, each piece that
// ends well is handed to it.
void run_pieces(nb::handle conf, corpus::OrderedJoin *join) {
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
            if (!report_init(conf, phase)) {
                log("info", "Skipping processing: " + in);
                if (check_phase(conf, phase) == "finished") {
                    add_processed(conf);
                    if (join && !exists(failed_path(conf, phase)))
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
                withdraw_claim(conf, phase);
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

void run_workers(nb::handle conf) { run_pieces(conf, nullptr); }

// ------------------------------------------------------------ concat

// Whether a speed counter's line reaches a terminal (it draws on standard
// error or output only when one of them is one).
bool status_line_visible() {
    nb::object sys = nb::module_::import_("sys");
    for (const char *name : {"stderr", "stdout"}) {
        nb::object stream = nb::getattr(sys, name, nb::none());
        if (!stream.is_none() && nb::hasattr(stream, "isatty") && truth(stream.attr("isatty")()))
            return true;
    }
    return false;
}

// Where the joined output goes: standard output itself, a device or pipe
// written directly, or a temporary file beside a regular file, renamed
// into place once complete.
struct Output {
    corpus::Fd fd;
    std::string path, temporary;

    // Whether the output is written beside and renamed into place (so it
    // may be written before the concatenation is known to be ours).
    static bool renamed_into_place(const std::string &out_path) {
        struct stat st;
        return out_path != "/dev/stdout" && (::stat(out_path.c_str(), &st) != 0 || S_ISREG(st.st_mode));
    }

    explicit Output(const std::string &out_path) : path(out_path) {
        if (path == "/dev/stdout") {
            fd = corpus::Fd(::dup(1), path);
            if (fd.get() < 0)
                throw std::system_error(errno, std::generic_category(), path);
            return;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            int raw = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (raw < 0)
                throw std::system_error(errno, std::generic_category(), path);
            fd = corpus::Fd(raw, path);
            return;
        }
        // An output reached through a symlink is replaced where it lies; the
        // link stays.
        if (std::unique_ptr<char, decltype(&std::free)> real{::realpath(path.c_str(), nullptr), &std::free})
            path = real.get();
        auto slash = path.rfind('/');
        temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".fanout-XXXXXX";
        int raw = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (raw < 0)
            throw std::system_error(errno, std::generic_category(), path);
        fd = corpus::Fd(raw, temporary);
        mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd.get(), ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~mask));
    }
    void commit() {
        fd.close();
        if (!temporary.empty())
            corpus::replace_file(temporary, path);
        temporary.clear();
    }
    ~Output() {
        if (!temporary.empty())
            ::unlink(temporary.c_str());
    }
};

// The piece outputs joined in order into the output, on a thread that
// takes each piece as soon as it is done.
struct Joined {
    Output output;
    corpus::OrderedJoin join;

    Joined(nb::handle conf, const std::string &out_path)
        : output(out_path), join(output.fd.get(), out_path, piece_outputs(conf), begin_path(conf, "concat"),
                                 // Lines are counted only for a status line that can be seen.
                                 status_line_visible()) {}

    static std::vector<std::string> piece_outputs(nb::handle conf) {
        std::string prefix = split_prefix(conf);
        std::uint64_t pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
        std::vector<std::string> outputs;
        for (std::uint64_t n = 1; n <= pieces; ++n)
            outputs.push_back(prefix + "." + piece_number(n, pieces) + ".out");
        return outputs;
    }
};

// Starts joining the pieces while they still run, when the output is a file
// written beside and renamed into place: nothing of it shows before the
// concatenation is ours and complete. None where that cannot be.
std::unique_ptr<Joined> early_join(nb::handle conf) {
    std::string out_path = text_of(entry(conf, "outPath"));
    if (!Output::renamed_into_place(out_path))
        return nullptr;
    try {
        return std::make_unique<Joined>(conf, out_path);
    } catch (const std::exception &) {
        // The concatenation meets the same problem and reports it.
        return nullptr;
    }
}

nb::object concat_pieces(nb::handle conf, std::unique_ptr<Joined> joined) {
    if (joined)
        joined->join.claim();
    if (!report_init(conf, "concat")) {
        joined.reset();
        wait_phase_done(conf, "concat");
        if (exists(failed_path(conf, "concat")))
            throw std::runtime_error("the concatenation in " + tmpdir(conf) + " failed: see " +
                                     failed_path(conf, "concat"));
        log("info", "Finalizing (concatenation) process is running: " + phase_charge(conf, "concat"));
        return nb::bool_(true);
    }
    try {
        std::string prefix = split_prefix(conf);
        std::uint64_t pieces = nb::cast<std::uint64_t>(entry(conf, "numChunks"));
        nb::object lines = entry(conf, "lineCount");
        std::string out_path = text_of(entry(conf, "outPath"));
        set_entry(conf, "digits", nb::int_(std::to_string(pieces).size()));
        set_entry(conf, "processed", nb::int_(0));
        nb::object counter = attr("progress").attr("SpeedCounter")("header"_a = "concat", "max_count"_a = lines);
        std::string problems;
        for (std::uint64_t n = 1; n <= pieces; ++n) {
            std::string number = piece_number(n, pieces), phase = "cmd." + number;
            std::string out = prefix + "." + number + ".out";
            wait_phase_done(conf, phase);
            if (exists(failed_path(conf, phase)))
                problems += "piece " + number + " failed: " + corpus::read_whole(failed_path(conf, phase)) + "\n";
            else if (!exists(out))
                problems += "piece " + number + " has no output: " + out + "\n";
            else
                add_processed(conf);
        }
        if (!problems.empty()) {
            joined.reset();
            corpus::create_exclusive(failed_path(conf, "concat"), problems);
            throw std::runtime_error("the output " + out_path + " was left untouched:\n" + problems +
                                     "(the working directory " + tmpdir(conf) + " keeps every piece)");
        }
        log("info", "Concatenating: \"" + prefix + ".*\" -> \"" + out_path + "\"");
        if (!joined)
            joined = std::make_unique<Joined>(conf, out_path);
        auto progress = line_progress(counter);
        unlocked([&] { joined->join.finish([&](std::uint64_t, std::uint64_t lines) { progress(lines); }); });
        joined->output.commit();
        joined.reset();
        counter.attr("reset")();
        report_done(conf, "concat");
        return nb::none();
    } catch (...) {
        joined.reset();
        if (!exists(failed_path(conf, "concat")))
            withdraw_claim(conf, "concat");
        throw;
    }
}

nb::object concat_files(nb::handle conf) { return concat_pieces(conf, nullptr); }

// ------------------------------------------------------------ configuration

nb::object absolute(nb::handle path) { return attr("_os").attr("path").attr("abspath")(path); }

void check_config(nb::handle conf) {
    conf.attr("setdefault")("inPath", "/dev/stdin");
    set_entry(conf, "inPath", absolute(entry(conf, "inPath")));
    conf.attr("setdefault")("outPath", "/dev/stdout");
    set_entry(conf, "outPath", absolute(entry(conf, "outPath")));
    conf.attr("setdefault")("interval", attr("SLEEP_DURATION"));
    conf.attr("setdefault")("threads", attr("numCPUs"));
    nb::object chunks = entry(conf, "numChunks");
    if (!chunks.is_none() && !truth(checked(PyObject_RichCompare(chunks.ptr(), nb::int_(0).ptr(), Py_GT))))
        log("error", "--chunks (number of splitted files) should be positive integer: " + text_of(chunks));
    std::string out = text_of(entry(conf, "outPath"));
    conf.attr("setdefault")("basename", nb::str(out.substr(out.rfind('/') + 1).c_str()));
    conf.attr("setdefault")("tmpdir",
                            checked(PyUnicode_Format(nb::str("./tmp-%s").ptr(), nb::make_tuple(entry(conf, "basename")).ptr())));
    set_entry(conf, "tmpdir", absolute(entry(conf, "tmpdir")));
}

// Settings a run cannot go on with; empty when all are usable.
std::string unusable_setting(nb::handle conf) {
    auto positive = [](nb::handle value) { return PyLong_Check(value.ptr()) && as_count(value) > 0; };
    nb::object split = entry(conf, "splitSize"), chunks = entry(conf, "numChunks");
    if (!split.is_none() && !positive(split))
        return "--splitsize (number of lines of each splitted file) should be positive integer: " + text_of(split);
    if (split.is_none() && !chunks.is_none() && !positive(chunks))
        return "--chunks (number of splitted files) should be positive integer: " + text_of(chunks);
    nb::object threads = entry(conf, "threads");
    if (!positive(threads))
        return "--threads (number of worker processes) should be positive integer: " + text_of(threads);
    nb::object interval = entry(conf, "interval");
    double seconds = PyNumber_Check(interval.ptr()) ? PyFloat_AsDouble(interval.ptr()) : NAN;
    if (PyErr_Occurred())
        PyErr_Clear();
    if (!std::isfinite(seconds) || seconds < 0)
        return "--interval (seconds) should be a finite number, not negative: " + text_of(interval);
    nb::object command = entry(conf, "command");
    if (command.is_none() || !truth(nb::str(command).attr("strip")()))
        return "the command should not be empty";
    return {};
}

// SIGTERM, and SIGHUP when the terminal goes away, end a run as an
// interrupt does: children stopped (they run in process groups of their own,
// which neither signal reaches), claims withdrawn; the command then exits
// 128 + the signal's number (143, 129).
// A signal ignored when the run starts (nohup) stays ignored.
// Children are reaped by this process, which an ignored SIGCHLD would
// prevent (the kernel would reap them itself); the default is put back for
// the run.
struct ChildSignalDefault {
    struct sigaction previous;
    bool changed = false;
    ChildSignalDefault() {
        if (::sigaction(SIGCHLD, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
            struct sigaction standard = {};
            standard.sa_handler = SIG_DFL;
            sigemptyset(&standard.sa_mask);
            changed = ::sigaction(SIGCHLD, &standard, nullptr) == 0;
        }
    }
    ~ChildSignalDefault() {
        if (changed)
            ::sigaction(SIGCHLD, &previous, nullptr);
    }
};

struct TerminationHandler {
    static constexpr const char *SIGNALS[] = {"SIGTERM", "SIGHUP"};
    nb::object previous[2];
    bool installed[2] = {false, false};
    TerminationHandler() {
        nb::object threading = nb::module_::import_("threading");
        if (!threading.attr("current_thread")().is(threading.attr("main_thread")()))
            return;
        nb::object signal = nb::module_::import_("signal");
        for (int i = 0; i < 2; ++i) {
            if (signal.attr("getsignal")(signal.attr(SIGNALS[i])).is(signal.attr("SIG_IGN")))
                continue;
            previous[i] = signal.attr("signal")(signal.attr(SIGNALS[i]), attr("_terminated"));
            installed[i] = true;
        }
    }
    ~TerminationHandler() {
        if (!installed[0] && !installed[1])
            return;
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        try {
            nb::object signal = nb::module_::import_("signal");
            for (int i = 0; i < 2; ++i)
                if (installed[i])
                    signal.attr("signal")(signal.attr(SIGNALS[i]),
                                          previous[i].is_none() ? signal.attr("SIG_DFL") : previous[i]);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("korvo.commands.fanout");
        }
        PyErr_Restore(type, value, trace);
    }
};

void terminated(nb::handle signum, nb::handle) {
    PyErr_SetObject(PyExc_SystemExit, nb::int_(128 + nb::cast<int>(signum)).ptr());
    throw nb::python_error();
}

void run_fanout(nb::handle conf_arg, nb::dict others) {
    nb::object conf = attr("Config")(conf_arg, **others);
    check_config(conf);
    std::string problem = unusable_setting(conf);
    if (!problem.empty())
        throw nb::value_error(problem.c_str());
    log("debug", text_of(conf));
    std::string id = worker_id();
    attr("files").attr("safeMakeDirs")(entry(conf, "tmpdir"));
    log("info", "Worker ID (Host+Proc): \"" + id + "\"");
    TerminationHandler termination;
    ChildSignalDefault child_signal;
    split_file(conf);
    std::unique_ptr<Joined> joined = early_join(conf);
    run_pieces(conf, joined ? &joined->join : nullptr);
    concat_pieces(conf, std::move(joined));
}

nb::object make_parser() {
    nb::object argparse = nb::module_::import_("argparse");
    nb::object parser =
        argparse.attr("ArgumentParser")("description"_a = "Execute command in multiple processes by splitting the target file");
    parser.attr("add_argument")("command", "help"_a = "shell command run on each piece: it reads the piece on its "
                                                      "standard input and writes its output to its standard output");
    parser.attr("add_argument")("--input", "-I", "dest"_a = "inPath", "default"_a = "/dev/stdin",
                                "help"_a = "path to input file for execution (default: /dev/stdin)");
    parser.attr("add_argument")("--output", "-O", "dest"_a = "outPath", "default"_a = "/dev/stdout",
                                "help"_a = "path to output file for execution (default: /dev/stdout)");
    nb::object int_type = nb::module_::import_("builtins").attr("int");
    nb::object float_type = nb::module_::import_("builtins").attr("float");
    parser.attr("add_argument")("--splitsize", "-s", "dest"_a = "splitSize", "type"_a = int_type, "default"_a = nb::none(),
                                "help"_a = "assign the size (number of lines) of each splitted file");
    parser.attr("add_argument")("--chunks", "-c", "dest"_a = "numChunks", "type"_a = int_type, "default"_a = nb::none(),
                                "help"_a = "assign the number of splitted files (default: same as --threads parameter)");
    std::string threads_help = "assign the maximum number of worker processes (default: " +
                               text_of(attr("numCPUs")) + " in your computer";
    parser.attr("add_argument")("--threads", "-n", "dest"_a = "threads", "type"_a = int_type, "default"_a = nb::none(),
                                "help"_a = threads_help);
    parser.attr("add_argument")("--tmpdir", "-t", "dest"_a = "tmpdir", "default"_a = nb::none(),
                                "help"_a = "assign the path of working directory (default: \"./tmp-[basename]\"");
    parser.attr("add_argument")("--verbose", "-v", "dest"_a = "verbose", "action"_a = "store_true",
                                "help"_a = "verbosely print progressive messages");
    parser.attr("add_argument")("--interval", "-i", "dest"_a = "interval", "type"_a = float_type,
                                "default"_a = attr("SLEEP_DURATION"),
                                "help"_a = "sleep time duration for each confirmation (default: %(default)s)");
    return parser;
}

// The command line: a usage error is argparse's (status 2); unusable
// numbers, a failed run or an interrupt end the command with 1 or 130 after
// the reason is logged.
void cmd_fanout(nb::handle args) {
    nb::object parser = make_parser();
    nb::object parsed = parser.attr("parse_args")(args);
    if (!truth(parsed.attr("command").attr("strip")()))
        parser.attr("error")("the command should not be empty");
    nb::object conf = attr("Config")();
    conf.attr("update")(nb::module_::import_("builtins").attr("vars")(parsed));
    log("debug", text_of(conf));
    korvo::host::command_exit([&] {
        // Unusable numbers end the run before anything is claimed.
        nb::object checked_conf = attr("Config")(conf);
        checked_conf.attr("setdefault")("threads", attr("numCPUs"));
        std::string problem = unusable_setting(checked_conf);
        if (!problem.empty()) {
            log("error", problem);
            return false;
        }
        try {
            attr("fanout")(conf);
        } catch (nb::python_error &e) {
            // The reader of the output has closed it (`| head`): the run
            // ends as a writer to a closed pipe does, without a word.
            if (e.matches(PyExc_BrokenPipeError)) {
                PyErr_SetObject(PyExc_SystemExit, nb::int_(128 + SIGPIPE).ptr());
                throw nb::python_error();
            }
            if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError))
                throw;
            log("error", text_of(e.value()));
            return false;
        }
        return true;
    });
}

void main_entry() { cmd_fanout(korvo::host::process_arguments()); }

// A failed system call of the core reaches the host as its OSError.
void translate_system_error(const std::exception_ptr &error, void *) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error &e) {
        // what() is "<path or call>: <reason>"; the host error takes the two
        // apart.
        std::string name = e.what(), reason = ": " + e.code().message();
        if (name.size() >= reason.size() && name.compare(name.size() - reason.size(), reason.size(), reason) == 0)
            name.resize(name.size() - reason.size());
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, name.c_str());
    }
}

pid_t piece_pid(const PieceProcess &process) { return process.child.pid; }

// ------------------------------------------------------------ the module's functions
// Host-style: their parameters show in inspect.signature and help(), and
// bind by position or keyword as a host function's do.

namespace host = korvo::host;

// Runs a function's body, raising the errors of the core as the host errors
// they stand for, as nanobind's own bindings do: a failed system call as
// OSError naming its file, a bad value as ValueError.
template <auto body>
struct HostErrors;
template <class R, class... A, R (*body)(A...)>
struct HostErrors<body> {
    static R call(A... args) {
        try {
            return body(args...);
        } catch (nb::python_error &) {
            throw;
        } catch (const nb::builtin_exception &e) {
            PyObject *type = PyExc_RuntimeError;
            switch (e.type()) {
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            default: break;
            }
            PyErr_SetString(type, e.what());
        } catch (const std::system_error &) {
            translate_system_error(std::current_exception(), nullptr);
        } catch (const std::invalid_argument &e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        }
        throw nb::python_error();
    }
};

// A phase name, as the claim files spell it.
std::string phase_of(nb::handle phase) {
    if (!PyUnicode_Check(phase.ptr()))
        throw nb::type_error(("a phase name should be a text, not " +
                              text_of(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(phase.ptr()))).attr("__name__")))
                                 .c_str());
    return text_of(phase);
}

std::string checkPhase(nb::handle conf, nb::handle phase) { return check_phase(conf, phase_of(phase)); }
std::string getPhaseCharge(nb::handle conf, nb::handle phase) { return phase_charge(conf, phase_of(phase)); }
bool checkPhaseCharge(nb::handle conf, nb::handle phase) { return check_phase_charge(conf, phase_of(phase)); }
bool reportInit(nb::handle conf, nb::handle phase) { return report_init(conf, phase_of(phase)); }
bool reportDone(nb::handle conf, nb::handle phase) { return report_done(conf, phase_of(phase)); }
bool waitPhaseDone(nb::handle conf, nb::handle phase) { return wait_phase_done(conf, phase_of(phase)); }
void fanout_call(nb::handle conf, nb::dict others) { run_fanout(conf, others); }

constexpr auto GET_CURRENT_WORKER_ID =
    host::signature("getCurrentWorkerID", "The worker ID: the host's node name, \":\" and the process ID.");
constexpr auto REPORT = host::signature(
    "report", {"filepath", "message"}, "Creates `filepath` holding `message` unless something is there already; True when it did.");
constexpr auto CHECK_FILE =
    host::signature("checkFile", {"filepath"}, "True (after a log line) when something exists at `filepath`.");
constexpr auto CHECK_PHASE =
    host::signature("checkPhase", {"conf", "phase"}, "The state of a phase: \"finished\", \"started\" or \"none\".");
constexpr auto GET_PHASE_CHARGE =
    host::signature("getPhaseCharge", {"conf", "phase"}, "The worker ID written in the phase's begin file.");
constexpr auto CHECK_PHASE_CHARGE = host::signature("checkPhaseCharge", {"conf", "phase"},
                                                    "True when the phase's begin file holds this process's worker ID.");
constexpr auto REPORT_INIT = host::signature(
    "reportInit", {"conf", "phase"}, "Claims a phase: True once this process's claim is written and confirmed after one interval.");
constexpr auto REPORT_DONE =
    host::signature("reportDone", {"conf", "phase"}, "Writes the phase's done file; False when it existed already.");
constexpr auto WAIT_PHASE_DONE = host::signature(
    "waitPhaseDone", {"conf", "phase"},
    "Returns True once the phase's done file exists; raises when its claim is withdrawn or its owner on this host "
    "no longer runs.");
constexpr auto INT2STR = host::signature("int2str", {"number", "digits", {"suppress", "'0'"}},
                                         "The decimal text of `number`, left-filled with `suppress` to `digits` characters.");
constexpr auto GET_SPLIT_PREFIX = host::signature(
    "getSplitPrefix", {"conf"}, "The path prefix of the piece files: the working directory followed by \"/split\".");
constexpr auto REMOVE = host::signature("remove", {"f"}, "Deletes a file given by path or as an open file object.");
constexpr auto GET_IN_BUFFER = host::signature(
    "getInBuffer", {"conf"},
    "Copies the input into the working directory's buffer file and counts its lines; returns the buffer, open in "
    "binary mode at its start.");
constexpr auto SPLIT_FILE = host::signature(
    "splitFile", {"conf"},
    "The split phase: True once the pieces exist (written here or by another invocation); an empty input makes "
    "one empty piece.");
constexpr auto WAIT_AVAILABLE_WORKER = host::signature(
    "waitAvailableWorker", {"conf", "workers", {"flush", "False"}},
    "Waits until the pool holds fewer children than the cap (none with `flush`), reaping ended children.");
constexpr auto RUN_WORKERS =
    host::signature("runWorkers", {"conf"}, "Runs the command on every piece this invocation can claim.");
constexpr auto CONCAT_FILES = host::signature(
    "concatFiles", {"conf"},
    "The concatenation phase: joins the piece outputs in order into the output, or waits for the invocation that "
    "does.");
constexpr auto CHECK_CONFIG =
    host::signature("checkConfig", {"conf"}, "Fills the defaults of a run's configuration in place.");
constexpr auto FANOUT = host::signature(
    "fanout", {{"conf", "None"}, "**others"},
    "Runs the command of `conf` (a Config, a mapping or None; keyword entries override it) over the pieces of its "
    "input and joins the outputs in order.\n\n"
    ">>> fanout(command='sort', inPath='in.txt', outPath='out.txt', splitSize=1000)");
constexpr auto CMD_FANOUT = host::signature("cmdFanout", {"args"}, "The command line: parses `args` and runs fanout.");
constexpr auto MAIN = host::signature("main", "Runs korvo-fanout with the process arguments.");

}  // namespace

KORVO_MODULE(fanout, m) {
    refs.module = m;
    m.doc() = "korvo-fanout: one shell command over the pieces of a large input, in several processes.";
    m.attr("_os") = nb::module_::import_("os");
    m.attr("_io") = nb::module_::import_("io");
    m.attr("_json") = nb::module_::import_("json");
    m.attr("_hashlib") = nb::module_::import_("hashlib");
    m.attr("files") = nb::module_::import_("korvo.common.files");
    m.attr("progress") = nb::module_::import_("korvo.common.progress");
    m.attr("logging") = nb::module_::import_("korvo.common.logging");
    m.attr("Config") = nb::module_::import_("korvo.common.config").attr("Config");
    m.attr("logger") = m.attr("logging").attr("getColorLogger")("korvo.commands.fanout");
    m.attr("_files_logger") = m.attr("logging").attr("getLogger")("korvo.common.files");
    m.attr("numCPUs") = nb::module_::import_("multiprocessing").attr("cpu_count")();
    m.attr("SLEEP_DURATION") = 1.0;

    nb::register_exception_translator(&translate_system_error);

    nb::class_<PieceProcess>(m, "_PieceProcess", "A running shell child of one piece.")
        .def_prop_ro("pid", &piece_pid, "The process ID of the piece's shell.");

    host::add_function<GET_CURRENT_WORKER_ID, HostErrors<getCurrentWorkerID>::call>(m);
    host::add_function<REPORT, HostErrors<report>::call>(m);
    host::add_function<CHECK_FILE, HostErrors<checkFile>::call>(m);
    host::add_function<CHECK_PHASE, HostErrors<checkPhase>::call>(m);
    host::add_function<GET_PHASE_CHARGE, HostErrors<getPhaseCharge>::call>(m);
    host::add_function<CHECK_PHASE_CHARGE, HostErrors<checkPhaseCharge>::call>(m);
    host::add_function<REPORT_INIT, HostErrors<reportInit>::call>(m);
    host::add_function<REPORT_DONE, HostErrors<reportDone>::call>(m);
    host::add_function<WAIT_PHASE_DONE, HostErrors<waitPhaseDone>::call>(m);
    host::add_function<INT2STR, HostErrors<int2str>::call>(m);
    host::add_function<GET_SPLIT_PREFIX, HostErrors<split_prefix>::call>(m);
    host::add_function<REMOVE, HostErrors<remove_file>::call>(m);
    host::add_function<GET_IN_BUFFER, HostErrors<get_in_buffer>::call>(m);
    host::add_function<SPLIT_FILE, HostErrors<split_file>::call>(m);
    host::add_function<WAIT_AVAILABLE_WORKER, HostErrors<wait_available_worker>::call>(m);
    host::add_function<RUN_WORKERS, HostErrors<run_workers>::call>(m);
    host::add_function<CONCAT_FILES, HostErrors<concat_files>::call>(m);
    host::add_function<CHECK_CONFIG, HostErrors<check_config>::call>(m);
    m.def("_terminated", &terminated, "signum"_a, "frame"_a);
    host::add_function<FANOUT, HostErrors<fanout_call>::call>(m);
    host::add_function<CMD_FANOUT, HostErrors<cmd_fanout>::call>(m);
    host::add_function<MAIN, HostErrors<main_entry>::call>(m);
}
