// What the part files of korvo.data_structs.trees use in common: the
// references the module keeps, its globals, the errors of tree walks and the
// build shim's declarators.
#pragma once
#include <nanobind/nanobind.h>

#include "host/objects.hpp"

#include <initializer_list>
#include <utility>

namespace korvo::trees_module {

namespace nb = nanobind;
namespace host = korvo::host;

// What the module keeps once loaded (host/objects.hpp).
struct ModuleRefs {
    host::ModuleRef node_type;
    host::ModuleRef globals;     // the module's namespace
    host::ModuleRef index_tree;  // the module's own indexTree
    host::ModuleRef open, close, blank, empty;
};
inline ModuleRefs refs;

// A module global looked up at each use, so that replacing it takes effect.
nb::object global(const char *name);

[[noreturn]] void raise_cycle();
// TypeError "object of type '...' has no len()".
[[noreturn]] void raise_no_len(nb::handle value);

// Passes `function` through the build shim's declarators: shim.locals(name=type)
// for each pair, in order.
nb::object through_locals(nb::handle shim, nb::object function,
                          std::initializer_list<std::pair<const char *, nb::handle>> declarations);

}  // namespace korvo::trees_module
