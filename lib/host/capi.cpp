/*
 * Passes C entry points and classes between extension modules through Python's import system.
 * publish_entry stores a pointer as a capsule in the module's table; bind_entry imports that
 * module and hands the pointer back once the signature text matches. A module must therefore
 * publish an entry before another one binds it.
 */
#include "host/capi.hpp"

#include <cstring>

namespace korvo::host {

// Later calls get the same dict, so publishing a name twice replaces the earlier entry.
static nb::dict table_of(nb::module_ &module) {
    if (!nb::hasattr(module, "__capi__"))
        module.attr("__capi__") = nb::dict();
    return nb::borrow<nb::dict>(module.attr("__capi__"));
}

void publish_entry(nb::module_ &module, const char *name, void *entry, const char *signature) {
    // The capsule keeps a pointer to its name, so the signature must outlive
    // it: callers pass string literals.
    PyObject *capsule = PyCapsule_New(entry, signature, nullptr);
    if (!capsule)
        throw nb::python_error();
    table_of(module)[name] = nb::steal(capsule);
}

void *bind_entry(const char *module, const char *name, const char *signature) {
    nb::module_ mod = nb::module_::import_(module);
    nb::object table = nb::getattr(mod, "__capi__", nb::none());
    if (!table.is_none() && !PyDict_Check(table.ptr())) {
        PyErr_Format(PyExc_ImportError, "%s.__capi__ is not a dict", module);
        throw nb::python_error();
    }
    // A missing table and a missing name end in the same error. The reference is borrowed: the
    // table keeps the capsule alive.
    PyObject *capsule = table.is_none() ? nullptr : PyDict_GetItemString(table.ptr(), name);
    if (!capsule) {
        PyErr_Format(PyExc_ImportError, "%s does not export expected C function %s", module, name);
        throw nb::python_error();
    }
    const char *published = PyCapsule_GetName(capsule);
    // The comparison is plain text, so "int (int)" and "int(int)" do not match. A null name is
    // tested first because strcmp cannot take one.
    if (!published || std::strcmp(published, signature) != 0) {
        PyErr_Format(PyExc_ImportError,
                     "C function %s.%s has wrong signature (expected %s, got %s)",
                     module, name, signature, published ? published : "<none>");
        throw nb::python_error();
    }
    void *entry = PyCapsule_GetPointer(capsule, published);
    if (!entry)
        throw nb::python_error();
    return entry;
}

}  // namespace korvo::host

namespace korvo::host {

nb::object bind_class(const char *module, const char *name) {
    nb::module_ mod = nb::module_::import_(module);
    // The default makes an absent attribute and one set to None fail alike.
    nb::object cls = nb::getattr(mod, name, nb::none());
    if (cls.is_none()) {
        PyErr_Format(PyExc_ImportError, "%s does not export expected class %s", module, name);
        throw nb::python_error();
    }
    if (!PyType_Check(cls.ptr())) {
        PyErr_Format(PyExc_ImportError, "%s.%s is not a type object", module, name);
        throw nb::python_error();
    }
    return cls;
}

}  // namespace korvo::host
