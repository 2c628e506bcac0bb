// The C-level table of korvo.common.compat: what a module needs to bind its
// entries. Publisher and binder take the signature texts from here, so the
// two spellings cannot drift apart.
#pragma once
#include <Python.h>

namespace korvo::capi::compat {

inline constexpr char MODULE[] = "korvo.common.compat";

// Every conversion entry (py2_to_str, py3_bytes_to_str, ...): one object in,
// a new reference out, or NULL with the host error set.
using Conversion = PyObject *(PyObject *);
inline constexpr char CONVERSION[] = "PyObject *(PyObject *)";

// __py3__MethodType(function, instance, cls): cls may be NULL, which stands
// for its default None.
using MethodBinder = PyObject *(PyObject *, PyObject *, PyObject *);
inline constexpr char METHOD_BINDER[] = "PyObject *(PyObject *, PyObject *, PyObject *)";

// convert_struct(data, converter_func, fallback_func).
using StructConverter = PyObject *(PyObject *, PyObject *, PyObject *);
inline constexpr char STRUCT_CONVERTER[] = "PyObject *(PyObject *, PyObject *, PyObject *)";

}  // namespace korvo::capi::compat
