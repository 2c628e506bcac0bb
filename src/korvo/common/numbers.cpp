// Number helpers: reading numbers that may be integral, and packing
// non-negative integers into bytes.
#include <nanobind/nanobind.h>

#include <cmath>

#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/version.hpp"

namespace nb = nanobind;
namespace host = korvo::host;

namespace {

// C-level entries; a null optional argument takes the host-visible default.
using ToNumberFn = PyObject *(PyObject *num_any, const float *margin);
using IntToBytesFn = PyObject *(long n, int length, PyObject *byteorder);
using IntFromBytesFn = PyObject *(PyObject *b, PyObject *byteorder);
const char *const TO_NUMBER_SIGNATURE = "PyObject *(PyObject *, float const *)";
const char *const INT_TO_BYTES_SIGNATURE = "PyObject *(long, int, PyObject *)";
const char *const INT_FROM_BYTES_SIGNATURE = "PyObject *(PyObject *, PyObject *)";

// The host's float() of a value, with the message of a compiled float
// parameter for a __float__ that returns something else.
double to_double(nb::handle value) {
    if (PyFloat_CheckExact(value.ptr()))
        return PyFloat_AS_DOUBLE(value.ptr());
    PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
    if (!PyFloat_Check(value.ptr()) && number && number->nb_float) {
        nb::object result = host::checked(number->nb_float(value.ptr()));
        if (!PyFloat_Check(result.ptr()))
            host::raise(PyExc_TypeError, "__float__ returned non-float (type %.200s)",
                        Py_TYPE(result.ptr())->tp_name);
        return PyFloat_AS_DOUBLE(result.ptr());
    }
    nb::object converted = host::checked(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(converted.ptr());
}

nb::object to_number(nb::handle num_any, float margin) {
    // An exact integer is already integral: rounding it through a double
    // would lose digits beyond 2**53.
    if (PyLong_CheckExact(num_any.ptr()) && margin >= 0.0f)
        return nb::borrow(num_any);
    double num_float = to_double(num_any);
    // nearbyint under the default rounding mode sends halves to the even
    // neighbour, like the host's round().
    double rounded = std::nearbyint(num_float);
    // Refuses NaN and infinities with the host's own errors.
    nb::object num_int = host::checked(PyLong_FromDouble(rounded));
    if (std::fabs(num_float - rounded) <= static_cast<double>(margin))
        return num_int;
    return nb::float_(num_float);
}

nb::object byteorder_or_big(PyObject *byteorder) {
    return byteorder ? nb::borrow(byteorder) : nb::str("big");
}

bool is_big(nb::handle byteorder) {
    int equal = PyObject_RichCompareBool(byteorder.ptr(), nb::str("big").ptr(), Py_EQ);
    if (equal < 0)
        throw nb::python_error();
    return equal;
}

nb::object reversed_bytes(nb::handle b) {
    return b.attr("__getitem__")(nb::slice(nb::none(), nb::none(), nb::int_(-1)));
}

nb::object py3_int_to_bytes(long n, int length, nb::handle byteorder) {
    return nb::int_(n).attr("to_bytes")(length, byteorder);
}

// The version-2 packers go through the hexadecimal text codec, which a
// version-3 host does not have: they fail there at that step.
nb::object py2_int_to_bytes(long n, int length, nb::handle byteorder) {
    if (n < 0 && nb::module_::import_("sys").attr("flags").attr("optimize").equal(nb::int_(0))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    nb::str hex = nb::str("{:x}").format(n);
    // Two digits a byte, counted wide enough for any int length.
    Py_ssize_t digits = 2 * static_cast<Py_ssize_t>(length);
    if (PyUnicode_GET_LENGTH(hex.ptr()) > digits)
        host::raise(PyExc_OverflowError, "int too big to convert");
    nb::object decoded = hex.attr("zfill")(digits).attr("decode")("hex");
    return is_big(byteorder) ? decoded : reversed_bytes(decoded);
}

nb::object py3_int_from_bytes(nb::handle b, nb::handle byteorder) {
    return nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type)).attr("from_bytes")(b, byteorder);
}

nb::object py2_int_from_bytes(nb::handle b, nb::handle byteorder) {
    nb::object ordered = is_big(byteorder) ? nb::borrow(b) : reversed_bytes(b);
    nb::object hex = ordered.attr("encode")("hex");
    return nb::borrow(reinterpret_cast<PyObject *>(&PyLong_Type))(hex, 16);
}

PyObject *c_to_number(PyObject *num_any, const float *margin) {
    return host::entry_result([&] { return to_number(num_any, margin ? *margin : 0.0f); });
}

template <nb::object (*Pack)(long, int, nb::handle)>
PyObject *c_int_to_bytes(long n, int length, PyObject *byteorder) {
    return host::entry_result([&] { return Pack(n, length, byteorder_or_big(byteorder)); });
}

template <nb::object (*Unpack)(nb::handle, nb::handle)>
PyObject *c_int_from_bytes(PyObject *b, PyObject *byteorder) {
    return host::entry_result([&] { return Unpack(b, byteorder_or_big(byteorder)); });
}

float margin_argument(nb::handle margin) { return static_cast<float>(host::as_double(margin)); }

// Host-visible entry points: called without nanobind's overload dispatch, so
// None reaches the checks below and calls that do not fit the parameters get
// the host's own messages.

nb::object to_number_function(nb::handle num_any, nb::handle margin) {
    return to_number(num_any, margin_argument(margin));
}

// Integer arguments convert as a C integer parameter does: a float is
// truncated (host/args.hpp).
template <nb::object (*Pack)(long, int, nb::handle)>
nb::object int_to_bytes(nb::handle n_arg, nb::handle length_arg, nb::handle byteorder) {
    long n = host::as_long_truncating(n_arg);
    int length = host::as_int_truncating(length_arg);
    host::require_exact(byteorder, &PyUnicode_Type, "byteorder");
    return Pack(n, length, byteorder);
}

template <nb::object (*Unpack)(nb::handle, nb::handle)>
nb::object int_from_bytes(nb::handle b, nb::handle byteorder) {
    host::require_exact(b, &PyBytes_Type, "b");
    host::require_exact(byteorder, &PyUnicode_Type, "byteorder");
    return Unpack(b, byteorder);
}

constexpr std::tuple NUMBER_FUNCTIONS{
    host::def<to_number_function>(host::signature(
        "toNumber", {"num_any", {"margin", "0.0"}},
        "Converts a number or a numeric text to an int when it lies within `margin` of one, else to a float.")),
    host::def<int_to_bytes<py2_int_to_bytes>>(
        host::signature("__py2__intToBytes", {"n", "length", {"byteorder", "'big'"}},
                        "Packs the integer `n` into `length` bytes, in the given byte order.")),
    host::def<int_to_bytes<py3_int_to_bytes>>(
        host::signature("__py3__intToBytes", {"n", "length", {"byteorder", "'big'"}},
                        "Packs the integer `n` into `length` bytes, in the given byte order.")),
    host::def<int_from_bytes<py2_int_from_bytes>>(
        host::signature("__py2__intFromBytes", {"b", {"byteorder", "'big'"}},
                        "Unpacks the bytes `b`, in the given byte order, into a non-negative integer.")),
    host::def<int_from_bytes<py3_int_from_bytes>>(
        host::signature("__py3__intFromBytes", {"b", {"byteorder", "'big'"}},
                        "Unpacks the bytes `b`, in the given byte order, into a non-negative integer.")),
};

void register_functions(nb::module_ &m) {
    host::add_functions<NUMBER_FUNCTIONS>(m);
}

}  // namespace

