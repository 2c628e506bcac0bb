// korvo-fullpath: the absolute form of each path, all on one line.
#include <nanobind/nanobind.h>

#include "host/command.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
namespace host = korvo::host;

namespace {

// The module's namespace: `os` is looked up there at every call.
host::ModuleRef module_namespace;

nb::object absolute_path(nb::handle path) {
    PyObject *os = PyDict_GetItemWithError(module_namespace.ptr(), nb::str("os").ptr());
    if (!os) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'os' is not defined");
        throw nb::python_error();
    }
    return nb::handle(os).attr("path").attr("abspath")(path);
}

void print_fullpath_list(nb::handle filepaths) { host::print_joined(filepaths, absolute_path); }

void cmd_fullpath(nb::handle args) {
    nb::object parser = host::path_parser("Get absolute paths of given files or directories",
                                          "path of file to get the absolute paths");
    print_fullpath_list(parser.attr("parse_args")(args).attr("filepaths"));
}

nb::object fullpath_main() { return host::run_on_process_arguments(cmd_fullpath); }

constexpr auto PRINT_FULLPATH_LIST =
    host::signature("printFullpathList", {"filepaths"}, "Prints the absolute paths of `filepaths` on one line.");
constexpr auto CMD_FULLPATH = host::signature("cmdFullpath", {"args"}, "Runs the command on the argument list `args`.");
constexpr auto MAIN = host::signature("main", "Runs the command on the process arguments.");

}  // namespace

KORVO_MODULE(fullpath, m) {
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    module_namespace = nb::handle(PyModule_GetDict(m.ptr()));
    host::add_function<PRINT_FULLPATH_LIST, print_fullpath_list>(m);
    host::add_function<CMD_FULLPATH, cmd_fullpath>(m);
    host::add_function<MAIN, fullpath_main>(m);
}
