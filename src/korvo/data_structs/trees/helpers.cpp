/*
 * Looks up names in the module's namespace at run time, raises the errors that tree walks share,
 * and applies the shim's declarators.
 */
#include "helpers.hpp"

#include "host/args.hpp"

namespace korvo::trees_module {

nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(refs.globals.ptr(), name);
    if (!value)
        host::raise(PyExc_NameError, "name '%s' is not defined", name);
    // PyDict_GetItemString only lends its reference; taking one here keeps the value alive if the
    // global is replaced meanwhile.
    return nb::borrow(value);
}

void raise_cycle() { host::raise(PyExc_ValueError, "tree holds a cycle"); }

void raise_no_len(nb::handle value) {
    host::raise(PyExc_TypeError, "object of type '%.200s' has no len()", Py_TYPE(value.ptr())->tp_name);
}

nb::object through_locals(nb::handle shim, nb::object function,
                          std::initializer_list<std::pair<const char *, nb::handle>> declarations) {
    for (auto &[name, type] : declarations)
        function = shim.attr("locals")(nb::arg(name) = type)(function);
    return function;
}

}  // namespace korvo::trees_module
