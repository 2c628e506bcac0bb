// The array helpers of the alignment models, on NumPy arrays: the open index
// grid of two id sequences, the block of a table those ids pick, and
// normalisation along an axis. korvo.smt.align.emalign publishes them in its
// C-level table (see capi/emalign.hpp); each returns a new reference, or
// nullptr with the host error set.
#pragma once
#include <Python.h>

#include "host/api.hpp"

namespace korvo::classes::align {

KORVO_API PyObject *grid_indices(PyObject *x_indices, PyObject *y_indices);
KORVO_API PyObject *sub_matrix(PyObject *matrix, PyObject *x_indices, PyObject *y_indices);
KORVO_API PyObject *normalize(PyObject *tensor, int axis, PyObject *target);

}  // namespace korvo::classes::align
