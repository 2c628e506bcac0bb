// The C-level entries that korvo.common.logging publishes under `__capi__`.
// A module that binds one takes the signature text from here, so publisher
// and binder cannot drift apart.
#pragma once
#include <Python.h>

namespace korvo::capi::logging {

inline constexpr const char MODULE[] = "korvo.common.logging";

// Every entry returns a new reference, or nullptr with the host error set.
// Optional object arguments may be nullptr for their defaults (None).

// using_config(loggers, debug, quiet)
using UsingConfig = PyObject *(PyObject *loggers, PyObject *debug, PyObject *quiet);
inline constexpr const char USING_CONFIG[] = "using_config";
inline constexpr const char USING_CONFIG_SIGNATURE[] = "PyObject *(PyObject *, PyObject *, PyObject *)";

// _get_cached_line, _get_cached_calls and _seek_args (path, lineno, fallback, frame)
using SourceLookup = PyObject *(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame);
inline constexpr const char GET_CACHED_LINE[] = "_get_cached_line";
inline constexpr const char GET_CACHED_CALLS[] = "_get_cached_calls";
inline constexpr const char SEEK_ARGS[] = "_seek_args";
inline constexpr const char SOURCE_LOOKUP_SIGNATURE[] = "PyObject *(PyObject *, unsigned int, PyObject *, PyObject *)";

// _get_call_key(call)
using GetCallKey = PyObject *(PyObject *call);
inline constexpr const char GET_CALL_KEY[] = "_get_call_key";
inline constexpr const char GET_CALL_KEY_SIGNATURE[] = "PyObject *(PyObject *)";

// _parse_args(buf, feeder, offset, depth); offset and depth default to 0
using ParseArgs = PyObject *(PyObject *buf, PyObject *feeder, unsigned int offset, unsigned int depth);
inline constexpr const char PARSE_ARGS[] = "_parse_args";
inline constexpr const char PARSE_ARGS_SIGNATURE[] = "PyObject *(PyObject *, PyObject *, unsigned int, unsigned int)";

// _seek_str(buf, offset)
using SeekStr = PyObject *(PyObject *buf, unsigned int offset);
inline constexpr const char SEEK_STR[] = "_seek_str";
inline constexpr const char SEEK_STR_SIGNATURE[] = "PyObject *(PyObject *, unsigned int)";

}  // namespace korvo::capi::logging
