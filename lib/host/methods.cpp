/*
 * Puts self in front of a vectorcall's arguments so that bind_arguments sees one flat list of
 * borrowed pointers.
 */
#include "host/methods.hpp"

#include <algorithm>
#include <iterator>


namespace korvo::host {

bool bind_method_arguments(const Parameters &params, PyObject *self, PyObject *const *args, Py_ssize_t nargsf,
                           PyObject *kwnames, PyObject **out) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t given = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    // Few arguments are the rule; the heap is for calls with many keywords.
    PyObject *small[8];
    PyObject **all = small;
    // Self takes one slot: seven values fit the stack array, eight need nine slots and go to the
    // heap.
    if (given + 1 > static_cast<Py_ssize_t>(std::size(small))) {
        all = PyMem_New(PyObject *, given + 1);
        if (!all) {
            PyErr_NoMemory();
            return false;
        }
    }
    all[0] = self;
    // Keyword values follow the positional ones in args, so given covers both.
    std::copy(args, args + given, all + 1);
    bool bound = bind_arguments(params, all, nargs + 1, kwnames, out);
    if (all != small)
        PyMem_Free(all);
    return bound;
}


}  // namespace korvo::host
