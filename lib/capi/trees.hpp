// The C-level table of korvo.data_structs.trees: entry names with the
// signature texts a binding module must present. Optional arguments are
// pointers; NULL stands for the default of the host-visible function.
#pragma once
#include <Python.h>

namespace korvo::capi::trees {

inline constexpr char MODULE[] = "korvo.data_structs.trees";

// parseSExpression(expr, i=0): the (value, next) tuple, or NULL with the host
// error set. `expr` must be exactly a host text.
using ParseSExpression = PyObject *(PyObject *expr, int const *i);
inline constexpr char PARSE_S_EXPRESSION[] = "PyObject *(PyObject *expr, int const *i)";

// calcEditDistance(seq1, seq2): the distance as a host integer, or NULL with
// the host error set.
using CalcEditDistance = PyObject *(PyObject *seq1, PyObject *seq2);
inline constexpr char CALC_EDIT_DISTANCE[] = "PyObject *(PyObject *seq1, PyObject *seq2)";

}  // namespace korvo::capi::trees
