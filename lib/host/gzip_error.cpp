/*
 * Turns a gzip reader failure into the Python exception for its kind, then throws
 * nb::python_error, which takes over the pending exception.
 */
#include "host/gzip_error.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace korvo::host {

void raise_gzip_error(const io::GzipError &error) {
    switch (error.kind) {
        case io::GzipError::Kind::BadGzipFile:
            // If this import or lookup fails, its own error propagates instead.
            PyErr_SetString(nb::module_::import_("gzip").attr("BadGzipFile").ptr(), error.what());
            break;
        case io::GzipError::Kind::EOFError:
            PyErr_SetString(PyExc_EOFError, error.what());
            break;
        case io::GzipError::Kind::ZlibError:
            PyErr_SetString(nb::module_::import_("zlib").attr("error").ptr(), error.what());
            break;
    }
    throw nb::python_error();
}

}  // namespace korvo::host
