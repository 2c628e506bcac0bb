/*
 * Lets native code find out whether one of its class's operations has been replaced.
 * remember_own_methods records each operation's interned name and method object; resolves_to and
 * override_of compare later lookups with that record by identity, so it must be filled in first.
 */
#include "host/native.hpp"

#include "host/args.hpp"
#include "host/objects.hpp"

namespace korvo::host {

void refuse_self(nb::handle self, PyTypeObject *type, bool constructor) {
    if (constructor)
        raise(PyExc_TypeError, "descriptor '__init__' requires a '%.200s' object but received a '%.200s'",
              type->tp_name, Py_TYPE(self.ptr())->tp_name);
    raise(PyExc_TypeError, "descriptor for '%.200s' objects doesn't apply to a '%.200s' object", type->tp_name,
          Py_TYPE(self.ptr())->tp_name);
}

PyObject *type_lookup(PyTypeObject *type, PyObject *name) { return _PyType_Lookup(type, name); }

void remember_own_methods(nb::handle cls, OwnMethod *methods, std::size_t count) {
    auto *type = reinterpret_cast<PyTypeObject *>(cls.ptr());
    for (std::size_t i = 0; i < count; ++i) {
        methods[i].interned = checked(PyUnicode_InternFromString(methods[i].name)).release().ptr();
        // Reads the class's own dictionary and not its bases, so an operation that is merely
        // inherited ends in the ImportError below.
        methods[i].native = PyDict_GetItemWithError(type->tp_dict, methods[i].interned);
        if (!methods[i].native) {
            if (PyErr_Occurred())
                throw nb::python_error();
            raise(PyExc_ImportError, "operation %s is not bound", methods[i].name);
        }
    }
}

bool resolves_to(nb::handle obj, const OwnMethod &own) {
    if (_PyType_Lookup(Py_TYPE(obj.ptr()), own.interned) != own.native)
        return false;
    // The type still gives the native method, so only an entry in the instance's dictionary can
    // hide it; without a dictionary there is none.
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict)
        return true;
    return !checked_bool(PyDict_Contains(*dict, own.interned));
}

nb::object override_of(nb::handle self, PyTypeObject *base, const OwnMethod &own) {
    if (Py_TYPE(self.ptr()) == base || resolves_to(self, own))
        return nb::object();
    // A full attribute lookup, so that a function defined in a subclass comes back bound to self.
    return checked(PyObject_GetAttr(self.ptr(), own.interned));
}

PyObject *self_iter(PyObject *self) noexcept { return Py_NewRef(self); }

}  // namespace korvo::host
