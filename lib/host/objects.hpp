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

// mapping.get(key); an exact dict is read directly, without the method call.
inline nb::object get_or_none(nb::handle mapping, nb::handle key) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return mapping.attr("get")(key);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(value);
}

}  // namespace korvo::host
