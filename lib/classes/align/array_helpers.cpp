/*
 * Builds NumPy index grids, cuts blocks out of tables and normalises along an axis, doing the
 * array work through Python-level NumPy calls. The block lookup checks its table, then gets its
 * indices from the same grid builder that the grid entry returns directly. All three entries run
 * their body inside host::entry_result and share one lazily created set of NumPy objects.
 */
#include "classes/align/array_helpers.hpp"

#include <nanobind/nanobind.h>

#include "host/args.hpp"
#include "host/entry.hpp"
#include "host/objects.hpp"

namespace korvo::classes::align {

namespace nb = nanobind;

namespace {

// NumPy's names, looked up once; the interpreter keeps NumPy loaded for good.
struct NumPy {
    nb::object np, meshgrid, ndarray, broadcast_to, int64, float64;

    NumPy() {
        np = nb::module_::import_("numpy");
        meshgrid = np.attr("meshgrid");
        ndarray = np.attr("ndarray");
        broadcast_to = np.attr("broadcast_to");
        int64 = np.attr("dtype")("int64");
        float64 = np.attr("dtype")("float64");
    }
};

NumPy &numpy() {
    // Held by pointer and never deleted, so no destructor drops Python references after the
    // interpreter has shut down.
    static NumPy *held = new NumPy();
    return *held;
}

// An array of `dtype` with two dimensions, or the value error that says
// what differs.
void require_2d(nb::handle array, nb::handle dtype) {
    nb::object found = array.attr("dtype");
    if (!found.equal(dtype))
        host::raise(PyExc_ValueError, "Buffer dtype mismatch, expected '%S' but got '%S'", dtype.ptr(),
                    found.ptr());
    const long ndim = nb::cast<long>(array.attr("ndim"));
    if (ndim != 2)
        host::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 2, got %ld)", ndim);
}

nb::object grid(nb::handle x_indices, nb::handle y_indices) {
    NumPy &np = numpy();
    nb::object mesh = np.meshgrid(x_indices, y_indices, nb::arg("sparse") = true);
    nb::object row = mesh[0], column = mesh[1];
    // An empty plain list becomes float64 in NumPy and is rejected here; an empty int64 array
    // passes.
    require_2d(row, np.int64);
    require_2d(column, np.int64);
    // Transposing puts x on the rows: 2 x ids and 3 y ids give meshes of shape (1,2) and (3,1),
    // turned into (2,1) and (1,3), which index a 2×3 block.
    return nb::make_tuple(row.attr("T"), column.attr("T"));
}

}  // namespace

PyObject *grid_indices(PyObject *x_indices, PyObject *y_indices) {
    return host::entry_result([&] { return grid(x_indices, y_indices); });
}

PyObject *sub_matrix(PyObject *matrix, PyObject *x_indices, PyObject *y_indices) {
    return host::entry_result([&]() -> nb::object {
        nb::handle table(matrix);
        // None skips the table checks, but the indices are still built and checked before the
        // subscript fails on it.
        if (!table.is_none()) {
            NumPy &np = numpy();
            if (!nb::isinstance(table, np.ndarray))
                host::raise(PyExc_ValueError, "Expected a 2-D float64 array, got %.200s",
                            Py_TYPE(matrix)->tp_name);
            require_2d(table, np.float64);
        }
        nb::object indices = grid(x_indices, y_indices);
        return host::checked(PyObject_GetItem(matrix, indices.ptr()));
    });
}

PyObject *normalize(PyObject *tensor, int axis, PyObject *target) {
    return host::entry_result([&]() -> nb::object {
        nb::handle values(tensor), into(target);
        // keepdims leaves the summed axis at length 1, which lets the sums broadcast back to the
        // tensor's shape.
        nb::object sums = values.attr("sum")(nb::arg("axis") = axis, nb::arg("keepdims") = true);
        nb::object denominators = numpy().broadcast_to(sums, values.attr("shape"));
        nb::object positive = denominators.attr("__gt__")(0);
        nb::object numerators = values[positive], divisors = denominators[positive];
        // Cells whose sum is zero, negative or NaN keep what target held. With axis 1,
        // [[1,3],[0,0]] has sums 4 and 0: row 0 becomes 0.25, 0.75 and row 1 is untouched.
        into[positive] = numerators / divisors;
        return nb::borrow(into);
    });
}

}  // namespace korvo::classes::align
