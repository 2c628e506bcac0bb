// The split phase: the run's configuration read into corpus::run_split_phase
// and kept in step with it (the run's identity, its counts, the
// configuration saved for the other invocations); and the host's own
// buffering of the input.
#include "fanout/module.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace korvo::fanout {

using namespace nb::literals;
using host::truth;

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

// Whether the JSON decoder's `error` is met at the end of the text: a
// value cut short, or a string that runs to the end.
bool at_the_end(nb::handle error) {
    if (truth(error.attr("msg").attr("startswith")("Unterminated string")))
        return true;
    nb::object rest = host::checked(
        PySequence_GetSlice(error.attr("doc").ptr(), nb::cast<Py_ssize_t>(error.attr("pos")), PY_SSIZE_T_MAX));
    return !truth(rest.attr("strip")());
}

// The configuration saved as `text`.
nb::dict saved_config(const std::string &text) {
    nb::object loaded;
    try {
        loaded = attr("_json").attr("loads")(nb::str(text.data(), text.size()));
    } catch (nb::python_error &e) {
        if (!e.matches(attr("_json").attr("JSONDecodeError")))
            throw;
        nb::handle error = e.value();
        throw corpus::ConfigurationFault((at_the_end(error) ? "is cut short (" : "is not JSON (") + text_of(error) +
                                         ")");
    }
    if (!PyDict_Check(loaded.ptr()))
        throw corpus::ConfigurationFault("holds no configuration");
    return nb::borrow<nb::dict>(loaded);
}

// The run identity of a saved configuration.
nb::object saved_identity_of(nb::handle saved) {
    nb::object identity = host::get_or_none(saved, nb::str("runIdentity"));
    if (!PyDict_Check(identity.ptr()))
        throw corpus::ConfigurationFault("holds no run identity");
    return identity;
}

// An integer entry of a saved dict; empty where it is missing or of
// another type.
std::optional<std::int64_t> saved_integer(nb::handle saved, const char *key) {
    nb::object value = host::get_or_none(saved, nb::str(key));
    if (!PyLong_CheckExact(value.ptr()))
        return std::nullopt;
    return as_count(value);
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
    identity.command = text("command");
    identity.in_path = text("inPath");
    identity.out_path = text("outPath");
    identity.input_size = saved_integer(saved, "inputSize");
    identity.input_mtime_ns = saved_integer(saved, "inputMtimeNs");
    identity.input_digest = text("inputDigest");
    return identity;
}

// The split phase's host: the run's configuration `conf`, kept in step
// with the phase.
class HostSplitObserver : public HostObserver<corpus::SplitPhaseObserver> {
public:
    explicit HostSplitObserver(nb::handle conf) : HostObserver(conf) {}

    corpus::RunIdentity identity(const std::string &digest) override {
        nb::gil_scoped_acquire locked;
        ours_ = run_identity(conf_, digest);
        return identity_of(ours_);
    }

    corpus::RunIdentity saved_identity(const std::string &config_text) override {
        nb::gil_scoped_acquire locked;
        return identity_of(saved_identity_of(saved_config(config_text)));
    }

    void buffered(std::uint64_t lines) override {
        nb::gil_scoped_acquire locked;
        set_entry(conf_, "lineCount", nb::int_(lines));
    }

    void record_split(const corpus::OwnedSplit &owned) override {
        nb::gil_scoped_acquire locked;
        // In the order the entries were first made, which the saved
        // configuration keeps.
        if (owned.buffered)
            set_entry(conf_, "lineCount", nb::int_(owned.split.lines));
        set_entry(conf_, "runIdentity", run_identity(conf_, owned.split.digest));
        if (!owned.buffered)
            set_entry(conf_, "lineCount", nb::int_(owned.split.lines));
        if (owned.sized_here)
            set_entry(conf_, "splitSize", nb::int_(owned.split.division.split_size));
        set_entry(conf_, "numChunks", nb::int_(owned.split.division.pieces));
        set_entry(conf_, "digits", nb::int_(std::to_string(owned.split.division.pieces).size()));
    }

    std::string configuration() override {
        nb::gil_scoped_acquire locked;
        return text_of(conf_.attr("to_json")("indent"_a = 4));
    }

    corpus::SavedCounts saved_counts(const std::string &config_path, const std::string &config_text) override;

    void adopt(const corpus::SavedCounts &counts) override {
        nb::gil_scoped_acquire locked;
        set_entry(conf_, "lineCount", nb::int_(*counts.line_count));
        set_entry(conf_, "splitSize", saved_["splitSize"]);
        set_entry(conf_, "numChunks", nb::int_(*counts.pieces));
        set_entry(conf_, "digits", nb::int_(*counts.digits));
        log("debug", text_of(conf_));
    }

private:
    // This invocation's identity as last given, and the configuration
    // last read.
    nb::dict ours_, saved_;
};

corpus::SavedCounts HostSplitObserver::saved_counts(const std::string &config_path, const std::string &config_text) {
    nb::gil_scoped_acquire locked;
    log("debug", text_of(conf_));
    log("info", "Updating the configuration with: " + config_path);
    saved_ = saved_config(config_text);
    corpus::SavedCounts counts;
    nb::object saved_identity = saved_identity_of(saved_);
    counts.same_run = saved_identity.equal(ours_);
    counts.identity = identity_of(saved_identity);
    counts.line_count = saved_integer(saved_, "lineCount");
    counts.split_size = saved_integer(saved_, "splitSize");
    counts.pieces = saved_integer(saved_, "numChunks");
    counts.digits = saved_integer(saved_, "digits");
    return counts;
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
    corpus::SplitPhaseOptions options;
    options.config_path = tmpdir(conf) + "/config.json";
    options.split = split_options(conf);
    HostSplitObserver observer(conf);
    return unlocked_phase([&] { return corpus::run_split_phase(options, claims.get(), observer); }) ==
           corpus::SplitPhaseEnd::joined_finished;
}

nb::object split_file(nb::handle conf) {
    split_phase(conf);
    return nb::bool_(true);
}

}  // namespace korvo::fanout
