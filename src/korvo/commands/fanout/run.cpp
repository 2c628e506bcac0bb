// The run as a whole: the configuration's defaults and checks, the
// phases in turn (with the default action for its children's SIGCHLD), and
// the command line.
#include "fanout/module.hpp"

#include "host/command.hpp"
#include "host/replaced_output.hpp"

#include <cmath>
#include <csignal>
#include <stdexcept>

namespace korvo::fanout {

using namespace nb::literals;
using host::checked;
using host::truth;

namespace {

nb::object absolute(nb::handle path) { return attr("_os").attr("path").attr("abspath")(path); }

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

}  // namespace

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

void run_fanout(nb::handle conf_arg, nb::dict others) {
    nb::object conf = attr("Config")(conf_arg, **others);
    check_config(conf);
    std::string problem = unusable_setting(conf);
    if (!problem.empty())
        throw std::invalid_argument(problem);
    // The output's place before the input is split.
    host::check_output_place(entry(conf, "outPath"));
    log("debug", text_of(conf));
    std::string id = corpus::worker_id();
    corpus::check_readable(text_of(entry(conf, "inPath")));
    nb::object dir = entry(conf, "tmpdir");
    attr("files").attr("safeMakeDirs")(dir);
    // safeMakeDirs keeps its reason to itself: asked again, the system
    // tells it (a read-only file system, a missing permission).
    if (!truth(attr("_os").attr("path").attr("isdir")(dir)))
        attr("_os").attr("makedirs")(dir, "exist_ok"_a = true);
    log("info", "Worker ID (Host+Proc): \"" + id + "\"");
    // The run is bound under host::handing_signals (the command's under
    // command_exit): SIGTERM, and SIGHUP when the terminal goes away, end it
    // as an interrupt does, children stopped (they run in process groups of
    // their own, which no signal to this process reaches) and claims
    // withdrawn.
    ChildSignalDefault child_signal;
    bool finished_run = split_phase(conf);
    std::unique_ptr<corpus::JoinedPieces> joined = finished_run ? nullptr : early_join(conf);
    run_pieces(conf, joined ? &joined->join : nullptr);
    concat_pieces(conf, std::move(joined), finished_run);
}

namespace {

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
                                "help"_a = "seconds between two looks at the work of other invocations sharing the working "
                                          "directory, 0.01 at least (default: %(default)s)");
    return parser;
}

}  // namespace

// The command line: a usage error is argparse's (status 2); unusable
// numbers, a failed run or an interrupt end the command with 1, or 130, 143
// or 129, after the reason is logged.
void cmd_fanout(nb::handle args) {
    nb::object parser = make_parser();
    nb::object parsed = parser.attr("parse_args")(args);
    if (!truth(parsed.attr("command").attr("strip")()))
        parser.attr("error")("the command should not be empty");
    nb::object conf = attr("Config")();
    conf.attr("update")(nb::module_::import_("builtins").attr("vars")(parsed));
    log("debug", text_of(conf));
    host::command_exit([&] {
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
            if (e.matches(PyExc_KeyboardInterrupt)) {
                host::log_interrupted(attr("logger"));
                throw;
            }
            if (!e.matches(PyExc_RuntimeError) && !e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError))
                throw;
            log("error", text_of(e.value()));
            return false;
        }
        return true;
    });
}

}  // namespace korvo::fanout
