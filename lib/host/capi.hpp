// C-level tables: a module publishes native entry points under its attribute
// `__capi__` (entry name -> PyCapsule named by the entry's signature text), and
// another module binds them by name and signature when it loads.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

KORVO_API void publish_entry(nb::module_ &module, const char *name, void *entry, const char *signature);

template <class Fn>
void publish(nb::module_ &module, const char *name, Fn *entry, const char *signature) {
    publish_entry(module, name, reinterpret_cast<void *>(entry), signature);
}

// Imports `module` and returns the entry `name`; raises ImportError when the
// module has no such entry or publishes it under another signature text.
KORVO_API void *bind_entry(const char *module, const char *name, const char *signature);

template <class Fn>
Fn *bind(const char *module, const char *name, const char *signature) {
    return reinterpret_cast<Fn *>(bind_entry(module, name, signature));
}

}  // namespace korvo::host

namespace korvo::host {

// Imports `module` and returns its class `name`; raises ImportError when the
// module has no such attribute or it is not a class.
KORVO_API nb::object bind_class(const char *module, const char *name);

}  // namespace korvo::host
