#include "host/command.hpp"

#include "host/errors.hpp"
#include "host/handled.hpp"
#include "host/objects.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <utility>

namespace korvo::host {

namespace {

constexpr const char *INTERRUPTING[] = {"SIGINT", "SIGTERM", "SIGHUP"};

// The file name of standard output in the errors of writing it.
constexpr const char *STANDARD_OUTPUT = "<stdout>";

// Set by the handlers, read once the interrupt has ended the run; the
// handlers run in the main thread only.
int latest_signal = SIGINT;
bool seen_signal = false;
bool guard_in_charge = false;
bool interrupted_logged = false;

void interrupt(int signum, nb::handle) {
    latest_signal = signum;
    seen_signal = true;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw nb::python_error();
}

// signal.signal(number, handler), which first runs the handlers of the
// signals that came meanwhile: a KeyboardInterrupt of the guard's own
// handler is kept in seen_signal, and the call made again.
void set_handler(nb::handle signal, nb::handle number, nb::handle handler) {
    for (;;) {
        try {
            signal.attr("signal")(number, handler);
            return;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_KeyboardInterrupt) || !seen_signal)
                throw;
        }
    }
}

// Once a console command's run is over, the interpreter still has to shut
// down, and a signal that comes then would only be marked for a handler that
// no longer runs (the shutdown drops what is marked): the command would exit
// as if never stopped. From the end of the run on, the signals are handled
// here, outside the interpreter, and end the process at once.
void end_at_once(int signum) {
    static const char line[] = "interrupted\n";
    ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
    (void)written;
    ::raise(signum);
}

void end_late_signals_at_once() {
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (::sigaction(signum, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction at_once = {};
        at_once.sa_handler = end_at_once;
        sigemptyset(&at_once.sa_mask);
        // The handler's own raise then meets the default action.
        at_once.sa_flags = SA_RESETHAND | SA_NODEFER;
        ::sigaction(signum, &at_once, nullptr);
    }
    // One that came just before is still marked for the package's handler,
    // which ends the command as well.
    if (PyErr_CheckSignals() != 0)
        PyErr_Clear();
}

// What a failed write left in sys.stdout's buffer would fail again as the
// interpreter flushes it on its way out ("Exception ignored", status 120):
// it goes to /dev/null instead.
void discard_standard_output() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

nb::object using_config() { return nb::module_::import_("korvo.common.logging").attr("using_config"); }

// `with manager as layer: switch(layer); body()`.
void within_layer(nb::object manager, const std::function<void(nb::handle layer)> &switch_layer,
                  const std::function<void()> &body) {
    nb::object layer = manager.attr("__enter__")();
    try {
        switch_layer(layer);
        body();
    } catch (nb::python_error &error) {
        // An error set by native code (an interrupt seen by a signal check)
        // has no exception object yet: the protocol needs one, and None for
        // a traceback that no host frame made.
        nb::object exception = exception_object(error);
        nb::object trace = nb::steal(PyException_GetTraceback(exception.ptr()));
        nb::object kind = nb::borrow(exception.type());
        manager.attr("__exit__")(kind, exception, trace.is_valid() ? trace : nb::none());
        PyErr_Restore(kind.release().ptr(), exception.release().ptr(), trace.release().ptr());
        throw nb::python_error();
    }
    manager.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

}  // namespace

InterruptingSignals::InterruptingSignals() {
    if (guard_in_charge)
        return;
    nb::object threading = nb::module_::import_("threading");
    if (!threading.attr("current_thread")().is(threading.attr("main_thread")()))
        return;
    nb::object signal = nb::module_::import_("signal");
    nb::object handler = nb::cpp_function(interrupt, nb::name("interrupt"));
    latest_signal = SIGINT;
    seen_signal = interrupted_logged = false;
    for (int i = 0; i < COUNT; ++i) {
        nb::object number = signal.attr(INTERRUPTING[i]);
        if (signal.attr("getsignal")(number).is(signal.attr("SIG_IGN")))
            continue;
        previous_[i] = signal.attr("signal")(number, handler);
        installed_[i] = true;
    }
    in_charge_ = guard_in_charge = true;
}

InterruptingSignals::~InterruptingSignals() {
    if (!in_charge_)
        return;
    guard_in_charge = false;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        nb::object signal = nb::module_::import_("signal");
        for (int i = 0; i < COUNT; ++i)
            if (installed_[i])
                set_handler(signal, signal.attr(INTERRUPTING[i]),
                            previous_[i].is_none() ? signal.attr("SIG_DFL") : previous_[i]);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("restoring the signal handlers of a run");
    }
    PyErr_Restore(type, value, trace);
}

int interrupting_signal() { return seen_signal ? latest_signal : SIGINT; }

int take_seen_signal() {
    const int seen = seen_signal ? latest_signal : 0;
    seen_signal = false;
    latest_signal = SIGINT;
    return seen;
}

