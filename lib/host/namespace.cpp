#include "host/namespace.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"

namespace korvo::host {

void take_over_public_names(nb::module_ &into, nb::handle from) {
    if (nb::hasattr(from, "__all__")) {
        nb::object names = from.attr("__all__");
        for (nb::handle name : names)
            nb::setattr(into, name, nb::getattr(from, name));
        return;
    }
    // The names first, as `from module import *` takes them: binding one
    // must not find the namespace changed under it.
    nb::object names = checked(PyMapping_Keys(from.attr("__dict__").ptr()));
    for (nb::handle name : names) {
        if (!PyUnicode_Check(name.ptr()))
            raise(PyExc_TypeError, "Key in %S.__dict__ must be str, not %.100s",
                  nb::getattr(from, "__name__", from).ptr(), Py_TYPE(name.ptr())->tp_name);
        if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || PyUnicode_READ_CHAR(name.ptr(), 0) != '_')
            nb::setattr(into, name, nb::getattr(from, name));
    }
}

}  // namespace korvo::host
