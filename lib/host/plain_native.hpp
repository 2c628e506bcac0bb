// Plain native types: the object header followed by a C++ struct T, made with
// PyType_FromModuleAndSpec instead of nanobind. For classes whose instances
// are made by the million (one per line of a table), where nanobind's
// instance bookkeeping would cost more than the object itself. The struct
// gives traverse() and clear() as for host/native.hpp; it is constructed by
// tp_new and destroyed by tp_dealloc.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/entry.hpp"
#include "host/native.hpp"

#include <new>

namespace korvo::host {

namespace nb = nanobind;

template <class T>
struct PlainInstance {
    PyObject_HEAD
    T fields;
};

// The fields of `self`, refusing objects that are not instances of `type`.
template <class T>
T &plain_payload(nb::handle self, PyTypeObject *type) {
    // The last subclass found to derive from `type` is held (so its address
    // cannot be taken by another class) and answers at once next time:
    // records of one class come one after another.
    static PyTypeObject *last_subclass = nullptr, *last_base = nullptr;
    PyTypeObject *actual = Py_TYPE(self.ptr());
    if (actual != type && (actual != last_subclass || type != last_base)) {
        if (!PyType_IsSubtype(actual, type))
            refuse_self(self, type, false);
        Py_INCREF(actual);
        Py_XSETREF(last_subclass, actual);
        last_base = type;
    }
    return reinterpret_cast<PlainInstance<T> *>(self.ptr())->fields;
}

// A new instance of `type` (the class or a subclass) with T() in place.
template <class T>
nb::object new_plain(PyTypeObject *type) {
    // A host subclass keeps its instances' attributes in the interpreter's
    // inline store, which the base object's allocation sets up; without it
    // the first attribute set makes a whole dictionary.
    PyObject *self;
    if (PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT)) {
        PyObject *no_arguments = PyTuple_New(0);
        if (!no_arguments)
            throw nb::python_error();
        self = PyBaseObject_Type.tp_new(type, no_arguments, nullptr);
        Py_DECREF(no_arguments);
    } else {
        self = type->tp_alloc(type, 0);
    }
    if (!self)
        throw nb::python_error();
    new (&reinterpret_cast<PlainInstance<T> *>(self)->fields) T();
    return nb::steal(self);
}

template <class T>
PyObject *plain_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    return guarded([&] { return new_plain<T>(type).release().ptr(); });
}

template <class T>
int plain_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return reinterpret_cast<PlainInstance<T> *>(self)->fields.traverse(visit, arg);
}

template <class T>
int plain_clear(PyObject *self) noexcept {
    reinterpret_cast<PlainInstance<T> *>(self)->fields.clear();
    return 0;
}

template <class T>
void plain_dealloc(PyObject *self) noexcept {
    PyTypeObject *type = Py_TYPE(self);
    if (PyType_IS_GC(type))
        PyObject_GC_UnTrack(self);
    reinterpret_cast<PlainInstance<T> *>(self)->fields.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// Creates the class `name` of `module` (subclassable; collected when `gc`)
// from `slots`, stores it as a module attribute and returns it.
KORVO_API PyTypeObject *make_plain_type(nb::module_ &module, const char *name, std::size_t basicsize, bool gc,
                                        PyType_Slot *slots, PyTypeObject *base = nullptr);

}  // namespace korvo::host
