/*
 * Builds a Python class by calling `type`, after writing two entries into the caller's own `ns`
 * dict.
 */
#include "host/classes.hpp"

namespace korvo::host {

nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    nb::object cls = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

}  // namespace korvo::host
