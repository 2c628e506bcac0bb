// korvo-fanout: one shell command over the pieces of a large input, in
// several child processes, on one or several hosts sharing a working
// directory; the outputs are joined in piece order. The registration of the
// module's functions; the phases are in the folder fanout/.
//
// Host-style functions: their parameters show in inspect.signature and
// help(), and bind by position or keyword as a host function's do.
#include "fanout/module.hpp"

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "text/utf8_escape.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;
namespace host = korvo::host;
namespace corpus = korvo::corpus;
namespace fanout = korvo::fanout;

namespace {

using fanout::text_of;

nb::str getCurrentWorkerID() {
    std::string id = corpus::worker_id();
    return nb::str(id.c_str(), id.size());
}

bool report(nb::handle filepath, nb::handle message) {
    fanout::HostPhaseObserver observer;
    return corpus::report_file(text_of(filepath), text_of(message), observer);
}

// The answer holds only for the moment it is asked: another process sharing the directory may
// create the file right after. Code that must be the sole creator has to go by the result of
// report instead.
bool checkFile(nb::handle filepath) {
    fanout::HostPhaseObserver observer;
    return corpus::check_file(text_of(filepath), observer);
}

// A phase name, as the claim files spell it.
std::string phase_of(nb::handle phase) {
    // Without this check a number or None would have to be turned into a file name somehow. A
    // phase given as 1 raises TypeError with "a phase name should be a text, not int".
    if (!PyUnicode_Check(phase.ptr())) {
        std::string type = text_of(nb::borrow(reinterpret_cast<PyObject *>(Py_TYPE(phase.ptr()))).attr("__name__"));
        PyErr_SetString(PyExc_TypeError, ("a phase name should be a text, not " + type).c_str());
        throw nb::python_error();
    }
    return text_of(phase);
}

std::string checkPhase(nb::handle conf, nb::handle phase) {
    // The phase functions check the name before they build ConfClaims, so a name of the wrong type
    // is reported first, whatever conf holds.
    std::string name = phase_of(phase);
    return fanout::ConfClaims(conf)->state(name);
}

std::string getPhaseCharge(nb::handle conf, nb::handle phase) {
    std::string name = phase_of(phase);
    // Kept in a variable, unlike in the neighbouring functions, because the claims are needed a
    // second time to word the error for an owner that is not UTF-8.
    fanout::ConfClaims claims(conf);
    std::string owner = claims->charge(name);
    // Any text is given back as it stands; bytes that are no text, refused.
    if (!korvo::text::is_utf8(owner))
        throw corpus::DamagedFile(claims->unnamed_claim(name, corpus::text_fault(owner)));
    return owner;
}

// The worker ID includes the process ID, so this is True for the claiming process alone: a child
// it started has another ID and gets False.
bool checkPhaseCharge(nb::handle conf, nb::handle phase) {
    std::string name = phase_of(phase);
    return fanout::ConfClaims(conf)->confirm(name);
}

// The claim functions work as a sequence. The process that gets True here does the phase's work
// and then calls reportDone; one that gets False leaves the work alone and can call waitPhaseDone,
// which returns once the done file is there. A claimant that skips reportDone keeps the others
// waiting until its claim is withdrawn or, on the same host, its process ends.
bool reportInit(nb::handle conf, nb::handle phase) {
    std::string name = phase_of(phase);
    // claim and wait_done are called on ConfClaims itself, whereas state, charge, confirm and
    // mark_done are reached through its arrow operator.
    return fanout::ConfClaims(conf).claim(name);
}

bool reportDone(nb::handle conf, nb::handle phase) {
    std::string name = phase_of(phase);
    return fanout::ConfClaims(conf)->mark_done(name);
}

bool waitPhaseDone(nb::handle conf, nb::handle phase) {
    std::string name = phase_of(phase);
    // Returns normally only when the phase is done; a withdrawn claim or a dead owner leaves as an
    // exception. That is why the result below is a constant and False is never returned.
    fanout::ConfClaims(conf).wait_done(name);
    return true;
}

nb::str int2str(nb::handle number, nb::handle digits, nb::handle suppress) {
    nb::str text = nb::str(number);
    // The width counts the characters of the whole text, a minus sign included. With digits 3 and
    // "0", 7 has fill 2 and becomes "007", while -7 has fill 1 and becomes "0-7".
    Py_ssize_t fill = nb::cast<Py_ssize_t>(digits) - static_cast<Py_ssize_t>(nb::len(text));
    // A text already wide enough is never cut: 1234 with digits 3 has fill -1 and stays "1234".
    // Piece names padded this way stop sorting in number order once a number outgrows the width.
    if (fill <= 0)
        return text;
    // The whole of `suppress` is repeated `fill` times, so only a one-character text gives exactly
    // `digits` characters: "ab" with fill 2 adds four.
    nb::object padding = host::checked(PySequence_Repeat(nb::str(suppress).ptr(), fill));
    return nb::borrow<nb::str>(host::checked(PyUnicode_Concat(padding.ptr(), text.ptr())));
}

// These wrappers fit the phase functions to the host signatures below: the second argument of
// run_pieces and concat_pieces is not offered to the host and is passed as null.
void run_workers(nb::handle conf) { fanout::run_pieces(conf, nullptr); }
nb::object concat_files(nb::handle conf) { return fanout::concat_pieces(conf, nullptr); }
void fanout_call(nb::handle conf, nb::dict others) { fanout::run_fanout(conf, others); }
// The arguments are read when main is called, not when the module is loaded.
void main_entry() { fanout::cmd_fanout(host::process_arguments()); }

// The signatures are template arguments of add_function in the registration below, so they have to
// be constant expressions. Parameter names must stand in the order of the C++ function's
// parameters, since callers may bind by position.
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
    "reportInit", {"conf", "phase"}, "Claims a phase: True when this process created the phase's begin file.");
