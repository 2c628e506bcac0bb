/*
 * Converts Python objects to C numbers for native functions and reports failures as Python
 * exceptions carried by nb::python_error. The signed integer conversions all end in as_long, and
 * the int variants then pass through narrow_to_int. The count conversions first normalise their
 * argument in count_integral.
 */
#include "host/args.hpp"
#include "host/objects.hpp"

#include <climits>
#include <cstdarg>

namespace korvo::host {

void require_exact(nb::handle value, PyTypeObject *type, const char *argname, bool none_ok) {
    if (Py_TYPE(value.ptr()) == type || (none_ok && value.is_none()))
        return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
          argname, type->tp_name, Py_TYPE(value.ptr())->tp_name);
}

static int narrow_to_int(long value) {
    // A value outside the int range must fail here, since the cast would silently change it: with
    // a 64-bit long, 2147483648 raises OverflowError.
    if (value < INT_MIN || value > INT_MAX)
        raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<int>(value);
}

long as_long(nb::handle value) {
    long result = PyLong_AsLong(value.ptr());
    // -1 is both a valid result and the error marker, so only a pending error tells them apart.
    if (result == -1 && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

int as_int(nb::handle value) {
    return narrow_to_int(as_long(value));
}

long as_long_truncating(nb::handle value) {
    if (PyLong_Check(value.ptr()))
        return as_long(value);
    // Checked first because PyNumber_Long also parses text: without this, the string "12" would
    // pass as 12.
    PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
    if (!number || !number->nb_int)
        raise(PyExc_TypeError, "an integer is required");
    nb::object converted = checked(PyNumber_Long(value.ptr()));
    return as_long(converted);
}

int as_int_truncating(nb::handle value) {
    return narrow_to_int(as_long_truncating(value));
}

static nb::object count_integral(nb::handle value) {
    // Only floats go through PyNumber_Long, so 2.9 gives 2 and -0.5 gives 0, which as_count
    // accepts.
    return checked(PyFloat_Check(value.ptr()) ? PyNumber_Long(value.ptr()) : PyNumber_Index(value.ptr()));
}

unsigned long as_count(nb::handle value) {
    nb::object number = count_integral(value);
    unsigned long result = PyLong_AsUnsignedLong(number.ptr());
    if (result == static_cast<unsigned long>(-1) && PyErr_Occurred())
        throw nb::python_error();
    return result;
}

long as_signed_count(nb::handle value) { return as_long(count_integral(value)); }

double as_double(nb::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return result;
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
