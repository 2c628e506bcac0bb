// Methods that bind their arguments as methods written in the host language
// do: `self` counts as the first positional parameter in the host's messages
// ("C.m() takes from 2 to 3 positional arguments but 4 were given").
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/functions.hpp"

namespace korvo::host {

// As bind_arguments, for the METH_FASTCALL | METH_KEYWORDS function of a
// method descriptor: `params` names "self" first and `function` is the
// method's qualified name ("Class.method"); out[0] is `self`.
KORVO_API bool bind_method_arguments(const Parameters &params, PyObject *self, PyObject *const *args,
                                     Py_ssize_t nargsf, PyObject *kwnames, PyObject **out);

// As call_with, for a method: bound[0] is `self`.
template <size_t N, class Body>
PyObject *method_call_with(const Parameters &params, PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                           PyObject *kwnames, Body &&body) {
    PyObject *bound[N];
    if (!bind_method_arguments(params, self, args, nargsf, kwnames, bound))
        return nullptr;
    return entry_result([&] { return body(bound); });
}

// Stores a method descriptor of `def` (static storage) in the class `cls`
// under its name. Unlike a nanobind method, its __doc__ is the text of
// `def` after the signature line.
KORVO_API void add_method(nb::handle cls, PyMethodDef *def);

}  // namespace korvo::host
