// Argument checks that give the interpreter's own messages.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Raises the host's "Argument '...' has incorrect type (expected ..., got ...)"
// unless `value` is exactly of `type` (no subclass) or, when allowed, None.
KORVO_API void require_exact(nb::handle value, PyTypeObject *type, const char *argname, bool none_ok = true);

// Converts through __index__, so a float is refused with the host's message
// instead of being truncated.
KORVO_API long as_long(nb::handle value);
KORVO_API int as_int(nb::handle value);

// Converts like a C integer parameter of a compiled extension: integers as
// they are, other numbers through their __int__ (a float is truncated toward
// zero), anything else refused with "an integer is required".
KORVO_API long as_long_truncating(nb::handle value);
KORVO_API int as_int_truncating(nb::handle value);

// Raises TypeError "Expected <expected>, got <type name of value>".
[[noreturn]] KORVO_API void raise_expected(const char *expected, nb::handle value);

// Raises `type` with a printf-style message built by PyErr_Format.
[[noreturn]] KORVO_API void raise(PyObject *type, const char *format, ...);

}  // namespace korvo::host
