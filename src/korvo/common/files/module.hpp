// What the files of korvo.common.files share: the references the module
// keeps, the helpers for errors, paths and closing streams, and the
// operations one file calls in another. files.cpp registers the module;
// streams.cpp holds the raw layers of open streams and the small tests,
// opening.cpp the gzip probe and `open`, peeked.cpp the raw layer of a probed
// stream, copying.cpp loading and concatenation, waiting.cpp the waits for
// paths.
//
// Streams are the host's own (built-in open, gzip, io): callers get the
// objects they know. What this module adds natively is the gzip probe, which
// never takes bytes away from the stream that is then read, and the block
// loops of loading and concatenation.
#pragma once
#include <nanobind/nanobind.h>

#include "host/errors.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "io/file_probe.hpp"

#include <optional>
#include <string>
#include <type_traits>

namespace korvo::files_module {

namespace nb = nanobind;
namespace host = korvo::host;
using korvo::io::PathKind;
using host::checked;
using host::compare;
using host::contains;
using host::equals;
using host::is_instance;
using host::member;
using host::truth;
using namespace nb::literals;

constexpr long DEFAULT_BUFFER_SIZE = 10485760;

// What the module keeps once loaded (host/objects.hpp).
struct ModuleRefs {
    host::ModuleRef module;
    host::ModuleRef gzip, io, os, sys, tempfile, time;
    host::ModuleRef builtin_open;
    host::ModuleRef file_type;
    host::ModuleRef text_wrapper;
    host::ModuleRef peeked_input;
    host::ModuleRef io_classes;
    host::ModuleRef myfileobj_name, buffer_name, tell_name;
    host::ModuleRef one, zero;
    host::ModuleRef raw_close;
};
inline ModuleRefs refs;

// Exceptions derived from Exception; interrupts and exit requests are not.
inline bool is_ordinary(nb::python_error &error) { return error.matches(PyExc_Exception); }

using host::exception_of;

// The module's own attributes (logger, DEFAULT_BUFFER_SIZE) are read at each
// call: a caller may replace them.
inline nb::object module_attr(const char *name) { return nb::getattr(refs.module, name); }

inline nb::object logger() { return module_attr("logger"); }

inline nb::object format(const char *pattern, nb::handle value) { return nb::str(pattern).attr("format")(value); }

// Waits in native code give the interpreter its signals too (Ctrl-C stops
// them).
inline host::ProgressSink check_signals;

// The file-system form of a path (text, bytes or path-like), or nothing when
// the value is no usable path.
std::optional<std::string> fs_path(nb::handle value);

// Closes `stream` after a failure of `body`, as a `finally` clause would: an
// error of the closing replaces the failure and carries it as its context.
template <class Body>
auto closing_on_error(nb::handle stream, Body &&body) -> decltype(body()) {
    try {
        return body();
    } catch (nb::python_error &failure) {
        try {
            stream.attr("close")();
        } catch (nb::python_error &close_error) {
            PyException_SetContext(exception_of(close_error).ptr(), exception_of(failure).inc_ref().ptr());
            throw;
        }
        throw;
    }
}

template <class Body>
auto closing(nb::handle stream, Body &&body) -> decltype(body()) {
    if constexpr (std::is_void_v<decltype(body())>) {
        closing_on_error(stream, body);
        stream.attr("close")();
    } else {
        auto result = closing_on_error(stream, body);
        stream.attr("close")();
        return result;
    }
}

// ------------------------------------------------------------- streams.cpp

nb::object rawfile(nb::handle f);
nb::object rawsize(nb::handle f);
nb::object rawtell(nb::handle f);
nb::object rawremain(nb::handle f);
nb::object cast_file(nb::handle any_file);
nb::object test_file(nb::handle path);
nb::object is_mode(nb::handle fobj, nb::handle mode);
void safe_make_dirs(nb::handle dirpath, nb::handle options);
nb::object get_content_size(nb::handle path);

// ------------------------------------------------------------- opening.cpp

nb::object get_ext(nb::handle filename);
bool has_gz_ext(nb::handle filename);
bool is_gzipped(nb::handle filename);
nb::object open_file(nb::handle filename, nb::handle mode);

// -------------------------------------------------------------- peeked.cpp

// The class of the raw layer of a stream opened once and probed.
nb::object make_peeked_input_class(nb::module_ &module);

// ------------------------------------------------------------- copying.cpp

nb::object load(nb::handle source_arg, nb::handle out, bool progress, nb::handle bs, bool unwrap_gzip);
nb::object load_to_buffer(nb::handle source, bool progress, nb::handle bs);
nb::object load_to_temp(nb::handle source, bool progress, nb::handle bs, bool named);
void concat_into(nb::handle filenames, nb::handle target, bool progress);

// ------------------------------------------------------------- waiting.cpp

bool wait_file(nb::handle filepath, nb::handle interval_arg, nb::handle timeout, nb::handle delay, bool quiet);
void awaitpath(nb::handle filepaths, nb::handle interval, nb::handle timeout, nb::handle delay, bool quiet);

}  // namespace korvo::files_module
