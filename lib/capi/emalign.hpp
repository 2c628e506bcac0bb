// The C-level table of korvo.smt.align.emalign: the three array helpers the
// alignment models bind when they load. NumPy arrays are passed as plain
// object pointers; the signature texts name them as the table publishes them.
#pragma once
#include <Python.h>

namespace korvo::capi::emalign {

inline constexpr char MODULE[] = "korvo.smt.align.emalign";

// Each returns a new reference, or nullptr with the host error set.

// grid_indices(x_indices, y_indices): the open index grid of two id sequences.
using GridIndices = PyObject *(PyObject *x_indices, PyObject *y_indices);
inline constexpr char GRID_INDICES[] = "grid_indices";
inline constexpr char GRID_INDICES_SIGNATURE[] = "PyObject *(PyObject *, PyObject *)";

// sub_matrix(matrix, x_indices, y_indices): the block of a 2-D float64 table.
using SubMatrix = PyObject *(PyObject *matrix, PyObject *x_indices, PyObject *y_indices);
inline constexpr char SUB_MATRIX[] = "sub_matrix";
inline constexpr char SUB_MATRIX_SIGNATURE[] = "PyArrayObject *(PyArrayObject *, PyObject *, PyObject *)";

// normalize(tensor, axis, target): target where the sums along axis are
// positive set to tensor / sum; returns target.
using Normalize = PyObject *(PyObject *tensor, int axis, PyObject *target);
inline constexpr char NORMALIZE[] = "normalize";
inline constexpr char NORMALIZE_SIGNATURE[] = "PyArrayObject *(PyArrayObject *, int, PyArrayObject *)";

}  // namespace korvo::capi::emalign
