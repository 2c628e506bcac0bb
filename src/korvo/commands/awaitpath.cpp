// korvo-awaitpath: waits until every given path exists.
#include <nanobind/nanobind.h>

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
namespace host = korvo::host;

namespace {

// `refs` is filled once, while the module loads, and then read by both `await_paths` and
// `awaitpath_main`. The logger has to be stored before either of them can be called.
struct ModuleRefs {
    host::ModuleRef logger;
} refs;

// Parses `args` and waits for each path in turn; true when every path was
// found, false when a wait timed out (the waits go on with the next path).
bool await_paths(nb::handle args) {
    nb::object parser = host::path_parser("wait until file will be found", "file path for waiting");
    // argparse calls this type on option texts only, so "-i 0.5" gives 0.5 while the defaults 0
    // and 1 stay the integers written here.
    nb::handle float_type = reinterpret_cast<PyObject *>(&PyFloat_Type);
    parser.attr("add_argument")("-q", "--quiet", nb::arg("action") = "store_true", nb::arg("help") = "quiet mode");
    parser.attr("add_argument")("-D", "--debug", nb::arg("action") = "store_true", nb::arg("help") = "debug mode");
    parser.attr("add_argument")(
        "-d", "--delay", nb::arg("type") = float_type, nb::arg("default") = 0,
        nb::arg("help") = "duration to waiting time before the first check (default: %(default)s)");
    parser.attr("add_argument")("-i", "--interval", nb::arg("type") = float_type, nb::arg("default") = 1,
                                nb::arg("help") = "interval for next trial (default: %(default)s seconds)");
    parser.attr("add_argument")("-t", "--timeout", nb::arg("type") = float_type, nb::arg("default") = 0,
                                nb::arg("help") = "time limit in waiting file");
    // Bad arguments and --help end in SystemExit here, before the logging switches are touched and
    // before any path is waited for.
    nb::object options = parser.attr("parse_args")(args);

    bool all_found = true;
    nb::handle logger = refs.logger;
    // The debug switch comes first, then the quiet one. The waits run inside the callback so that
    // what they log falls under these switches, and `all_found` carries the result out.
    host::with_logging_switches(logger, host::truth(options.attr("debug")), host::truth(options.attr("quiet")), [&] {
        logger.attr("debug")(options);
        // What files.awaitpath does, path by path, keeping each result.
        nb::object wait_file = nb::module_::import_("korvo.common.files").attr("wait_file");
        for (nb::handle path : options.attr("filepaths")) {
            nb::object found = wait_file(path, nb::arg("interval") = options.attr("interval"),
                                         nb::arg("timeout") = options.attr("timeout"),
                                         nb::arg("delay") = options.attr("delay"),
                                         nb::arg("quiet") = options.attr("quiet"));
            // `wait_file` has already run when the results are combined, so a timeout never skips
            // the paths after it. Results of true, false, true leave `all_found` at true, false,
            // false: once false, it stays false.
            all_found = host::truth(found) && all_found;
        }
    });
    return all_found;
}

// Drops the result, so a caller cannot tell from the return value that a wait timed out; only
// `main` reports that, through its exit status. Exceptions still reach the caller.
void cmd_awaitpath(nb::handle args) { await_paths(args); }

// The process arguments are read inside the inner callback, so a failure in reading or parsing
// them passes through `logging_failures` just as a failed wait does. The bool that comes back is
// what `command_exit` turns into the exit.
nb::object awaitpath_main() {
    return host::command_exit([] {
        return host::logging_failures(refs.logger, [] { return await_paths(host::process_arguments()); });
    });
}

constexpr auto CMD_AWAITPATH = host::signature(
    "cmd_awaitpath", {"args"},
    "Runs the command on the argument list `args`: waits for every path, in\n"
    "order, polling every --interval seconds, giving up on a path after\n"
    "--timeout seconds when it is positive.");
constexpr auto MAIN =
    host::signature("main", "Runs the command on the process arguments; exits with status 1 when a wait timed out.");

}  // namespace

KORVO_MODULE(awaitpath, m) {
    m.doc() = "korvo-awaitpath: waits until every given path exists";
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("sys") = nb::module_::import_("sys");
    nb::object logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    m.attr("awaitpath") = nb::module_::import_("korvo.common.files").attr("awaitpath");
    nb::object logger = logging.attr("getColorLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    // Must come after the logger is made, since `await_paths` takes its logger from here and not
    // from the module's `logger` attribute. Rebinding that attribute later does not change what
    // the command uses.
    refs.logger = logger;
    host::add_function<CMD_AWAITPATH, cmd_awaitpath>(m);
    host::add_function<MAIN, awaitpath_main>(m);
}
