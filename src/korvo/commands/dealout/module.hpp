// What the files of korvo-dealout share: the module's references, its
// messages, the passage between the core (which runs without the
// interpreter lock) and the host, and the host's side of a division.
#pragma once
#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "corpus/division.hpp"
#include "host/errors.hpp"
#include "host/objects.hpp"

namespace korvo::dealout {

namespace nb = nanobind;

struct ModuleRefs {
    host::ModuleRef logger, config_type, files, progress, random;
};
extern ModuleRefs refs;

// "format" % (args...) with the host's % operator.
template <class... Args>
nb::object percent(const char *format, Args &&...args) {
    nb::object values = nb::make_tuple(std::forward<Args>(args)...);
    return host::checked(PyUnicode_Format(nb::str(format).ptr(), values.ptr()));
}

void warn(nb::handle message);
// A refused run is an error of the command, shown in quiet mode too.
void refuse(nb::handle message);
Py_ssize_t length_of(nb::handle value);

// A host error raised while the core runs without the interpreter lock:
// the error stays pending in the thread until the core has unwound and
// the lock is back.
struct HostFailure {};

template <class Body>
decltype(auto) with_lock(Body &&body) {
    nb::gil_scoped_acquire lock;
    try {
        return body();
    } catch (nb::python_error &error) {
        error.restore();
        throw HostFailure();
    }
}

// Runs the core: a host error raised meanwhile comes out as itself, a core
// exception as the host error it stands for (host/errors.hpp).
template <class Body>
auto without_lock(Body &&body) {
    try {
        nb::gil_scoped_release unlocked;
        return body();
    } catch (const HostFailure &) {
        throw nb::python_error();
    } catch (...) {
        host::set_error_from_current_exception();
        throw nb::python_error();
    }
}

// config.cpp: validates and completes the division record; false after one
// error line.
bool check_config(nb::handle conf);

// shuffle.cpp: random.shuffle of the host's module-level generator.
void shuffle_positions(std::span<std::uint32_t> positions);

// names.cpp
nb::object part_name(nb::handle prefix, nb::handle tag, nb::handle suffix);
nb::object ids_name(nb::handle last_prefix, nb::handle tag, nb::handle ids);
bool distinct_outputs(nb::handle inputs, const std::vector<nb::object> &outputs);
bool room_for_files(Py_ssize_t inputs, Py_ssize_t tags);

// run.cpp
nb::object get_valid_indices(nb::handle conf);
bool run_division(nb::handle conf, nb::handle others);

}  // namespace korvo::dealout
