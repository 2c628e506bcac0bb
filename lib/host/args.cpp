#include "host/args.hpp"

#include <climits>
#include <cstdarg>

namespace korvo::host {

void require_exact(nb::handle value, PyTypeObject *type, const char *argname, bool none_ok) {
    if (Py_TYPE(value.ptr()) == type || (none_ok && value.is_none()))
        return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          argname, type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

long as_long(nb::handle value) {
    long result = PyLong_AsLong(value.ptr());
    if (result == -1 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

int as_int(nb::handle value) {
    long result = as_long(value);
    if (result < INT_MIN || result > INT_MAX)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(result);
}

void raise_expected(const char *expected, nb::handle value) {
    raise(PyExc_TypeError, "Expected %.16s, got %.200s", expected, Py_TYPE(value.ptr())->tp_name);
}

void raise(PyObject *type, const char *format, ...) {
    va_list args;
    va_start(args, format);
    PyErr_FormatV(type, format, args);
    va_end(args);
    throw nb::python_error();
}

}  // namespace korvo::host