constexpr auto REPORT_DONE =
    host::signature("reportDone", {"conf", "phase"}, "Writes the phase's done file; False when it existed already.");
constexpr auto WAIT_PHASE_DONE = host::signature(
    "waitPhaseDone", {"conf", "phase"},
    "Returns True once the phase's done file exists; raises when its claim is withdrawn or its owner on this host "
    "no longer runs.");
// A default is given as host source text: the inner quotes make it the string '0', not the number
// 0.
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
// The "**others" entry gathers the remaining keywords into the nb::dict that fanout_call takes,
// which is how single settings can be given without a configuration.
constexpr auto FANOUT = host::signature(
    "fanout", {{"conf", "None"}, "**others"},
    "Runs the command of `conf` (a Config, a mapping or None; keyword entries override it) over the pieces of its "
    "input and joins the outputs in order.\n\n"
    ">>> fanout(command='sort', inPath='in.txt', outPath='out.txt', splitSize=1000)");
constexpr auto CMD_FANOUT = host::signature("cmdFanout", {"args"}, "The command line: parses `args` and runs fanout.");
constexpr auto MAIN = host::signature("main", "Runs korvo-fanout with the process arguments.");

}  // namespace

KORVO_MODULE(fanout, m) {
    // Set before anything else, so that the module is already in refs when register_pieces runs.
    fanout::refs.module = m;
    m.doc() = "korvo-fanout: one shell command over the pieces of a large input, in several processes.";
    m.attr("_os") = nb::module_::import_("os");
    m.attr("_io") = nb::module_::import_("io");
    m.attr("_json") = nb::module_::import_("json");
    m.attr("files") = nb::module_::import_("korvo.common.files");
    m.attr("progress") = nb::module_::import_("korvo.common.progress");
    m.attr("logging") = nb::module_::import_("korvo.common.logging");
    m.attr("Config") = nb::module_::import_("korvo.common.config").attr("Config");
    // Reads the "logging" attribute set above, so these lines must stay after it.
    m.attr("logger") = m.attr("logging").attr("getColorLogger")("korvo.commands.fanout");
    m.attr("_files_logger") = m.attr("logging").attr("getLogger")("korvo.common.files");
    // Counted once, when the module is loaded; the attribute holds the number, not the function.
    m.attr("numCPUs") = nb::module_::import_("multiprocessing").attr("cpu_count")();
    m.attr("SLEEP_DURATION") = 1.0;

    fanout::register_pieces(m);

    // The host sees the name in the signature, not the C++ one: run_workers is registered as
    // runWorkers and split_prefix as getSplitPrefix. Renaming a C++ function therefore leaves the
    // host's interface as it is, while changing a signature's name does not.
    host::add_function<GET_CURRENT_WORKER_ID, getCurrentWorkerID>(m);
    host::add_function<REPORT, report>(m);
    host::add_function<CHECK_FILE, checkFile>(m);
    host::add_function<CHECK_PHASE, checkPhase>(m);
    host::add_function<GET_PHASE_CHARGE, getPhaseCharge>(m);
    host::add_function<CHECK_PHASE_CHARGE, checkPhaseCharge>(m);
    host::add_function<REPORT_INIT, reportInit>(m);
    host::add_function<REPORT_DONE, reportDone>(m);
    host::add_function<WAIT_PHASE_DONE, waitPhaseDone>(m);
    host::add_function<INT2STR, int2str>(m);
    host::add_function<GET_SPLIT_PREFIX, fanout::split_prefix>(m);
    host::add_function<REMOVE, fanout::remove_file>(m);
    host::add_function<GET_IN_BUFFER, fanout::get_in_buffer>(m);
    host::add_function<SPLIT_FILE, fanout::split_file>(m);
    host::add_function<WAIT_AVAILABLE_WORKER, fanout::wait_available_worker>(m);
    host::add_function<RUN_WORKERS, run_workers>(m);
    host::add_function<CONCAT_FILES, concat_files>(m);
    host::add_function<CHECK_CONFIG, fanout::check_config>(m);
    // Of these registrations only this one is wrapped in handing_signals; cmdFanout and main are
    // registered directly.
    host::add_function<FANOUT, host::handing_signals<fanout_call>>(m);
    host::add_function<CMD_FANOUT, fanout::cmd_fanout>(m);
    host::add_function<MAIN, main_entry>(m);
}
