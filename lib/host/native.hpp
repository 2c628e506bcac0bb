// Native classes whose instances carry a C++ struct that holds host objects
// (a counter, a reader and its source, a generator's state): the plumbing
// every such class needs, written once.
//
// The struct T lives in the nanobind instance. It gives
//     int traverse(visitproc visit, void *arg) const;   // Py_VISIT each held object
//     void clear();                                      // drop() each held object
// and the class is made with
//     nb::class_<T>(m, "Name", nb::type_slots(host::native_slots<T>))
// (or a slot table of its own that starts from the same entries), so that
// instances get their data when they are allocated, even by __new__ alone,
// and the cycle collector sees the references they hold.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "host/unraisable.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace korvo::host {

namespace nb = nanobind;

// A field set to nothing before what it held is released, so that code run
// by the release never finds the field still pointing at it.
inline void drop(nb::object &field) { nb::object released = std::move(field); }

KORVO_API [[noreturn]] void refuse_self(nb::handle self, PyTypeObject *type, bool constructor);

// The instance data of `self`, refusing objects that are not instances of
// `type` (a method descriptor called on a foreign object). An instance whose
// __init__ never ran has its data as T() made it.
template <class T>
T &payload(nb::handle self, PyTypeObject *type) {
    if (!PyObject_TypeCheck(self.ptr(), type))
        refuse_self(self, type, false);
    return *nb::inst_ptr<T>(self);
}

// The instance data for __init__ or a restore, with the host's message for a
// foreign object.
template <class T>
T &init_payload(nb::handle self, PyTypeObject *type) {
    if (!PyObject_TypeCheck(self.ptr(), type))
        refuse_self(self, type, true);
    return *nb::inst_ptr<T>(self);
}

// A new instance of `type` (the native class or a host subclass of it) with
// its instance data in place.
template <class T>
nb::object new_instance(PyTypeObject *type) {
    nb::object self = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject *>(type)));
    new (nb::inst_ptr<T>(self)) T();
    nb::inst_mark_ready(self);
    return self;
}

// tp_new
template <class T>
PyObject *construct_new(PyTypeObject *type, PyObject *, PyObject *) noexcept {
    try {
        return new_instance<T>(type).release().ptr();
    } catch (nb::python_error &error) {
        error.restore();
    } catch (const std::exception &error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// tp_traverse and tp_clear
template <class T>
int traverse_slot(PyObject *self, visitproc visit, void *arg) noexcept {
    Py_VISIT(Py_TYPE(self));
    return nb::inst_ready(self) ? nb::inst_ptr<T>(self)->traverse(visit, arg) : 0;
}

template <class T>
int clear_slot(PyObject *self) noexcept {
    if (nb::inst_ready(self))
        nb::inst_ptr<T>(self)->clear();
    return 0;
}

template <class T>
PyType_Slot native_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(construct_new<T>)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void *>(clear_slot<T>)},
    {0, nullptr},
};

// The cycle-collector slots alone, for a class whose instances nanobind
// constructs (through its __init__) rather than tp_new.
template <class T>
PyType_Slot gc_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void *>(clear_slot<T>)},
    {0, nullptr},
};

// ------------------------------------------------------------- finalisers

// Destruction that closes: `close(self)` runs as tp_finalize while the object
// is still whole, for the native class and every subclass. nanobind's
// deallocator does not call tp_finalize, so install() wraps it. An error of
// `close` is reported as unraisable under `operation` ("module.Class.close").
template <void (*close)(nb::handle), const char *operation>
struct ClosingFinalizer {
    static inline destructor native_dealloc = nullptr;

    static void finalize(PyObject *self) noexcept {
        if (!nb::inst_ready(self))
            return;
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        run_reporting(operation, [&] { close(self); });
        PyErr_Restore(type, value, traceback);
    }

    static void dealloc(PyObject *self) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0)
            return;
        native_dealloc(self);
    }

    static void install(PyTypeObject *type) {
        native_dealloc = type->tp_dealloc;
        type->tp_dealloc = dealloc;
    }
};

template <class T, void (*close)(nb::handle), const char *operation>
PyType_Slot closing_slots[] = {
    {Py_tp_new, reinterpret_cast<void *>(construct_new<T>)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse_slot<T>)},
    {Py_tp_clear, reinterpret_cast<void *>(clear_slot<T>)},
    {Py_tp_finalize, reinterpret_cast<void *>(ClosingFinalizer<close, operation>::finalize)},
    {0, nullptr},
};

// --------------------------------------------------- overridable operations
//
// A native class whose own code calls its overridable operations (add
// calling view, close calling reset, ...) calls them through override_of, so
// that a host subclass's replacement, or one stored on the instance, runs
// instead; the class's own method object found by the lookup means there is
// none.

struct OwnMethod {
    const char *name;
    PyObject *interned = nullptr;
    PyObject *native = nullptr;  // the class's own method object
};

// Fills in `methods` from the class `cls`, once its methods are bound.
KORVO_API void remember_own_methods(nb::handle cls, OwnMethod *methods, std::size_t count);

// Whether `obj.<name>` is the class's own method: not replaced in a subclass
// nor shadowed in the instance's dictionary.
KORVO_API bool resolves_to(nb::handle obj, const OwnMethod &own);

// The replacement of `own` for `self`, or nothing when the native operation
// applies (always so for an instance of exactly `base`).
KORVO_API nb::object override_of(nb::handle self, PyTypeObject *base, const OwnMethod &own);

// The attribute `name` as found on the type and its bases (borrowed), without
// the instance or descriptors: what the host's own slot lookups read.
KORVO_API PyObject *type_lookup(PyTypeObject *type, PyObject *name);

// --------------------------------------------------------- hidden generators
//
// A generator type whose tp_iternext calls Item(generator state) directly:
// the next item, or null at the end (with an error set on failure). A
// generator made by __new__ alone holds nothing and is exhausted; one that
// ended or failed yields no more. The state struct has a `bool done`.

KORVO_API PyObject *self_iter(PyObject *self) noexcept;

template <class Generator, PyObject *(*Item)(Generator &)>
PyObject *generator_next(PyObject *self) noexcept {
    if (!nb::inst_ready(self))
        return nullptr;
    Generator &g = *nb::inst_ptr<Generator>(self);
    if (g.done)
        return nullptr;
    try {
        return Item(g);
    } catch (nb::python_error &error) {
        g.done = true;
        error.restore();
    } catch (const std::exception &error) {
        g.done = true;
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

template <class Generator, PyObject *(*Item)(Generator &)>
PyType_Slot generator_slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(self_iter)},
    {Py_tp_iternext, reinterpret_cast<void *>(generator_next<Generator, Item>)},
    {Py_tp_traverse, reinterpret_cast<void *>(traverse_slot<Generator>)},
    {Py_tp_clear, reinterpret_cast<void *>(clear_slot<Generator>)},
    {0, nullptr},
};

// Registers the generator type and takes it out of the module again: held for
// good, but no module attribute.
template <class Generator, PyObject *(*Item)(Generator &)>
PyTypeObject *hidden_generator_type(nb::module_ &m, const char *name) {
    auto cls = nb::class_<Generator>(m, name, nb::type_slots(generator_slots<Generator, Item>));
    auto *type = reinterpret_cast<PyTypeObject *>(cls.inc_ref().ptr());
    nb::delattr(m, name);
    return type;
}

}  // namespace korvo::host
