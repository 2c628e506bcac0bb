/*
 * Parses the arguments of reconstruction functions and binds those functions to a module as
 * builtins.
 */
#include "host/reconstructor.hpp"

#include <string>

namespace korvo::host::detail {

bool parse_reconstruct_args(PyMethodDef &def, PyObject *args, PyObject *kwargs, PyObject **cls,
                            PyObject **checksum, PyObject **state) {
    static const char *keywords[] = {"cls", "checksum", "state", nullptr};
    // The text after the colon is the function name used in argument errors, as in
    // "OOO:_unpickle_X".
    std::string format = std::string("OOO:") + def.ml_name;
    return PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char **>(keywords), cls,
                                       checksum, state) != 0;
}

void add_module_function(nb::module_ &module, PyMethodDef &def) {
    // Bound to the module itself, so that its __reduce__ gives its name.
    nb::object function = nb::steal(PyCFunction_NewEx(&def, module.ptr(), module.attr("__name__").ptr()));
    if (!function.is_valid())
        throw nb::python_error();
    module.attr(def.ml_name) = function;
}

}  // namespace korvo::host::detail
