// The C-level entry that korvo.common.colors publishes under `__capi__`.
// Publisher and binder both take the signature text from here, so the two
// cannot drift apart.
#pragma once
#include <Python.h>

namespace korvo::capi::colors {

inline constexpr const char MODULE[] = "korvo.common.colors";
inline constexpr const char PUT_COLOR[] = "put_color";

// put_color(content, color, eachline): `color` and `eachline` may be nullptr
// for their defaults (no colour; per line). Returns a new reference, or
// nullptr with the host error set.
using PutColor = PyObject *(PyObject *content, PyObject *color, PyObject *eachline);
inline constexpr const char PUT_COLOR_SIGNATURE[] = "PyObject *(PyObject *, PyObject *, PyObject *)";

}  // namespace korvo::capi::colors
