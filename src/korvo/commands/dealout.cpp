// korvo-dealout: divides line-aligned files at random into named parts, the
// same positions for every file. The division runs in lib/corpus, which
// streams the inputs in blocks and keeps only the valid positions (4 bytes
// a line) and a part label per line (1 byte); the shuffle continues the
// host's own random generator. The registration and the command; the host's
// side of a division is in the folder dealout/.
#include "dealout/module.hpp"

#include <string>

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"

namespace nb = nanobind;
namespace host = korvo::host;

namespace korvo::dealout {

// The one definition of the references that the division's other sources share: `check_config`
// logs through it, and `HostInput` takes its `files` and `progress` modules from it. It stays
// unusable until the module body below has filled it.
ModuleRefs refs;

void warn(nb::handle message) { nb::handle(refs.logger).attr("warning")(message); }
// Only logs the message and does not throw, so a caller that refuses a configuration must itself
// return false afterwards.
void refuse(nb::handle message) { nb::handle(refs.logger).attr("error")(message); }

// PyObject_Size reports failure as -1 with an error set, for instance for an object without a
// length. That error is thrown on, so callers never see a negative count and can compare the
// result directly.
Py_ssize_t length_of(nb::handle value) {
    Py_ssize_t n = PyObject_Size(value.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

}  // namespace korvo::dealout

namespace {

using namespace korvo::dealout;
using host::truth;

nb::handle logger() { return refs.logger; }

bool run_command() {
    nb::object parser = nb::module_::import_("argparse").attr("ArgumentParser")();
    nb::handle str_type = reinterpret_cast<PyObject *>(&PyUnicode_Type);
    auto add = [&](auto &&...args) { parser.attr("add_argument")(std::forward<decltype(args)>(args)...); };
    add("-I", "--input", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "input files");
    // An empty list counts as "not given" in `check_config`, which then puts one empty text per
    // input in its place. Prefixes and suffixes can therefore each be left out, but not both.
    add("-P", "--prefixes", nb::arg("nargs") = "+", nb::arg("type") = str_type, nb::arg("default") = nb::list(),
        nb::arg("help") = "prefixes of splitted files (should be same number with INPUT)");
    add("-S", "--suffixes", nb::arg("nargs") = "+", nb::arg("type") = str_type, nb::arg("default") = nb::list(),
        nb::arg("help") = "suffixes of splittted files (should be same number with INPUT)");
    add("-T", "--tags", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "base names of splitted files (comma separated list)");
    // Sizes stay texts at this point because "*" is allowed among them; `check_config` turns the
    // others into floats.
    add("-s", "--split-sizes", nb::arg("nargs") = "+", nb::arg("required") = true, nb::arg("type") = str_type,
        nb::arg("help") = "number of lines in splitted files (should be same number with TAGS)");
    add("-E", "--ignore-empty", nb::arg("action") = "store_true", nb::arg("help") = "preventing empty lines to output");
    add("-q", "--quiet", nb::arg("action") = "store_true", nb::arg("help") = "not showing staging log");
    add("-D", "--debug", nb::arg("action") = "store_true", nb::arg("help") = "verbose mode (including debug info)");
    add("-R", "--random-seed", nb::arg("type") = nb::handle(reinterpret_cast<PyObject *>(&PyLong_Type)),
        nb::arg("default") = -1, nb::arg("help") = "random seed");
    // Three cases: without the option the value is the integer 0, a bare --ids gives "ids", and
    // "--ids num" gives "num". The 0 is not a text, so argparse leaves it unconverted and it tests
    // as false.
    add("--ids", nb::arg("nargs") = "?", nb::arg("const") = "ids", nb::arg("default") = 0,
        nb::arg("metavar") = "SUFFIX", nb::arg("type") = str_type,
        nb::arg("help") = "write original line numbers for each tags");
    // Parsing stays outside `logging_failures`, so the SystemExit that argparse raises for bad
    // arguments or --help goes straight to `command_exit`.
    nb::object options = parser.attr("parse_args")(host::process_arguments());

    nb::object conf = nb::handle(refs.config_type)();
    // The long option names become the record's keys with dashes turned to underscores, as
    // argparse does: --split-sizes arrives as `split_sizes`. Renaming an option here therefore
    // also renames the entry that `check_config` reads.
    conf.attr("update")(options.attr("__dict__"));
    return host::logging_failures(logger(), [&] {
        // Declared outside the callback to carry the division's answer past
        // `with_logging_switches`. It stays false unless `run_division` returns true.
        bool divided = false;
        host::with_logging_switches(logger(), truth(options.attr("debug")), truth(options.attr("quiet")), [&] {
            logger().attr("debug")(conf);
            // The empty dict stands where a caller of `dealout` passes its keyword arguments; the
            // command has put everything into `conf` already.
            divided = run_division(conf, nb::dict());
        });
        return divided;
    });
}

// A plain function with the two parameters of the DEALOUT signature, so that it can be a template
// argument of `handing_signals`. A refused configuration comes back as false and not as an
// exception.
bool dealout_entry(nb::handle conf, nb::handle others) { return run_division(conf, others); }

nb::object dealout_main() { return host::command_exit(run_command); }

constexpr auto GET_VALID_INDICES = host::signature(
    "get_valid_indices", {"conf"},
    "The 0-based positions of the line tuples of conf.data.inpaths, read in\n"
    "step, that may be divided: all of them, or with conf.data.ignore_empty\n"
    "those where no input has an empty line.");
constexpr auto DEALOUT = host::signature(
    "dealout", {"conf", "**others"},
    "Divides the inputs at random into the named parts of Config(conf, **others);\n"
    "True when done, False when the configuration was refused (after an error line).");
constexpr auto CHECK_CONFIG = host::signature(
    "check_config", {"conf"},
    "Validates and completes the division record `conf`; False after one\n"
    "error line when it is refused.");
constexpr auto MAIN = host::signature(
    "main", "Runs the command on the process arguments; exits with status 1 when the configuration is refused\n"
    "or the division fails, 130 when it is interrupted.");

}  // namespace

KORVO_MODULE(dealout, m) {
    m.doc() = "korvo-dealout: random division of line-aligned files into named parts";
    m.attr("argparse") = nb::module_::import_("argparse");
    nb::object random = nb::module_::import_("random");
    m.attr("random") = random;
    nb::object common = nb::module_::import_("korvo.common");
    // Binds each submodule under its short name, so "files" imports korvo.common.files and becomes
    // `m.files`. The loop has to run before the lines below, which read `logging`, `files` and
    // `progress` back from the module.
    for (const char *name : {"compat", "files", "environ", "logging", "numbers", "progress"})
        m.attr(name) = nb::module_::import_((std::string("korvo.common.") + name).c_str());
    nb::object config_type = nb::module_::import_("korvo.common.config").attr("Config");
    m.attr("Config") = config_type;
    nb::object logger = m.attr("logging").attr("getColorLogger")(m.attr("__name__"));
    m.attr("logger") = logger;
    // From here on the C++ side uses these references and not the module's attributes, so
    // replacing an attribute such as `files` on the loaded module has no effect on a division.
    refs.logger = logger;
    refs.config_type = config_type;
    refs.files = nb::object(m.attr("files"));
    refs.progress = nb::object(m.attr("progress"));
    refs.random = random;
    host::add_function<GET_VALID_INDICES, get_valid_indices>(m);
    // `handing_signals` wraps only this entry; `run_command` calls `run_division` directly.
    host::add_function<DEALOUT, host::handing_signals<dealout_entry>>(m);
    host::add_function<CHECK_CONFIG, check_config>(m);
    host::add_function<MAIN, dealout_main>(m);
}
