#include "host/functions.hpp"

#include <string>

namespace korvo::host {

static Py_ssize_t parameter_index(const Parameters &params, PyObject *keyword) {
    for (Py_ssize_t i = 0; i < params.count; ++i)
        if (PyUnicode_CompareWithASCIIString(keyword, params.names[i]) == 0)
            return i;
    return -1;
}

static void too_many_positional(const Parameters &params, Py_ssize_t given) {
    Py_ssize_t optional = params.count - params.required;
    nb::object takes = nb::steal(optional
        ? PyUnicode_FromFormat("from %zd to %zd", params.required, params.count)
        : PyUnicode_FromFormat("%zd", params.count));
    if (!takes.is_valid())
        return;
    bool plural = optional || params.count != 1;
    PyErr_Format(PyExc_TypeError, "%s() takes %U positional argument%s but %zd %s given",
                 params.function, takes.ptr(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing names.
static void missing_positional(const Parameters &params, PyObject *const *out) {
    std::string names;
    Py_ssize_t missing = 0;
    for (Py_ssize_t i = 0; i < params.required; ++i)
        missing += out[i] == nullptr;
    Py_ssize_t listed = 0;
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (out[i])
            continue;
        ++listed;
        if (listed > 1)
            names += missing == 2 ? " and " : (listed == missing ? ", and " : ", ");
        names += '\'';
        names += params.names[i];
        names += '\'';
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %zd required positional argument%s: %s",
                 params.function, missing, missing == 1 ? "" : "s", names.c_str());
}

// `keywords`, when given, takes the keywords that name no parameter, as a
// host function's `**kwargs` does; otherwise such a keyword is an error.
static bool bind(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                 PyObject **out, PyObject *keywords) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t positional = nargs < params.count ? nargs : params.count;
    for (Py_ssize_t i = 0; i < params.count; ++i)
        out[i] = i < positional ? args[i] : nullptr;

    // The host checks keywords before the number of positional arguments.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = parameter_index(params, keyword);
        if (i < 0 && keywords) {
            if (PyDict_SetItem(keywords, keyword, args[nargs + k]) < 0)
                return false;
            continue;
        }
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                         params.function, keyword);
            return false;
        }
        if (out[i]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         params.function, params.names[i]);
            return false;
        }
        out[i] = args[nargs + k];
    }
    if (nargs > params.count) {
        too_many_positional(params, nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < params.required; ++i) {
        if (!out[i]) {
            missing_positional(params, out);
            return false;
        }
    }
    return true;
}

bool bind_arguments(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf,
                    PyObject *kwnames, PyObject **out) {
    return bind(params, args, nargsf, kwnames, out, nullptr);
}

bool bind_arguments_and_keywords(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf,
                                 PyObject *kwnames, PyObject **out, PyObject **keywords) {
    *keywords = PyDict_New();
    if (!*keywords)
        return false;
    if (bind(params, args, nargsf, kwnames, out, *keywords))
        return true;
    Py_CLEAR(*keywords);
    return false;
}

void add_function(nb::module_ &module, PyMethodDef *def) {
    nb::object name = module.attr("__name__");
    PyObject *function = PyCFunction_NewEx(def, module.ptr(), name.ptr());
    if (!function)
        throw nb::python_error();
    module.attr(def->ml_name) = nb::steal(function);
}

}  // namespace korvo::host
