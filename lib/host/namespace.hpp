// Re-exporting another module's public names.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Binds into `into` every public name of `from`: those of its __all__ when it
// has one, else every name not starting with an underscore. Each name is
// bound to the very object of `from`.
KORVO_API void take_over_public_names(nb::module_ &into, nb::handle from);

}  // namespace korvo::host
