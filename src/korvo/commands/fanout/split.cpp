// The split phase: the input cut into line-aligned pieces in the working
// directory, by the invocation that claims it; the others wait for it and
// take its counts from the saved configuration.
#include "fanout/module.hpp"

#include "corpus/division.hpp"
#include "corpus/fan_files.hpp"
#include "corpus/parallel_copy.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvo::fanout {

using namespace nb::literals;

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

namespace {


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
        nb::object view = nb::steal(
            PyMemoryView_FromMemory(const_cast<char *>(data), static_cast<Py_ssize_t>(size), PyBUF_READ));
        if (!view.is_valid())
            throw nb::python_error();
        hasher.attr("update")(view);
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
        nb::object counter =
            host::quiet_status() ? nb::none() : attr("progress").attr("SpeedCounter")("header"_a = "buffering");
        nb::object hasher = attr("_hashlib").attr("sha256")();
        host::ProgressSink sink(counter);
        auto seen = hashing(hasher);
        {
            nb::gil_scoped_release released;
            copied = corpus::copy_counting_lines(input, buffer, sink, seen);
        }
        sink.finish();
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
    nb::object saved_identity = host::get_or_none(saved, nb::str("runIdentity"));
    if (!saved_identity.equal(identity))
        throw std::runtime_error("the working directory " + tmpdir(conf) + " belongs to another run (" +
                                 text_of(saved_identity) + "); choose another --tmpdir or remove it");
    auto integer = [&](const char *name) -> std::int64_t {
        nb::object value = host::get_or_none(saved, nb::str(name));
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

// The division of `lines` lines by the configured split size or piece
// count, recorded in the configuration.
corpus::Division divide(nb::handle conf, std::uint64_t lines, nb::handle split_size, nb::handle chunks) {
    std::int64_t configured = as_count(split_size);
    if (configured <= 0 && as_count(chunks) <= 0)
        throw std::invalid_argument("a piece count must be positive");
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
    return division;
}

// Writes the pieces of the scanned input `source` (the file `name`) into
// the working directory, under a status line.
void write_pieces(nb::handle conf, int source, const std::string &name, const corpus::LineScan &scan,
                  const corpus::Division &division, std::uint64_t lines) {
    std::string prefix = split_prefix(conf);
    log("info", "Splitting into: \"" + prefix + ".*\"");
    nb::object counter = attr("progress").attr("SpeedCounter")("header"_a = "splitting", "max_count"_a = lines);
    host::ProgressSink sink(counter);
    std::vector<std::string> paths;
    for (std::uint64_t n = 1; n <= division.pieces; ++n)
        paths.push_back(prefix + "." + piece_number(n, division.pieces) + ".in");
    unsigned threads = copy_threads(conf);
    {
        nb::gil_scoped_release released;
        corpus::split_into_pieces(source, name, scan, division.split_size, paths, threads, sink);
    }
    sink.finish();
}

// The owner's part of the split. A `direct` input is cut where it lies
// (`counting`, when there, scans it); anything else is copied into the
// buffer file first, unless `buffered` holds it there already.
void own_split(nb::handle conf, const std::string &config_path, bool direct,
               std::unique_ptr<corpus::BackgroundScan> counting, std::optional<Buffered> buffered) {
    ConfClaims claims(conf);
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
            nb::object counter = !direct || host::quiet_status()
                                     ? nb::none()
                                     : attr("progress").attr("SpeedCounter")("header"_a = "buffering");
            host::ProgressSink sink(counter);
            {
                nb::gil_scoped_release released;
                scan = counting ? counting->result(sink) : corpus::scan_lines(input.get(), input.name(), sink);
            }
            sink.finish();
        }
        if (direct) {
            set_entry(conf, "lineCount", nb::int_(scan.lines));
            log("info", "Lines: " + std::to_string(scan.lines));
        }
        std::uint64_t lines = nb::cast<std::uint64_t>(entry(conf, "lineCount"));
        corpus::Division division = divide(conf, lines, split_size, chunks);
        int source = counting ? counting->fd() : input.get();
        write_pieces(conf, source, counting ? counting->name() : input.name(), scan, division, lines);
        log("info", "Finished to split");
        remove_file(buffer);
        write_config(conf, config_path);
        claims->mark_done("split");
    } catch (...) {
        ::unlink(buffer_path.c_str());
        claims->withdraw("split");
        throw;
    }
}

// A stream invocation that lost the split. Its own bytes, buffered beside
// the run's, decide: the same bytes join the run (or find it finished);
// other bytes replace a finished run, and stop at once at an unfinished one.
void split_as_stream_loser(nb::handle conf, const std::string &config_path) {
    ConfClaims claims(conf);
    std::string own_path = tmpdir(conf) + "/tmp.buffer." + corpus::worker_id();
    Buffered own = buffer_input(conf, own_path);
    try {
        for (;;) {
            claims.wait_done("split");
            nb::object theirs = host::get_or_none(saved_config(config_path), nb::str("runIdentity"));
            nb::object digest = PyDict_Check(theirs.ptr()) ? host::get_or_none(theirs, nb::str("inputDigest"))
                                                            : nb::none();
            if (!digest.is_none() && text_of(digest) == own.digest) {
                remove_file(own.file);
                load_owner_config(conf, config_path, run_identity(conf, own.digest));
                return;
            }
            if (!claims->run_finished() || !claims->clear_finished_run())
                throw std::runtime_error("the working directory " + tmpdir(conf) +
                                         " holds an unfinished run of other input; " + claims->start_afresh() +
                                         ", or pass -t with another working directory");
            log("info", "Replacing the finished run in " + tmpdir(conf) + " (its input: " +
                            (digest.is_none() ? std::string("unknown") : text_of(digest)) +
                            "; this one: " + own.digest + ")");
            if (claims.claim("split")) {
                std::string buffer_path = tmpdir(conf) + "/tmp.buffer";
                if (::rename(own_path.c_str(), buffer_path.c_str()) != 0) {
                    claims->withdraw("split");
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



}  // namespace

nb::object get_in_buffer(nb::handle conf) {
    std::string buffer_path = text_of(host::checked(PyUnicode_Format(nb::str("%(tmpdir)s/tmp.buffer").ptr(), conf.ptr())));
    return buffer_input(conf, buffer_path).file;
}

nb::object split_file(nb::handle conf) {
    ConfClaims claims(conf);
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
    if (!claims.claim("split")) {
        counting.reset();
        if (regular_input(in)) {
            claims.wait_done("split");
            load_owner_config(conf, config_path, run_identity(conf));
        } else {
            split_as_stream_loser(conf, config_path);
        }
        return nb::bool_(true);
    }
    own_split(conf, config_path, direct, std::move(counting), std::nullopt);
    return nb::bool_(true);
}

}  // namespace korvo::fanout
