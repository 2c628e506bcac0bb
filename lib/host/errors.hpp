// Core exceptions as host errors, in one place. The core throws plain C++
// exceptions; every native entry point (nanobind's functions through the
// translator registered here, the host-style ones through entry.hpp) turns
// them into host errors the same way:
//   nb::python_error                         itself (KeyboardInterrupt, ...)
//   std::system_error of an errno            OSError of that errno (its
//                                            subclass: FileNotFoundError,
//                                            ...) naming the file the core
//                                            gave as the error's text; EPIPE
//                                            while a command runs stops the
//                                            run instead (command.hpp:
//                                            closed_pipe_stops_run)
//   std::invalid_argument, domain_error,     ValueError
//   range_error
//   std::out_of_range                        IndexError
//   std::overflow_error                      OverflowError
//   std::bad_alloc                           MemoryError (with the text of
//                                            one that names what it was for)
//   io::GzipError                            what the host's gzip reader
//                                            raises for the same damage:
//                                            gzip.BadGzipFile, EOFError or
//                                            zlib.error, with its text and
//                                            the file's name after it, when
//                                            the reader knew it
//   io::FileChanged                          OSError("file changed as we
//                                            read it: '<path>'"), in the
//                                            form of a gzip error naming
//                                            its file
//   any other std::exception                 RuntimeError with its text
#pragma once
#include <nanobind/nanobind.h>

#include "host/api.hpp"
#include "io/inflater.hpp"
#include "io/opened_size.hpp"

namespace korvo::host {

namespace nb = nanobind;

// The exception object of a caught error: one raised from native code may
// not have been made yet, and what() makes it.
inline nb::handle exception_of(nb::python_error &error) {
    (void)error.what();
    return error.value();
}

// Sets the pending host error for the exception being handled (call it in
// a catch block).
KORVO_API void set_error_from_current_exception() noexcept;

// Raises the host gzip reader's error for `error` (the translation above),
// for a caller that meets it holding the interpreter lock; `path` (as the
// user gave it), when valid, is the file named, rather than the error's own.
[[noreturn]] KORVO_API void raise_gzip_error(const io::GzipError &error, nb::handle path = nb::handle());

// Raises the caught `error` again naming the file `path` when it is the host
// gzip reader's error for damaged data (gzip.BadGzipFile, EOFError,
// zlib.error): the same type, its text followed by ": " and the path's
// repr, as an OSError names its file. Damaged data can decode to lines
// before its reader meets the fault: an error of the host's Exception class
// other than OSError (a line that does not parse) gives way to the damage
// that the rest of the file holds, when it holds some (raise_gzip_damage).
// Any other error as it is.
[[noreturn]] KORVO_API void name_gzip_input(nb::python_error &error, nb::handle path);

// Raises the host gzip reader's error, naming `path`, for the first damage
// of the file `path` (str, bytes or os.PathLike) when it is a regular file of
// gzip data; returns when it has none or is none. It reads the whole file:
// for a reader's error path, where a good input pays nothing.
KORVO_API void raise_gzip_damage(nb::handle path);

// Runs `work`, a read of the input `path`: damaged gzip data names the
// file, found further on too when the read fails on what it decoded (see
// name_gzip_input). A path of None (a stream the caller gave) names
// nothing.
template <class Work>
auto naming_gzip_input(nb::handle path, Work &&work) -> decltype(work()) {
    if (path.is_none())
        return work();
    try {
        return work();
    } catch (nb::python_error &error) {
        name_gzip_input(error, path);
    }
}

// Raises the host's OSError of `error` (its subclass: FileNotFoundError,
// ...) naming the file `path` (str, bytes or os.PathLike), as the host's own
// file functions do; EPIPE while a command runs stops the run.
[[noreturn]] KORVO_API void raise_file_error(int error, nb::handle path);

// Raises the caught `error` again naming `path` when it is an OSError that
// names no file, as a host file object's write to a full device does; any
// other error as it is. A BrokenPipeError while a command runs stops the
// run instead.
[[noreturn]] KORVO_API void name_file(nb::python_error &error, nb::handle path);

// Runs `work`, a step on the file `path`: an OSError of it names the file.
// A path of None (a stream the caller gave) names nothing.
template <class Work>
auto naming_file(nb::handle path, Work &&work) -> decltype(work()) {
    if (path.is_none())
        return work();
    try {
        return work();
    } catch (nb::python_error &error) {
        name_file(error, path);
    }
}

// Runs `body` where the host is called; a core exception it throws is
// raised as the host error it stands for.
template <class Body>
void raising_host_errors(Body &&body) {
    try {
        body();
    } catch (nb::python_error &) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        throw nb::python_error();
    }
}

// Registers the translation with nanobind, once for the process; every
// module does it as it loads (module.hpp).
KORVO_API void register_core_exceptions();

}  // namespace korvo::host
