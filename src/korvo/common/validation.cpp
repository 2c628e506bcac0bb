// Argument type checks with messages that name the argument, the expected
// types and the given type.
#include <nanobind/nanobind.h>

#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"

namespace nb = nanobind;
using korvo::host::checked;

// "{}".format(value)
static nb::object text_of(nb::handle value) {
    // A null format spec means the empty one, so the value's own `__format__` runs. The result is
    // a str, which each %U conversion in this file needs.
    return checked(PyObject_Format(value.ptr(), nullptr));
}

// Declared ahead because this function and sequence_names call each other, once per level of
// nesting.
static nb::object type_names(nb::handle types, nb::handle conjunction);

// Guards the descent into nested lists and tuples: a list that contains
// itself ends in the host's RecursionError instead of exhausting the stack.
struct RecursionGuard {
    RecursionGuard() {
        // On failure the constructor throws, so the destructor does not run and the depth is not
        // lowered for a level that was never entered.
        if (Py_EnterRecursiveCall(" while naming types"))
            throw nb::python_error();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Names each element first, then joins the names: (int, float, str) gives "int, float or str". The
// given conjunction serves the outermost level only; nested sequences fall back to "or", so (int,
// (float, str)) with "and" gives "int and float or str".
static nb::object sequence_names(nb::handle types, nb::handle conjunction) {
    // A snapshot, so that code run while naming (a metaclass's __name__)
    // cannot change the elements under the loop.
    nb::object items = PyTuple_Check(types.ptr()) ? nb::borrow(types) : checked(PySequence_Tuple(types.ptr()));
    Py_ssize_t length = PyTuple_GET_SIZE(items.ptr());
    if (length == 0) {
        PyErr_Format(PyExc_ValueError, "Expected non-empty list or tuple, but given empty: %U",
                     text_of(types).ptr());
        throw nb::python_error();
    }
    // Held until return, so the level is left even when naming an element throws.
    RecursionGuard guard;
    nb::object no_conjunction;
    // A single element needs no joining word, so (int,) gives "int" and the conjunction goes
    // unused.
    if (length == 1)
        return type_names(PyTuple_GET_ITEM(items.ptr(), 0), no_conjunction);
    // PyList_SET_ITEM takes over the reference, hence the release() below. If naming throws
    // midway, the unfilled slots are null, which the list's deallocation tolerates.
    nb::object names = checked(PyList_New(length));
    for (Py_ssize_t i = 0; i < length; ++i)
        PyList_SET_ITEM(names.ptr(), i, type_names(PyTuple_GET_ITEM(items.ptr(), i), no_conjunction).release().ptr());
    nb::object word = conjunction.is_valid() ? text_of(conjunction) : nb::str("or");
    nb::object left;
    if (length == 2) {
        left = text_of(PyList_GET_ITEM(names.ptr(), 0));
    } else {
        // With four names, the slice 0 to 3 is joined by commas and the fourth follows the
        // conjunction.
        nb::object all_but_last = checked(PyList_GetSlice(names.ptr(), 0, length - 1));
        left = checked(PyUnicode_Join(nb::str(", ").ptr(), all_but_last.ptr()));
    }
    nb::object right = text_of(PyList_GET_ITEM(names.ptr(), length - 1));
    return checked(PyUnicode_FromFormat("%U %U %U", left.ptr(), word.ptr(), right.ptr()));
}

// `conjunction` is invalid (not given) for the default "or".
static nb::object type_names(nb::handle types, nb::handle conjunction) {
    if (PyList_Check(types.ptr()) || PyTuple_Check(types.ptr()))
        return sequence_names(types, conjunction);
    // The attribute lookup can run a metaclass's code and need not yield a str, so callers pass
    // the name through text_of before using %U.
    if (PyType_Check(types.ptr()))
        return types.attr("__name__");
    PyErr_Format(PyExc_TypeError, "Expected type object, but given non-type object: %U", text_of(types).ptr());
    throw nb::python_error();
}

static nb::object check(nb::handle val, nb::handle name, nb::handle expected_types) {
    // isinstance accepts a tuple but not a list, so an outer list is converted; lists nested
    // inside it stay as they are.
    nb::object expected = PyList_Check(expected_types.ptr()) ? checked(PySequence_Tuple(expected_types.ptr()))
                                                             : nb::borrow(expected_types);
    // The result is 1, 0 or -1 with an error set. An empty tuple matches nothing, so it goes on to
    // type_names, which raises ValueError.
    int matches = PyObject_IsInstance(val.ptr(), expected.ptr());
    if (matches < 0)
        throw nb::python_error();
    if (matches)
        return nb::bool_(true);
    // The invalid handle selects "or": a str checked against [int, float] is reported as "expected
    // int or float, but given str".
    nb::object names = type_names(expected, nb::handle());
    nb::object given = checked(PyType_GetName(Py_TYPE(val.ptr())));
    nb::object message = checked(PyUnicode_FromFormat(
        "Invalid type of argument `%U` is given: expected %U, but given %U",
        text_of(name).ptr(), text_of(names).ptr(), text_of(given).ptr()));
    PyErr_SetObject(PyExc_TypeError, message.ptr());
    throw nb::python_error();
}

static constexpr auto TO_TYPE_NAMES_STRING = korvo::host::signature(
    "to_type_names_string", {"types", {"conjunction", "'or'"}},
    "Names a type, or a list or tuple of types, as in 'int, float or str'.");

static constexpr auto CHECK_ARGUMENT_TYPE = korvo::host::signature(
    "check_argument_type", {"val", "name", "expected_types"},
    "Returns True when `val` is an instance of `expected_types` (a type, or a\n"
    "tuple or list of types); raises TypeError naming `name` otherwise.");

KORVO_MODULE(validation, m) {
    m.doc() = "\n    Utility functions for validation\n";
    korvo::host::add_function<TO_TYPE_NAMES_STRING, type_names>(m);
    korvo::host::add_function<CHECK_ARGUMENT_TYPE, check>(m);
}
