// Host classes derived from host classes (a Logger or Formatter subclass):
// built with type(name, bases, namespace) while a module loads, with native
// functions as methods (host::method_function, host/functions.hpp).
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// type(name, bases, namespace) with __module__ and __qualname__ set to the
// module's name and `name`; the class is also stored as a module attribute.
KORVO_API nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns);

}  // namespace korvo::host
