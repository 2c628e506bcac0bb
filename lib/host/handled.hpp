// Handing a caught error to a logger, as `except Exception as e:
// logger.exception(e)` does.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Calls logger.exception(exc) for the error's exception `exc`, with `exc` as
// the exception being handled, so the logger writes its traceback. An error
// raised by the call propagates; the previously handled exception is put back
// either way.
KORVO_API void log_exception(nb::handle logger, nb::python_error &error);

// The exception of a caught error as one object, its traceback attached.
KORVO_API nb::object exception_object(nb::python_error &error);

}  // namespace korvo::host
