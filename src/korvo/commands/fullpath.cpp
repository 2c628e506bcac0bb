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
PyObject *module_namespace = nullptr;

void print_fullpath_list(nb::handle filepaths) {
    nb::list paths;
    for (nb::handle path : filepaths) {
        PyObject *os = PyDict_GetItemWithError(module_namespace, nb::str("os").ptr());
        if (!os) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_NameError, "name 'os' is not defined");
            throw nb::python_error();
        }
        paths.append(nb::handle(os).attr("path").attr("abspath")(path));
    }
    host::print_joined(paths);
}

void cmd_fullpath(nb::handle args) {
    nb::object parser = host::path_parser("Get absolute paths of given files or directories",
                                          "path of file to get the absolute paths");
    print_fullpath_list(parser.attr("parse_args")(args).attr("filepaths"));
}

const char *const FILEPATHS_NAMES[] = {"filepaths"};
const host::Parameters PRINT_PARAMETERS{"printFullpathList", FILEPATHS_NAMES, 1, 1};
const char *const ARGS_NAMES[] = {"args"};
const host::Parameters CMD_PARAMETERS{"cmdFullpath", ARGS_NAMES, 1, 1};

PyObject *print_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(PRINT_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return host::entry_result([&] { print_fullpath_list(bound[0]); return nb::none(); });
}

PyObject *cmd_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!host::bind_arguments(CMD_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return host::entry_result([&] { cmd_fullpath(bound[0]); return nb::none(); });
}

PyObject *main_call(PyObject *, PyObject *) {
    return host::entry_result([&] {
        return host::command_exit([] {
            cmd_fullpath(host::process_arguments());
            return true;
        });
    });
}

PyMethodDef PRINT_DEF = {
    "printFullpathList", host::fastcall(print_call), METH_FASTCALL | METH_KEYWORDS,
    "printFullpathList(filepaths)\n--\n\nPrints the absolute paths of `filepaths` on one line.",
};
PyMethodDef CMD_DEF = {
    "cmdFullpath", host::fastcall(cmd_call), METH_FASTCALL | METH_KEYWORDS,
    "cmdFullpath(args)\n--\n\nRuns the command on the argument list `args`.",
};
PyMethodDef MAIN_DEF = {
    "main", main_call, METH_NOARGS, "main()\n--\n\nRuns the command on the process arguments.",
};

}  // namespace

KORVO_MODULE(fullpath, m) {
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    module_namespace = PyModule_GetDict(m.ptr());
    host::add_function(m, &PRINT_DEF);
    host::add_function(m, &CMD_DEF);
    host::add_function(m, &MAIN_DEF);
}
