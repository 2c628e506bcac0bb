// Results of the host's C API turned into C++ control flow: a failed call
// throws its pending error, so callers need no NULL or -1 checks.
#pragma once
#include <nanobind/nanobind.h>

namespace korvo::host {

namespace nb = nanobind;

// Owns the new reference a C API call returned.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// bool(value), as the host computes it.
inline bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

}  // namespace korvo::host
