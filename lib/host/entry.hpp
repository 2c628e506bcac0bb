// The boundary of a C-level entry: bodies are written with nanobind and throw
// on failure, while callers of the entry expect a new reference or NULL with
// the host error set.
#pragma once
#include <nanobind/nanobind.h>

#include <exception>
#include <new>

namespace korvo::host {

namespace nb = nanobind;

// Runs `body`, which returns an nb::object, and hands its result over as a
// new reference; an exception becomes the pending host error and NULL.
template <class Body>
PyObject *entry_result(Body &&body) noexcept {
    try {
        return body().release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace korvo::host
