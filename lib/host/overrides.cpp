/*
 * Finds the replacement of a native operation by looking first in the instance's dictionary and
 * then along its type's bases. Both lookups use the names and method objects that remember_natives
 * stored in the Operation table, which therefore has to run before override_of.
 */
#include "host/overrides.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"

namespace korvo::host {

nb::object override_of(nb::handle self, PyTypeObject *base, Operation &op) {
    if (Py_TYPE(self.ptr()) == base)
        return nb::object();
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (dict && *dict) {
        PyObject *own = PyDict_GetItemWithError(*dict, op.interned);
        // Returned as stored, without binding: like any instance attribute, it is called without
        // self.
        if (own)
            return nb::borrow(own);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    PyObject *found = _PyType_Lookup(Py_TYPE(self.ptr()), op.interned);
    // A name found nowhere on the type counts as not replaced, just like the native method itself.
    if (!found || found == op.native)
        return nb::object();
    return checked(PyObject_GetAttr(self.ptr(), op.interned));
}

void remember_natives(nb::handle cls, Operation *ops, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        ops[i].interned = PyUnicode_InternFromString(ops[i].name);
        ops[i].native = PyDict_GetItemString(((PyTypeObject *)cls.ptr())->tp_dict, ops[i].name);
        if (!ops[i].native)
            raise(PyExc_ImportError, "operation %s is not bound", ops[i].name);
    }
}

}  // namespace korvo::host
