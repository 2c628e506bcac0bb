/*
 * Reads the interpreter's version from `sys`: the major number for choosing variants, the full
 * text for the error.
 */
#include "host/version.hpp"

#include "host/args.hpp"

namespace korvo::host {

long host_major_version() {
    return as_long(nb::module_::import_("sys").attr("version_info").attr("major"));
}

void raise_unsupported_version() {
    nb::str version = nb::str(nb::module_::import_("sys").attr("version"));
    raise(PyExc_SystemError, "Unsupported python version: %s", version.c_str());
}

}  // namespace korvo::host
