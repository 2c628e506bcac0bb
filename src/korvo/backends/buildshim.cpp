// Carries the declarations of the optional accelerator package: its own
// names when it can be imported, no-op stand-ins otherwise.
#include <nanobind/nanobind.h>

#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/namespace.hpp"

namespace nb = nanobind;

// Import name of the accelerator package; nothing ordinary installs it.
static const char *const ACCELERATOR = "korvo.backends.accelerator";

static const char *const TYPE_PLACEHOLDERS[] = {
    "bint", "double", "float", "int", "long", "longlong", "size_t", "uchar", "uint", "ulong",
};

using korvo::host::bind_arguments;
using korvo::host::fastcall;
using korvo::host::Parameters;

constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

static const char *const FUNC_NAMES[] = {"func"};
static const Parameters DECORATOR_PARAMETERS{"_dummy_decorator", FUNC_NAMES, 1, 1};
static const Parameters WITHOUT_ARGUMENTS_PARAMETERS{"_dummy_decorator_without_arguments", FUNC_NAMES, 1, 1};

template <const Parameters &params>
static PyObject *identity_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!bind_arguments(params, args, nargsf, kwnames, bound))
        return nullptr;
    return Py_NewRef(bound[0]);
}

static PyMethodDef DECORATOR_DEF = {"_dummy_decorator", fastcall(identity_call<DECORATOR_PARAMETERS>), FASTCALL,
                                    "_dummy_decorator(func)\n--\n\n"};

// Each call makes a new decorator, as a nested function definition would;
// `module` is the shim, the self of its functions.
static PyObject *with_arguments_call(PyObject *module, PyObject *const *, Py_ssize_t, PyObject *) {
    PyObject *name = PyModule_GetNameObject(module);
    if (!name)
        return nullptr;
    PyObject *decorator = PyCFunction_NewEx(&DECORATOR_DEF, module, name);
    Py_DECREF(name);
    return decorator;
}

static PyObject *noop_call(PyObject *, PyObject *const *, Py_ssize_t, PyObject *) { Py_RETURN_NONE; }

static PyMethodDef REPLACEMENTS[] = {
    {"_dummy_decorator_with_arguments", fastcall(with_arguments_call), FASTCALL,
     "_dummy_decorator_with_arguments(*args, **kwargs)\n--\n\n"},
    {"_dummy_decorator_without_arguments", fastcall(identity_call<WITHOUT_ARGUMENTS_PARAMETERS>), FASTCALL,
     "_dummy_decorator_without_arguments(func)\n--\n\n"},
    {"_dummy_function", fastcall(noop_call), FASTCALL, "_dummy_function(*args, **kwargs)\n--\n\n"},
};

KORVO_MODULE(buildshim, m) {
    bool available = false;
    try {
        nb::module_ accelerator = nb::module_::import_(ACCELERATOR);
        korvo::host::take_over_public_names(m, accelerator);
        available = true;
    } catch (...) {
        // Whatever goes wrong with the package, its absence is the answer;
        // names taken over before the failure are replaced below.
        PyErr_Clear();
    }
    m.attr("available") = available;
    m.attr("compiled") = available;
    if (available)
        return;

    // In the order the names are bound; the aliases share the objects.
    korvo::host::add_function(m, &REPLACEMENTS[0]);
    korvo::host::add_function(m, &REPLACEMENTS[1]);
    m.attr("locals") = m.attr("_dummy_decorator_with_arguments");
    m.attr("returns") = m.attr("_dummy_decorator_with_arguments");
    korvo::host::add_function(m, &REPLACEMENTS[2]);
    m.attr("address") = m.attr("_dummy_function");
    m.attr("typedef") = m.attr("_dummy_function");
    m.attr("struct") = m.attr("_dummy_function");

    for (const char *name : TYPE_PLACEHOLDERS)
        m.attr(name) = nb::none();
}
