// The split phase: the input cut into line-aligned pieces in the working
// directory, by the invocation that claims it; the others wait for it and
// take its counts from the saved configuration.
#include "fanout/module.hpp"

#include "corpus/input_split.hpp"
#include "corpus/run_meeting.hpp"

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

// The split's settings from `conf`, read once.
corpus::SplitOptions split_options(nb::handle conf) {
    corpus::SplitOptions options;
    options.in_path = text_of(entry(conf, "inPath"));
    options.buffer_path = tmpdir(conf) + "/tmp.buffer";
    options.prefix = split_prefix(conf);
    std::int64_t size = as_count(conf.attr("get")("splitSize", nb::none()));
    std::int64_t chunks = as_count(conf.attr("get")("numChunks", entry(conf, "threads")));
    options.split_size = size > 0 ? static_cast<std::uint64_t>(size) : 0;
    options.chunks = size > 0 ? 1 : static_cast<std::uint64_t>(std::max<std::int64_t>(chunks, 0));
    options.threads = copy_threads(conf);
    return options;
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
    if (corpus::regular_input(in) && ::stat(in.c_str(), &st) == 0) {
        identity["inputSize"] = static_cast<long long>(st.st_size);
        identity["inputMtimeNs"] = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    if (!digest.empty())
        identity["inputDigest"] = nb::str(digest.c_str(), digest.size());
    return identity;
}

// The input copied into `buffer_path`, its line count stored in the
// configuration.
corpus::BufferedInput buffer_input(nb::handle conf, const std::string &buffer_path) {
    std::string in = text_of(entry(conf, "inPath"));
    HostPhaseObserver observer;
    corpus::BufferedInput buffered;
    {
        nb::gil_scoped_release released;
        buffered = corpus::buffer_input(in, buffer_path, observer);
    }
    set_entry(conf, "lineCount", nb::int_(buffered.lines));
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

// The owner's part of the split: the pieces written (see
// corpus::split_input), then the counts recorded in the configuration and
// saved for the other invocations.
void own_split(nb::handle conf, ConfClaims &claims, const corpus::SplitOptions &options,
               const std::string &config_path, std::unique_ptr<corpus::BackgroundScan> counting,
               std::optional<corpus::BufferedInput> buffered) {
    try {
        bool buffering = !counting && (buffered || !corpus::splits_in_place(options.in_path));
        HostPhaseObserver observer;
        corpus::SplitResult split;
        {
            nb::gil_scoped_release released;
            split = corpus::split_input(options, observer, std::move(counting), std::move(buffered));
        }
        // In the order the entries were first made, which the saved
        // configuration keeps.
        if (buffering)
            set_entry(conf, "lineCount", nb::int_(split.lines));
        set_entry(conf, "runIdentity", run_identity(conf, split.digest));
        if (!buffering)
            set_entry(conf, "lineCount", nb::int_(split.lines));
        if (options.split_size == 0)
            set_entry(conf, "splitSize", nb::int_(split.division.split_size));
        set_entry(conf, "numChunks", nb::int_(split.division.pieces));
        set_entry(conf, "digits", nb::int_(std::to_string(split.division.pieces).size()));
        write_config(conf, config_path);
        claims->mark_done("split");
    } catch (...) {
        claims->withdraw("split");
        throw;
    }
}

// The identity saved as a dict (see run_identity), for the comparison of
// runs; entries missing or of another type count as unknown.
corpus::RunIdentity identity_of(nb::handle saved) {
    corpus::RunIdentity identity;
    if (!PyDict_Check(saved.ptr()))
        return identity;
    auto text = [&](const char *key) {
        nb::object value = host::get_or_none(saved, nb::str(key));
        return PyUnicode_Check(value.ptr()) ? text_of(value) : std::string();
    };
    auto number = [&](const char *key) -> std::optional<std::int64_t> {
        nb::object value = host::get_or_none(saved, nb::str(key));
        if (!PyLong_CheckExact(value.ptr()))
            return std::nullopt;
        return as_count(value);
    };
    identity.command = text("command");
    identity.in_path = text("inPath");
    identity.out_path = text("outPath");
    identity.input_size = number("inputSize");
    identity.input_mtime_ns = number("inputMtimeNs");
    identity.input_digest = text("inputDigest");
    return identity;
}

// The run in the working directory met by an invocation that lost the
// split's claim, whose own identity is `ours` (see corpus::meet_run).
corpus::Meeting meet_run(ConfClaims &claims, const nb::dict &ours, const std::string &config_path) {
    corpus::RunIdentity own = identity_of(ours);
    auto found = [&] {
        nb::gil_scoped_acquire locked;
        return identity_of(host::get_or_none(saved_config(config_path), nb::str("runIdentity")));
    };
    HostPhaseObserver observer;
    nb::gil_scoped_release unlocked;
    return corpus::meet_run(claims.get(), own, found, observer);
}

// A stream invocation that lost the split. Its own bytes, buffered beside
// the run's, decide: the same bytes join the run (or find it finished);
// other bytes replace a finished run, and stop at once at an unfinished one.
// True when the run had written its output already.
bool split_as_stream_loser(nb::handle conf, const corpus::SplitOptions &options, const std::string &config_path) {
    ConfClaims claims(conf);
    std::string own_path = tmpdir(conf) + "/tmp.buffer." + corpus::worker_id();
    corpus::BufferedInput own = buffer_input(conf, own_path);
    try {
        corpus::Meeting met = meet_run(claims, run_identity(conf, own.digest), config_path);
        if (met != corpus::Meeting::claimed) {
            HostPhaseObserver observer;
            corpus::remove_buffer(own, observer);
            load_owner_config(conf, config_path, run_identity(conf, own.digest));
            return met == corpus::Meeting::joined_finished;
        }
        if (::rename(own_path.c_str(), options.buffer_path.c_str()) != 0) {
            claims->withdraw("split");
            throw std::system_error(errno, std::generic_category(), options.buffer_path);
        }
        own.file = corpus::Fd(own.file.release(), options.buffer_path);
        own_path = options.buffer_path;
        own_split(conf, claims, options, config_path, nullptr, std::move(own));
        return false;
    } catch (...) {
        own.file = corpus::Fd();
        ::unlink(own_path.c_str());
        throw;
    }
}

}  // namespace

nb::object get_in_buffer(nb::handle conf) {
    std::string buffer_path =
        text_of(host::checked(PyUnicode_Format(nb::str("%(tmpdir)s/tmp.buffer").ptr(), conf.ptr())));
    corpus::BufferedInput buffered = buffer_input(conf, buffer_path);
    try {
        nb::object file = attr("_io").attr("open")(buffered.file.get(), "r+b", "closefd"_a = true);
        buffered.file.release();
        file.attr("raw").attr("name") = nb::str(buffer_path.c_str());
        return file;
    } catch (...) {
        ::unlink(buffer_path.c_str());
        throw;
    }
}

bool split_phase(nb::handle conf) {
    ConfClaims claims(conf);
    std::string config_path = tmpdir(conf) + "/config.json";
    corpus::SplitOptions options = split_options(conf);
    // The lines of an input cut in place are counted from before the claim:
    // reading it changes nothing, and the count is dropped if the claim is
    // lost.
    std::unique_ptr<corpus::BackgroundScan> counting = corpus::start_counting(options);
    if (claims.claim("split")) {
        own_split(conf, claims, options, config_path, std::move(counting), std::nullopt);
        return false;
    }
    counting.reset();
    if (!corpus::regular_input(options.in_path))
        return split_as_stream_loser(conf, options, config_path);
    nb::dict ours = run_identity(conf);
    corpus::Meeting met = meet_run(claims, ours, config_path);
    if (met == corpus::Meeting::claimed) {
        own_split(conf, claims, options, config_path, corpus::start_counting(options), std::nullopt);
        return false;
    }
    load_owner_config(conf, config_path, ours);
    return met == corpus::Meeting::joined_finished;
}

nb::object split_file(nb::handle conf) {
    split_phase(conf);
    return nb::bool_(true);
}

}  // namespace korvo::fanout
