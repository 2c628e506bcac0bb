// Small operations on host objects, each as the host language computes it,
// with a failed C API call thrown as its pending error: callers need no NULL
// or -1 checks. Every module uses these instead of writing its own.
#pragma once
#include <nanobind/nanobind.h>

#include <optional>
#include <string>

namespace korvo::host {

namespace nb = nanobind;

// Owns the new reference a C API call returned.
inline nb::object checked(PyObject *result) {
    if (!result)
        throw nb::python_error();
    return nb::steal(result);
}

// The result of a C API call returning 0/1, or -1 with an error set.
inline bool checked_bool(int result) {
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

// os.fsencode(path) as the bytes the core takes: a path given as str,
// bytes or os.PathLike.
inline std::string fs_path(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded));
}

// bool(value)
inline bool truth(nb::handle value) { return checked_bool(PyObject_IsTrue(value.ptr())); }

// len(value)
inline Py_ssize_t length(nb::handle value) {
    Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// isinstance(value, type)
inline bool is_instance(nb::handle value, nb::handle type) {
    return checked_bool(PyObject_IsInstance(value.ptr(), type.ptr()));
}

// `a == b`: the result of __eq__ and its truth, without the identity
// shortcut that containment tests take.
inline bool equals(nb::handle a, nb::handle b) {
    nb::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truth(result);
}

// `value == "text"`
inline bool equals(nb::handle value, const char *text) {
    if (PyUnicode_CheckExact(value.ptr()))
        return PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
    return equals(value, nb::str(text));
}

// `left <op> right` for op Py_LT, Py_LE, Py_EQ, ... (Py_EQ and Py_NE take the
// identity shortcut, as containment does).
inline bool compare(nb::handle left, nb::handle right, int op) {
    return checked_bool(PyObject_RichCompareBool(left.ptr(), right.ptr(), op));
}

// `item in container`
inline bool contains(nb::handle container, nb::handle item) {
    return checked_bool(PySequence_Contains(container.ptr(), item.ptr()));
}
inline bool contains(nb::handle container, const char *text) { return contains(container, nb::str(text)); }

// getattr(object, key), or nothing when the object has no such attribute;
// other errors of the lookup go to the caller.
inline std::optional<nb::object> member(nb::handle object, nb::handle key) {
    PyObject *value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(object.ptr(), key.ptr(), &value);
#else
    int found = _PyObject_LookupAttr(object.ptr(), key.ptr(), &value);
#endif
    if (!checked_bool(found))
        return std::nullopt;
    return nb::steal(value);
}
inline std::optional<nb::object> member(nb::handle object, const char *name) { return member(object, nb::str(name)); }

// mapping.get(key); an exact dict is read directly, without the method call.
inline nb::object get_or_none(nb::handle mapping, nb::handle key) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return mapping.attr("get")(key);
    PyObject *value = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (!value) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::none();
    }
    return nb::borrow(value);
}

// Module-lifetime references. What a module needs at every call (the modules
// it imported, its own classes, interned names) it keeps in one struct of
// ModuleRef fields, set while the module loads:
//
//     struct ModuleRefs { host::ModuleRef gzip, io; host::ModuleRef tell_name; } refs;
//     refs.gzip = nb::module_::import_("gzip");
//
// A ModuleRef holds its object for the life of the process, as the
// interpreter holds an extension module (it is never unloaded): it is never
// released, so it is safe to read during interpreter shutdown. Assigning
// again (the module loaded a second time) replaces it.
// Inline only, hidden like nanobind's own handle types.
class __attribute__((visibility("hidden"))) ModuleRef : public nb::handle {
public:
    ModuleRef() = default;
    ModuleRef(const ModuleRef &) = delete;
    ModuleRef &operator=(const ModuleRef &) = delete;
    ModuleRef &operator=(nb::handle value) {
        PyObject *old = m_ptr;
        m_ptr = Py_XNewRef(value.ptr());
        Py_XDECREF(old);
        return *this;
    }
    // An interned text, for attribute and dictionary lookups by identity.
    void intern(const char *text) { *this = checked(PyUnicode_InternFromString(text)); }
    // The object as a type, for a ModuleRef that holds a class.
    PyTypeObject *type() const { return reinterpret_cast<PyTypeObject *>(m_ptr); }
};

}  // namespace korvo::host
