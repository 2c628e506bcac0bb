// The array helpers of the alignment models, on NumPy arrays: the open index
// grid of two id sequences, the block of a table those ids pick, and
// normalisation along an axis. emalign publishes them in its C-level table
// (see capi/emalign.hpp); each returns a new reference, or nullptr with the
// host error set.
#include "emalign/module.hpp"

#include "capi/emalign.hpp"
#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/objects.hpp"

namespace korvo::smt::emalign {

namespace {

// NumPy's names, set while the module loads.
struct NumPyRefs {
    host::ModuleRef meshgrid, ndarray, broadcast_to, int64, float64;
} refs;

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
    nb::object mesh = refs.meshgrid(x_indices, y_indices, nb::arg("sparse") = true);
    nb::object row = mesh[0], column = mesh[1];
    require_2d(row, refs.int64);
    require_2d(column, refs.int64);
    return nb::make_tuple(row.attr("T"), column.attr("T"));
}

PyObject *grid_indices(PyObject *x_indices, PyObject *y_indices) {
    return host::entry_result([&] { return grid(x_indices, y_indices); });
}

PyObject *sub_matrix(PyObject *matrix, PyObject *x_indices, PyObject *y_indices) {
    return host::entry_result([&]() -> nb::object {
        nb::handle table(matrix);
        if (!table.is_none()) {
            if (!nb::isinstance(table, refs.ndarray))
                host::raise(PyExc_ValueError, "Expected a 2-D float64 array, got %.200s",
                            Py_TYPE(matrix)->tp_name);
            require_2d(table, refs.float64);
        }
        nb::object indices = grid(x_indices, y_indices);
        return host::checked(PyObject_GetItem(matrix, indices.ptr()));
    });
}

PyObject *normalize(PyObject *tensor, int axis, PyObject *target) {
    return host::entry_result([&]() -> nb::object {
        nb::handle values(tensor), into(target);
        nb::object sums = values.attr("sum")(nb::arg("axis") = axis, nb::arg("keepdims") = true);
        nb::object denominators = refs.broadcast_to(sums, values.attr("shape"));
        nb::object positive = denominators.attr("__gt__")(0);
        nb::object numerators = values[positive], divisors = denominators[positive];
        into[positive] = numerators / divisors;
        return nb::borrow(into);
    });
}

}  // namespace

void publish_array_helpers(nb::module_ &m) {
    nb::module_ np = nb::module_::import_("numpy");
    refs.meshgrid = np.attr("meshgrid");
    refs.ndarray = np.attr("ndarray");
    refs.broadcast_to = np.attr("broadcast_to");
    refs.int64 = np.attr("dtype")("int64");
    refs.float64 = np.attr("dtype")("float64");
    namespace capi = korvo::capi::emalign;
    host::publish<capi::GridIndices>(m, capi::GRID_INDICES, &grid_indices, capi::GRID_INDICES_SIGNATURE);
    host::publish<capi::SubMatrix>(m, capi::SUB_MATRIX, &sub_matrix, capi::SUB_MATRIX_SIGNATURE);
    host::publish<capi::Normalize>(m, capi::NORMALIZE, &normalize, capi::NORMALIZE_SIGNATURE);
}

}  // namespace korvo::smt::emalign