KORVO_MODULE(numbers, m) {
    m.doc() = "functions for numbers";

    host::publish<ToNumberFn>(m, "toNumber", &c_to_number, TO_NUMBER_SIGNATURE);
    host::publish<IntToBytesFn>(m, "__py2__intToBytes", &c_int_to_bytes<py2_int_to_bytes>, INT_TO_BYTES_SIGNATURE);
    host::publish<IntToBytesFn>(m, "__py3__intToBytes", &c_int_to_bytes<py3_int_to_bytes>, INT_TO_BYTES_SIGNATURE);
    host::publish<IntFromBytesFn>(m, "__py2__intFromBytes", &c_int_from_bytes<py2_int_from_bytes>, INT_FROM_BYTES_SIGNATURE);
    host::publish<IntFromBytesFn>(m, "__py3__intFromBytes", &c_int_from_bytes<py3_int_from_bytes>, INT_FROM_BYTES_SIGNATURE);

    m.attr("math") = nb::module_::import_("math");
    m.attr("sys") = nb::module_::import_("sys");
    m.attr("_buildshim") = nb::module_::import_("korvo.backends.buildshim");
    nb::module_ logging = nb::module_::import_("korvo.common.logging");
    m.attr("logging") = logging;
    m.attr("logger") = logging.attr("getColorLogger")(m.attr("__name__"));

    register_functions(m);

    switch (host::host_major_version()) {
    case 2:
        m.attr("intFromBytes") = m.attr("__py2__intFromBytes");
        m.attr("intToBytes") = m.attr("__py2__intToBytes");
        break;
    case 3:
        m.attr("intFromBytes") = m.attr("__py3__intFromBytes");
        m.attr("intToBytes") = m.attr("__py3__intToBytes");
        break;
    default:
        host::raise_unsupported_version();
    }
}
