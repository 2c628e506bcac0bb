// Module-level functions that behave like functions written in the host
// language: a vectorcall entry point (no generic dispatch per call), the
// module as `__self__`, and the host's own messages for calls that do not fit
// the parameter list.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/entry.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Positional-or-keyword parameters; the first `required` have no default.
struct Parameters {
    const char *function;
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required;
};

// Binds a vectorcall argument list to `params` as the host binds a call of a
// host-language function: out[i] is a borrowed reference, or nullptr for an
// optional parameter left out. On a mismatch returns false with the host's
// TypeError set ("f() missing 1 required positional argument: 'x'", "f() got
// an unexpected keyword argument 'y'", ...).
KORVO_API bool bind_arguments(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf,
                              PyObject *kwnames, PyObject **out);

// As bind_arguments, for a function whose parameter list ends in `**kwargs`:
// the keywords that name no parameter go, in call order, into a new dict
// handed over in *keywords (nullptr on a mismatch).
KORVO_API bool bind_arguments_and_keywords(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf,
                                           PyObject *kwnames, PyObject **out, PyObject **keywords);

using FastFunction = PyObject *(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames);

// The ml_meth of a METH_FASTCALL | METH_KEYWORDS entry point.
inline PyCFunction fastcall(FastFunction *fn) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Binds the arguments of an entry point to `params` (N of them) and returns
// body(bound) as a new reference; a call that does not fit, or an error the
// body raises, gives NULL with the host error set.
template <size_t N, class Body>
PyObject *call_with(const Parameters &params, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames,
                    Body &&body) {
    PyObject *bound[N];
    if (!bind_arguments(params, args, nargsf, kwnames, bound))
        return nullptr;
    return entry_result([&] { return body(bound); });
}

// Stores the function of `def` (static storage, METH_FASTCALL | METH_KEYWORDS)
// in the module under its name, with the module as its self.
KORVO_API void add_function(nb::module_ &module, PyMethodDef *def);

}  // namespace korvo::host
