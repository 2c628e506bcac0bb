// The boundary of a native entry point: bodies are written with nanobind and
// throw on failure, while callers of the entry expect a new reference or NULL
// with the host error set.
#pragma once
#include <nanobind/nanobind.h>

#include "host/errors.hpp"

namespace korvo::host {

namespace nb = nanobind;

// Runs `body` (returning a new reference) for a native entry point: an error
// thrown as a C++ exception comes back as the pending host error (as
// errors.hpp translates it) and nullptr.
template <class Body>
PyObject *guarded(Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// The same for a slot that returns a status or a size instead of an object:
// `failed` (-1) with the pending host error after an exception.
template <class Result, class Body>
Result guarded_or(Result failed, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        set_error_from_current_exception();
    }
    return failed;
}

// Runs `body`, which returns an nb::object, and hands its result over as a
// new reference; an exception becomes the pending host error and NULL.
template <class Body>
PyObject *entry_result(Body &&body) noexcept {
    return guarded([&] { return body().release().ptr(); });
}

}  // namespace korvo::host
