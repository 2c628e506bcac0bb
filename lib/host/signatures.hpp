// Signatures that inspect.signature() and help() can read for classes whose
// constructor the interpreter cannot describe by itself: nanobind's
// constructors and native __init__ functions of classes built with type().
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Gives `__signature__` to each class of `module` (those whose __module__ is
// the module's name) with an __init__ of its own that has one describable
// signature: a nanobind __init__ without overloads, or a native __init__ with
// a text signature. Parameter types are left out; subclasses do not inherit
// it.
KORVO_API void expose_constructor_signatures(nb::module_ module);

}  // namespace korvo::host
