// Host classes derived from host classes (a Logger or Formatter subclass):
// built with type(name, bases, namespace) while a module loads, with native
// functions as methods.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

#include <initializer_list>
#include <utility>

namespace korvo::host {

namespace nb = nanobind;

// A native function that binds as a method when stored in a class namespace.
template <class Fn, class... Extra>
nb::object method(const char *name, Fn &&fn, const Extra &...extra) {
    return nb::cpp_function(std::forward<Fn>(fn), nb::name(name), nb::is_method(), extra...);
}

// type(name, bases, namespace) with __module__ and __qualname__ set to the
// module's name and `name`; the class is also stored as a module attribute.
KORVO_API nb::object make_class(nb::module_ &module, const char *name, nb::tuple bases, nb::dict ns);

}  // namespace korvo::host
