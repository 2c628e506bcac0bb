// Argument checks that give the interpreter's own messages.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Raises the host's "Argument '...' has incorrect type (expected ..., got ...)"
// unless `value` is exactly of `type` (no subclass) or, when allowed, None.
KORVO_API void require_exact(nb::handle value, PyTypeObject *type, const char *argname, bool none_ok = true);

// Integer arguments. Each behaviour has one conversion; a function picks the
// one its parameter must behave like and says so:
//
// - as_long / as_int: an exact integer parameter. Only what has __index__ is
//   taken, so a float is refused with the host's message rather than
//   truncated (lengths, positions into a text, anything a float would make
//   ambiguous).
// - as_long_truncating / as_int_truncating: a C integer parameter of a
//   compiled extension. Integers as they are, other numbers through their
//   __int__ (a float is truncated toward zero), anything else refused with
//   "an integer is required".
// - as_count / as_signed_count: counts and positions fed to a progress
//   display. A float is truncated toward zero (a rate times a time is
//   fractional), anything else must have __index__; the unsigned form refuses
//   negative values with the host's OverflowError.
//
// Plain nanobind bindings with `long`/`int` parameters follow nanobind's own
// rule (integers only) and need none of these.
KORVO_API long as_long(nb::handle value);
KORVO_API int as_int(nb::handle value);
KORVO_API long as_long_truncating(nb::handle value);
KORVO_API int as_int_truncating(nb::handle value);
KORVO_API unsigned long as_count(nb::handle value);
KORVO_API long as_signed_count(nb::handle value);

// float(value) as a C double parameter takes it: through __float__, else
// __index__.
KORVO_API double as_double(nb::handle value);

// Raises TypeError "Expected <expected>, got <type name of value>".
[[noreturn]] KORVO_API void raise_expected(const char *expected, nb::handle value);

// Raises `type` with a printf-style message built by PyErr_Format.
[[noreturn]] KORVO_API void raise(PyObject *type, const char *format, ...);

}  // namespace korvo::host
