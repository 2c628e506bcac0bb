// Overridable operations of native classes: an operation that the class's own
// code calls runs the replacement that a host subclass (or the instance
// itself) provides, as a call through a table of virtual operations would.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

#include <cstddef>

namespace korvo::host {

namespace nb = nanobind;

struct Operation {
    const char *name;
    PyObject *interned = nullptr;
    PyObject *native = nullptr;  // the class's own method object
};

// Returns the replacement, or nothing when the native operation applies: for
// instances of `base` itself, and when the lookup finds the class's own
// method object.
KORVO_API nb::object override_of(nb::handle self, PyTypeObject *base, Operation &op);

// Records the class's own method object of each operation; raises ImportError
// for an operation the class does not have yet.
KORVO_API void remember_natives(nb::handle cls, Operation *ops, std::size_t n);

}  // namespace korvo::host
