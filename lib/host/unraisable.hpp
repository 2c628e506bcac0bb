// Errors that cannot be handed to a caller (destructors, operations without a
// result) are shown as the host shows an uncaught exception, then reported
// through sys.unraisablehook naming the operation, and cleared.
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Reports the pending host error, if any.
KORVO_API void report_unraisable(const char *operation);
// Reports an error caught as a C++ exception.
KORVO_API void report_unraisable(nb::python_error &error, const char *operation);

// Runs `body`, reporting instead of propagating any error it raises.
template <class Body>
void run_reporting(const char *operation, Body &&body) noexcept {
    try {
        body();
    } catch (nb::python_error &e) {
        report_unraisable(e, operation);
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        report_unraisable(operation);
    }
}

}  // namespace korvo::host
