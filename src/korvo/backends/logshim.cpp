// The host's standard logging facility under a name that the package's own
// `logging` module cannot shadow.
#include <nanobind/nanobind.h>

#include "host/module.hpp"
#include "host/namespace.hpp"

namespace nb = nanobind;

KORVO_MODULE(logshim, m) {
    korvo::host::take_over_public_names(m, nb::module_::import_("logging"));
}