bool closed_pipe_stops_run(int error) {
    if (error != EPIPE || !guard_in_charge)
        return false;
    latest_signal = SIGPIPE;
    seen_signal = true;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

void log_interrupted(nb::handle logger) {
    if (interrupted_logged || interrupting_signal() == SIGPIPE)
        return;
    interrupted_logged = true;
    logger.attr("error")("interrupted");
}

void log_interrupted_as(nb::handle logger, nb::handle line) {
    interrupted_logged = true;
    logger.attr("warning")(line);
}

bool console_command() {
    PyObject *package = PyImport_GetModule(nb::str("korvo").ptr());
    if (!package) {
        PyErr_Clear();
        return false;
    }
    nb::object held = nb::steal(package);
    return nb::hasattr(held, "_console_command") && truth(held.attr("_console_command"));
}

void with_logging_switches(nb::handle logger, bool debug, bool quiet, const std::function<void()> &body) {
    auto switch_layer = [&](nb::handle layer) {
        if (debug) {
            layer.attr("set_debug")(true);
            layer.attr("set_quiet")(false);
        }
        if (quiet) {
            layer.attr("set_quiet")(true);
            layer.attr("set_debug")(false);
        }
    };
    within_layer(using_config()(logger), switch_layer, body);
}

void with_logging_switches(nb::handle logger, nb::handle debug, nb::handle quiet,
                           const std::function<void()> &body) {
    within_layer(using_config()(logger, nb::arg("debug") = debug, nb::arg("quiet") = quiet), [](nb::handle) {},
                 body);
}

void log_failure(nb::handle logger, nb::python_error &error) {
    nb::object exception = exception_object(error);
    nb::str kind(exception.type().attr("__name__"));
    nb::str message(exception);
    logger.attr("error")(truth(message) ? nb::object(nb::str("{}: {}").format(kind, message)) : nb::object(kind));
}

bool logging_failures(nb::handle logger, const std::function<bool()> &body) {
    try {
        return body();
    } catch (nb::python_error &error) {
        if (error.matches(PyExc_KeyboardInterrupt)) {
            log_interrupted(logger);
            throw;
        }
        if (!error.matches(PyExc_Exception))
            throw;
        log_failure(logger, error);
        return false;
    }
}

nb::object command_exit(const std::function<bool()> &body) {
    bool succeeded = false, interrupted = false;
    try {
        InterruptingSignals signals;
        succeeded = body();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_KeyboardInterrupt) && !seen_signal)
            throw;
        interrupted = true;
    }
    if (interrupted || seen_signal)
        log_interrupted(nb::module_::import_("korvo").attr("logger"));
    const int seen = take_seen_signal();
    if (!interrupted && !seen) {
        if (console_command())
            end_late_signals_at_once();
        if (succeeded)
            return nb::none();
        PyErr_SetObject(PyExc_SystemExit, nb::int_(1).ptr());
        throw nb::python_error();
    }
    const int signum = seen ? seen : SIGINT;
    if (console_command())
        nb::module_::import_("korvo").attr("_die_by_signal")(signum);
    PyErr_SetObject(PyExc_SystemExit, nb::int_(128 + signum).ptr());
    throw nb::python_error();
}

nb::object handing_signals_on(const std::function<nb::object()> &body) {
    nb::object result;
    std::optional<nb::python_error> failure;
    {
        InterruptingSignals signals;
        if (!signals.in_charge())
            return body();
        try {
            result = body();
        } catch (nb::python_error &error) {
            failure.emplace(std::move(error));
        }
    }
    // Taken once the guard has ended: its end may have seen one too.
    if (const int seen = take_seen_signal())
        nb::module_::import_("signal").attr("raise_signal")(seen);
    if (failure)
        throw std::move(*failure);
    return result;
}

nb::object path_parser(const char *description, const char *help) {
    nb::object parser = nb::module_::import_("argparse").attr("ArgumentParser")(nb::arg("description") = description);
    parser.attr("add_argument")("filepaths", nb::arg("metavar") = "filepath", nb::arg("nargs") = "+",
                                nb::arg("type") = nb::handle(reinterpret_cast<PyObject *>(&PyUnicode_Type)),
                                nb::arg("help") = help);
    return parser;
}

nb::object run_on_process_arguments(void (*command)(nb::handle args)) {
    return command_exit([command] {
        try {
            command(process_arguments());
        } catch (nb::python_error &error) {
            if (!error.matches(PyExc_OSError) || !equals(error.value().attr("filename"), nb::str(STANDARD_OUTPUT)))
                throw;
            log_failure(nb::module_::import_("korvo").attr("logger"), error);
            if (console_command())
                discard_standard_output();
            return false;
        }
        return true;
    });
}

nb::object process_arguments() {
    nb::object argv = nb::module_::import_("sys").attr("argv");
    return checked(PySequence_GetSlice(argv.ptr(), 1, PY_SSIZE_T_MAX));
}

void print_joined(nb::handle items, nb::object (*text_of)(nb::handle item)) {
    nb::list texts;
    for (nb::handle item : items)
        texts.append(text_of(item));
    nb::object line = nb::str(" ").attr("join")(texts);
    nb::object print = nb::module_::import_("builtins").attr("print");
    naming_file(nb::str(STANDARD_OUTPUT), [&] { print(line, nb::arg("flush") = true); });
}

}  // namespace korvo::host
