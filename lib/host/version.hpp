// The version switch: modules that keep a variant of a function per host
// major version bind the plain names once, when they load.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// sys.version_info.major
KORVO_API long host_major_version();

// SystemError "Unsupported python version: <sys.version>".
[[noreturn]] KORVO_API void raise_unsupported_version();

}  // namespace korvo::host
