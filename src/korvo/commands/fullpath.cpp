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
    // The lookup returns a borrowed reference, so nothing is released here. This call also keeps a
    // missing key apart from a lookup that failed, which the next test relies on.
    PyObject *os = PyDict_GetItemWithError(module_namespace.ptr(), nb::str("os").ptr());
    if (!os) {
        // Null with no error pending means the name is absent, so the NameError is set by hand; an
        // error raised by the lookup itself is passed on unchanged.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_NameError, "name 'os' is not defined");
        throw nb::python_error();
    }
    return nb::handle(os).attr("path").attr("abspath")(path);
}

constexpr host::PathListCommand FULLPATH{"Get absolute paths of given files or directories",
                                        "path of file to get the absolute paths", absolute_path};
using Fullpath = host::PathList<FULLPATH>;

constexpr std::tuple FULLPATH_FUNCTIONS{
    host::def<Fullpath::print>(
        host::signature("printFullpathList", {"filepaths"}, "Prints the absolute paths of `filepaths` on one line.")),
    host::def<Fullpath::run>(host::signature("cmdFullpath", {"args"}, "Runs the command on the argument list `args`.")),
    host::def<Fullpath::main>(host::signature("main", "Runs the command on the process arguments.")),
};

}  // namespace

KORVO_MODULE(fullpath, m) {
    m.doc() = "korvo-fullpath: the absolute form of each path, all on one line";
    m.attr("argparse") = nb::module_::import_("argparse");
    m.attr("os") = nb::module_::import_("os");
    m.attr("sys") = nb::module_::import_("sys");
    // This is the module's live dictionary, not a copy, so assigning another object to the
    // module's `os` later changes what absolute_path calls. It must be set before absolute_path
    // first runs.
    module_namespace = nb::handle(PyModule_GetDict(m.ptr()));
    host::add_functions<FULLPATH_FUNCTIONS>(m);
}
