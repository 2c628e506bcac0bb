// The C-level table of korvo.common.progress: entry names with the signature
// texts a binding module must present. Optional arguments are pointers; NULL
// stands for the default of the host-visible function.
#pragma once
#include <Python.h>

namespace korvo::capi::progress {

inline constexpr char MODULE[] = "korvo.common.progress";

inline constexpr char BACK_WHITE[] = "PyObject *";
inline constexpr char DEFAULT_BUFFER_SIZE[] = "long";
inline constexpr char DEFAULT_REFRESH_INTERVAL[] = "float";

using FormatTime = PyObject *(unsigned long seconds);
inline constexpr char FORMAT_TIME[] = "PyObject *(unsigned long seconds)";

using About = PyObject *(PyObject *num, int const *show_bytes);
inline constexpr char ABOUT[] = "PyObject *(PyObject *num, int const *show_bytes)";

using Open = PyObject *(PyObject *path, PyObject *header);
inline constexpr char OPEN[] = "PyObject *(PyObject *path, PyObject *header)";

using PipeView = PyObject *(PyObject *filepaths, PyObject *mode, PyObject *header, float const *refresh,
                            PyObject *outfunc);
inline constexpr char PIPE_VIEW[] =
    "PyObject *(PyObject *filepaths, PyObject *mode, PyObject *header, float const *refresh, PyObject *outfunc)";

using View = PyObject *(PyObject *source, PyObject *header, long const *max_count, int const *env);
inline constexpr char VIEW[] = "PyObject *(PyObject *source, PyObject *header, long const *max_count, int const *env)";

}  // namespace korvo::capi::progress
