// What the command modules share: the logging switches of --debug/--quiet
// for the duration of a run, the signals that interrupt it, and the exit
// status of a console entry.
#pragma once
#include <nanobind/nanobind.h>

#include <functional>
#include <type_traits>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Runs `body` inside `with logging.using_config(logger) as c:`, where first
// debug on means c.set_debug(True), c.set_quiet(False), then quiet on means
// c.set_quiet(True), c.set_debug(False) (so quiet wins). An error raised by
// `body` leaves the block through the layer's __exit__ with that error and
// then propagates.
KORVO_API void with_logging_switches(nb::handle logger, bool debug, bool quiet, const std::function<void()> &body);
// The same inside `with logging.using_config(logger, debug=debug, quiet=quiet):`,
// which writes each switch that is not None ("1" or "0") before the layer is
// entered.
KORVO_API void with_logging_switches(nb::handle logger, nb::handle debug, nb::handle quiet,
                                     const std::function<void()> &body);

// While one lives, SIGINT, SIGTERM and SIGHUP interrupt the run alike: the
// signal raises KeyboardInterrupt in the main thread, so that every path
// that cleans up after Ctrl-C cleans up after the others too, and is
// remembered for the exit status (interrupting_signal). A signal ignored
// when the guard is made (nohup) stays ignored. The previous handlers come
// back when the guard ends. A guard made while another one is in charge, or
// outside the main thread, changes nothing.
//
// The host runs a handler wherever the main thread happens to be, inside a
// finaliser or a weak reference's callback too, where the KeyboardInterrupt
// it raises is reported as ignored and dropped; and a handler pending when
// the guard ends would raise inside the restoring of the handlers. So the
// guard also keeps the signal its handler saw (take_seen_signal()), whether
// or not an exception carried it out of the guarded code, and its end never
// raises.
class KORVO_API InterruptingSignals {
  public:
    InterruptingSignals();
    ~InterruptingSignals();
    InterruptingSignals(const InterruptingSignals &) = delete;
    InterruptingSignals &operator=(const InterruptingSignals &) = delete;

    // Whether this guard put the handlers in place.
    bool in_charge() const { return in_charge_; }

  private:
    static constexpr int COUNT = 3;
    nb::object previous_[COUNT];
    bool installed_[COUNT] = {};
    bool in_charge_ = false;
};

// The number of the signal behind an interrupt of the run under way:
// SIGINT unless the guard's handler saw SIGTERM or SIGHUP.
KORVO_API int interrupting_signal();

// The signal that the handler of the guard last in charge saw (its end
// included), or 0 when it saw none; what the guard saw is forgotten then,
// so that an interrupt of a later call without a guard is not taken for it.
KORVO_API int take_seen_signal();

// While a guard is in charge, a write to a pipe whose reader has gone
// (`| head`) stops the run as SIGPIPE stops a process that does not ignore
// it (the interpreter does): when `error`, the errno of a failed write, is
// EPIPE, sets KeyboardInterrupt as the pending error, with SIGPIPE as the
// signal seen, and returns true. The run then unwinds as after any
// interrupt (temporary files removed, old outputs kept), says nothing, and
// the command dies of SIGPIPE. Outside a run, false: the caller raises its
// usual BrokenPipeError.
KORVO_API bool closed_pipe_stops_run(int error);

// Logs "interrupted" at error level through `logger`, once for each run
// (from the moment a guard takes charge): the paths that an interrupt
// unwinds through each say it, and only the first line is written. A run
// stopped by a closed pipe ends without it.
KORVO_API void log_interrupted(nb::handle logger);
// Logs `line` at warning level through `logger` as the run's one line
// about its interrupt, for a run whose log has words of its own for it:
// log_interrupted then adds no "interrupted" after it.
KORVO_API void log_interrupted_as(nb::handle logger, nb::handle line);

// Whether this process is one of the package's console commands (a korvo-*
// script), as the package found when it was first imported.
KORVO_API bool console_command();

