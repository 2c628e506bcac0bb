/*
 * Creates a heap type from a slot table, names it after its module and publishes it there as an
 * attribute.
 */
#include "host/plain_native.hpp"

#include "host/objects.hpp"

#include <deque>
#include <string>

namespace korvo::host {

PyTypeObject *make_plain_type(nb::module_ &module, const char *name, std::size_t basicsize, bool gc,
                              PyType_Slot *slots, PyTypeObject *base) {
    // The spec's name must outlive the type.
    static std::deque<std::string> names;
    nb::object module_name = module.attr("__name__");
    const char *prefix = PyUnicode_AsUTF8(module_name.ptr());
    if (!prefix)
        throw nb::python_error();
    // A deque leaves its strings where they are as it grows; a vector would move them and could
    // invalidate the c_str() of types made earlier.
    names.push_back(std::string(prefix) + "." + name);
    unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (gc ? Py_TPFLAGS_HAVE_GC : 0);
    PyType_Spec spec{names.back().c_str(), static_cast<int>(basicsize), 0, flags, slots};
    nb::object bases = base ? nb::object(nb::make_tuple(nb::handle(reinterpret_cast<PyObject *>(base)))) : nb::none();
    nb::object type = checked(PyType_FromModuleAndSpec(module.ptr(), &spec, base ? bases.ptr() : nullptr));
    module.attr(name) = type;
    // The module attribute holds its own reference; the one released here passes to the caller, so
    // the type stays valid even if the attribute is deleted.
    return reinterpret_cast<PyTypeObject *>(type.release().ptr());
}

}  // namespace korvo::host
