// The lower-level binder for method descriptors, kept for code written
// against it; new code declares a Signature and uses host::add_method
// (host/functions.hpp).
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

}  // namespace korvo::host