// The body of a command's console entry, run under InterruptingSignals:
// returns None when `body` reports success, raises SystemExit(1) when it
// reports failure (it has logged why). An interrupt, or a signal that the
// guard saw while `body` went on or failed (the signal had been dropped, or
// turned into another error), ends the run with one "interrupted" line: a
// console command then dies of the signal (korvo._die_by_signal, the one
// way a command ends by a signal); called from a program, the entry raises
// SystemExit(128 + the signal's number): 130 for Ctrl-C, 143 for SIGTERM,
// 129 for SIGHUP. A closed pipe ends it the same way without a line: death
// by SIGPIPE, or SystemExit(141). Once the run of a console command is
// over, a signal ends the process at once, with the line "interrupted": the
// interpreter's shutdown would drop it.
KORVO_API nb::object command_exit(const std::function<bool()> &body);

// Runs `body`, a function that a program calls, under InterruptingSignals,
// so that SIGTERM and SIGHUP stop it as Ctrl-C does and it cleans up (its
// temporary files and folders removed, old outputs kept) or writes what a
// stop writes. Once the caller's handlers are back, the signal that stopped
// it is raised again, for the caller to meet as its own handler has it:
// Python's SIGINT handler raises KeyboardInterrupt, a default action ends
// the process, a handler of the program's runs, and an error it raises
// replaces what `body` returned or raised. Called within a run whose guard
// is in charge already (a console command's), `body` just runs: that run
// ends by the signal itself.
KORVO_API nb::object handing_signals_on(const std::function<nb::object()> &body);

namespace detail {

template <auto body>
struct HandingSignals;

template <class R, class... A, R (*body)(A...)>
struct HandingSignals<body> {
    static nb::object call(A... args) {
        return handing_signals_on([&]() -> nb::object {
            if constexpr (std::is_void_v<R>) {
                body(args...);
                return nb::none();
            } else {
                return nb::cast(body(args...));
            }
        });
    }
};

}  // namespace detail

// `body`, with the same parameters, run under handing_signals_on: what a
// function that writes outputs is bound as, so that every such function a
// program calls meets the signals alike.
//
//     host::add_function<DEALOUT, host::handing_signals<dealout_entry>>(m);
template <auto body>
inline constexpr auto handing_signals = &detail::HandingSignals<body>::call;

// Logs the caught `error` as one line "<kind>: <message>" (the kind alone
// for an empty message) at error level, without a traceback.
KORVO_API void log_failure(nb::handle logger, nb::python_error &error);

// The run of a command that says how it ended in its log: an interrupt is
// logged as "interrupted" (log_interrupted) and goes on; an error of the
// host's Exception class is logged by log_failure, and the run reports
// failure (false).
KORVO_API bool logging_failures(nb::handle logger, const std::function<bool()> &body);

// The console entry of a command whose only failures are errors it raises:
// command_exit around `command(sys.argv[1:])`. A failure to write standard
// output (print_joined) is logged by the package logger (log_failure) and
// is a failed run, after which a console command writes nothing more there;
// any other error goes on.
KORVO_API nb::object run_on_process_arguments(void (*command)(nb::handle args));

// argparse.ArgumentParser(description=description) with the positional
// argument "filepaths": metavar "filepath", one or more texts, `help`.
KORVO_API nb::object path_parser(const char *description, const char *help);

// sys.argv without the program name, as a new list.
KORVO_API nb::object process_arguments();

// print(" ".join(text_of(item) for item in items), flush=True) with the
// host's print, once every text is made: a full or closed standard output
// fails here, as an OSError that names the file "<stdout>" (as the host
// names the stream), not at the interpreter's exit.
KORVO_API void print_joined(nb::handle items, nb::object (*text_of)(nb::handle item));

// A command that prints one text per path argument, all on one line: the
// bodies of its print function (of a list of paths), of its command on an
// argument list and of its console entry.
//
//     constexpr host::PathListCommand FULLPATH{"Get absolute paths ...", "path of file ...", absolute_path};
//     host::def<host::PathList<FULLPATH>::print>(host::signature("printFullpathList", {"filepaths"}, ...))
struct PathListCommand {
    // The parser's description and the help of its paths.
    const char *description;
    const char *help;
    nb::object (*text_of)(nb::handle path);
};

template <const PathListCommand &command>
struct PathList {
    static void print(nb::handle filepaths) { print_joined(filepaths, command.text_of); }
    static void run(nb::handle args) {
        nb::object parser = path_parser(command.description, command.help);
        print(parser.attr("parse_args")(args).attr("filepaths"));
    }
    static nb::object main() { return run_on_process_arguments(run); }
};

}  // namespace korvo::host
