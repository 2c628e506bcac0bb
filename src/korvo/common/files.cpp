// Opening files as plain or gzip data, raw sizes and positions of open
// streams, loading and concatenating files in blocks, and waiting for paths.
//
// Streams are the host's own (built-in open, gzip, io): callers get the
// objects they know. What this module adds natively is the gzip probe, which
// never takes bytes away from the stream that is then read, and the block
// loops of loading and concatenation.
#include <nanobind/nanobind.h>

#include "host/classes.hpp"
#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "io/file_probe.hpp"
#include "io/gzip_probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace nb = nanobind;
using namespace nb::literals;
using korvo::io::PathKind;
namespace host = korvo::host;
using host::checked;
using host::compare;
using host::contains;
using host::equals;
using host::is_instance;
using host::member;
using host::truth;

namespace {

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
ModuleRefs refs;

// Exceptions derived from Exception; interrupts and exit requests are not.
bool is_ordinary(nb::python_error &error) { return error.matches(PyExc_Exception); }

// The exception object of a caught error: one raised from native code may
// not have been made yet, and what() makes it.
nb::handle exception_of(nb::python_error &error) {
    (void) error.what();
    return error.value();
}

nb::object module_attr(const char *name) { return nb::getattr(refs.module, name); }

nb::object logger() { return module_attr("logger"); }

nb::object format(const char *pattern, nb::handle value) { return nb::str(pattern).attr("format")(value); }

// Runs the handlers of signals that arrived meanwhile (Ctrl-C stops a copy).
void handle_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

// Waits in native code give the interpreter its signals too.
const korvo::io::InterruptHandler check_signals = [] {
    nb::gil_scoped_acquire acquire;
    handle_signals();
};

// The file-system form of a path (text, bytes or path-like), or nothing when
// the value is no usable path.
std::optional<std::string> fs_path(nb::handle value) {
    PyObject *converted = nullptr;
    if (!PyUnicode_FSConverter(value.ptr(), &converted)) {
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    nb::object bytes = nb::steal(converted);
    return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}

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

// ---------------------------------------------------------------- raw files

nb::object rawfile(nb::handle f) {
    if (Py_EnterRecursiveCall(" while looking for the raw file"))
        throw nb::python_error();
    struct Leave {
        ~Leave() { Py_LeaveRecursiveCall(); }
    } leave;
    if (auto raw = member(f, refs.myfileobj_name))
        return *raw;
    if (auto buffer = member(f, refs.buffer_name))
        return rawfile(*buffer);
    // The io module's own classes are registered with FileType, whose
    // instance test runs host code: they are told apart by their type first.
    if (PySet_Contains(refs.io_classes.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(f.ptr()))) == 1 ||
        is_instance(f, refs.file_type))
        return nb::borrow(f);
    logger().attr("debug")(f);
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

nb::object rawsize(nb::handle f) {
    try {
        nb::object raw = rawfile(f);
        nb::object pos = raw.attr("tell")();
        raw.attr("seek")(0, 2);
        nb::object size = raw.attr("tell")();
        raw.attr("seek")(pos);
        return size;
    } catch (nb::python_error &error) {
        if (!is_ordinary(error))
            throw;
        logger().attr("debug")(nb::repr(exception_of(error)));
        return nb::int_(-1);
    }
}

nb::object rawtell(nb::handle f) {
    return checked(PyObject_CallMethodNoArgs(rawfile(f).ptr(), refs.tell_name.ptr()));
}

nb::object rawremain(nb::handle f) {
    nb::object size = rawsize(f);
    nb::object pos = rawtell(f);
    return checked(PyNumber_Subtract(size.ptr(), pos.ptr()));
}

// ---------------------------------------------------------------- gzip probe

nb::object get_ext(nb::handle filename) {
    return refs.os.attr("path").attr("splitext")(filename)[1];
}

bool has_gz_ext(nb::handle filename) { return equals(get_ext(filename), ".gz"); }

PathKind path_kind(const std::string &path) {
    nb::gil_scoped_release release;
    return korvo::io::path_kind(path.c_str());
}

bool regular_file_is_gzipped(const std::string &path) {
    nb::gil_scoped_release release;
    return korvo::io::regular_file_is_gzipped(path.c_str(), check_signals);
}

// Only regular files are looked at: reading a pipe, a FIFO or a terminal
// would take bytes away from whoever reads it next, so they are not taken for
// gzip data here (`open` decides on those from the stream it returns).
bool is_gzipped(nb::handle filename) {
    std::optional<std::string> path = fs_path(filename);
    return path && path_kind(*path) == PathKind::Regular && regular_file_is_gzipped(*path);
}

// ---------------------------------------------------------------- opening

nb::object builtin_open(nb::handle filename, nb::handle mode) {
    if (contains(mode, "t"))
        return refs.builtin_open(filename, mode, "encoding"_a = "utf-8", "errors"_a = "backslashreplace");
    return refs.builtin_open(filename, mode);
}

nb::object gzip_open(nb::handle file, nb::handle mode) {
    nb::object opener = refs.gzip.attr("open");
    if (contains(mode, "t"))
        return opener(file, mode, "encoding"_a = "utf-8", "errors"_a = "backslashreplace");
    return opener(file, mode);
}

// The layers over a byte stream that `open` gives for `mode`, as the gzip
// opener or the built-in open would stack them.
nb::object layered(nb::handle bytes, bool gzip, nb::handle mode, nb::handle encoding, nb::handle errors,
                   nb::handle line_buffering) {
    if (gzip) {
        nb::object stream = gzip_open(bytes, mode);
        nb::object binary = contains(mode, "t") ? stream.attr("buffer") : stream;
        // Closing the gzip stream closes the file, as for a gzip file opened by name.
        binary.attr("myfileobj") = bytes;
        return stream;
    }
    if (!encoding.is_valid())
        return nb::borrow(bytes);
    nb::object wrapper = refs.text_wrapper(bytes, encoding, errors, nb::none(), line_buffering);
    wrapper.attr("mode") = mode;
    return wrapper;
}

// A stream that is not a regular file (pipe, FIFO, terminal) is opened once,
// and the probe reads the same stream that is handed out. Its first read goes
// through the buffered layer, whose buffer keeps the bytes for the reader:
// the layers are then the built-in ones. When that read cannot decide, the
// probe reads on, and a raw layer hands its bytes out again first.
nb::object open_stream(nb::handle filename, nb::handle mode) {
    // The built-in open checks the mode and opens the path, reading nothing.
    nb::object opened = builtin_open(filename, mode);
    nb::object encoding, errors, line_buffering, raw;
    if (is_instance(opened, refs.text_wrapper)) {
        encoding = opened.attr("encoding");
        errors = opened.attr("errors");
        line_buffering = opened.attr("line_buffering");
        raw = opened.attr("detach")().attr("detach")();
    } else {
        raw = opened.attr("detach")();
    }
    // Outlives the error path below, which closes `raw` first: released
    // while `raw` is still open, the buffer would report it as left unclosed.
    nb::object buffered;
    return closing_on_error(raw, [&]() -> nb::object {
        int fd = nb::cast<int>(raw.attr("fileno")());
        // One read may bring in all that the probe can want.
        buffered = refs.io.attr("BufferedReader")(raw, korvo::io::GZIP_PROBE_LIMIT);
        korvo::io::GzipProbe probe;
        nb::object first;
        // A non-blocking stream may have nothing yet, which a peek would
        // take for its end.
        int flags = fcntl(fd, F_GETFL);
        if (flags >= 0 && !(flags & O_NONBLOCK)) {
            first = buffered.attr("peek")();
            Py_ssize_t size = PyBytes_GET_SIZE(first.ptr());
            if (size)
                probe.feed(reinterpret_cast<const unsigned char *>(PyBytes_AS_STRING(first.ptr())),
                           static_cast<std::size_t>(size));
            else
                probe.finish();
        }
        if (probe.verdict() != korvo::io::GzipProbe::Verdict::Undecided)
            return layered(buffered, probe.verdict() == korvo::io::GzipProbe::Verdict::Gzip, mode, encoding,
                           errors, line_buffering);

        std::string taken;
        if (first.is_valid()) {
            nb::object again = buffered.attr("read1")(PyBytes_GET_SIZE(first.ptr()));
            taken.assign(PyBytes_AS_STRING(again.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(again.ptr())));
        }
        buffered.attr("detach")();
        korvo::io::StreamPrefix prefix;
        try {
            nb::gil_scoped_release release;
            prefix = korvo::io::read_stream_prefix(fd, std::move(taken), check_signals);
        } catch (const std::system_error &error) {
            errno = error.code().value();
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
            throw nb::python_error();
        }
        nb::object source =
            refs.peeked_input(raw, nb::bytes(prefix.bytes.data(), prefix.bytes.size()), prefix.ended);
        return closing_on_error(source, [&] {
            nb::object bytes = refs.io.attr("BufferedReader")(source, korvo::io::GZIP_PROBE_LIMIT);
            return layered(bytes, prefix.gzip, mode, encoding, errors, line_buffering);
        });
    });
}

nb::object open_file(nb::handle filename, nb::handle mode) {
    if (has_gz_ext(filename))
        return gzip_open(filename, mode);
    if (contains(mode, "r")) {
        std::optional<std::string> path = fs_path(filename);
        PathKind kind = path ? path_kind(*path) : PathKind::Unavailable;
        if (kind == PathKind::Regular && regular_file_is_gzipped(*path))
            return gzip_open(filename, mode);
        // A stream opened for update as well is read by nobody but its
        // opener: it is taken as it is.
        if (kind == PathKind::Stream && !contains(mode, "+"))
            return open_stream(filename, mode);
    }
    return builtin_open(filename, mode);
}

// The raw layer of a stream opened once and probed: first the bytes the probe
// took, then the rest of the stream (unless it ended within them). It cannot
// seek, like the pipes and terminals it stands for.

void peeked_init(nb::handle self, nb::handle source, nb::handle peeked, nb::handle ended) {
    self.attr("_source") = source;
    self.attr("_peeked") = peeked;
    self.attr("_offset") = 0;
    self.attr("_ended") = ended;
}

bool peeked_readable(nb::handle) { return true; }

nb::object peeked_readinto(nb::handle self, nb::handle buffer) {
    nb::object peeked = self.attr("_peeked");
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    Py_ssize_t left = PyBytes_GET_SIZE(peeked.ptr()) - offset;
    if (left > 0) {
        Py_buffer view;
        if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE) != 0)
            throw nb::python_error();
        Py_ssize_t n = view.len < left ? view.len : left;
        std::memcpy(view.buf, PyBytes_AS_STRING(peeked.ptr()) + offset, static_cast<std::size_t>(n));
        PyBuffer_Release(&view);
        if (n == left) {
            self.attr("_peeked") = nb::bytes("", 0);
            self.attr("_offset") = 0;
        } else {
            self.attr("_offset") = offset + n;
        }
        return nb::int_(n);
    }
    if (truth(self.attr("_ended")))
        return nb::int_(0);
    return self.attr("_source").attr("readinto")(buffer);
}

nb::object peeked_readall(nb::handle self) {
    nb::object peeked = self.attr("_peeked");
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    nb::object rest = checked(PyBytes_FromStringAndSize(PyBytes_AS_STRING(peeked.ptr()) + offset,
                                                        PyBytes_GET_SIZE(peeked.ptr()) - offset));
    self.attr("_peeked") = nb::bytes("", 0);
    self.attr("_offset") = 0;
    if (truth(self.attr("_ended")))
        return rest;
    nb::object data = self.attr("_source").attr("readall")();
    if (data.is_none())
        return PyBytes_GET_SIZE(rest.ptr()) ? rest : data;
    return checked(PyNumber_Add(rest.ptr(), data.ptr()));
}

// What the stream says, less the bytes not yet handed out: a pipe's own
// error when it has no position.
nb::object peeked_tell(nb::handle self) {
    nb::object pos = self.attr("_source").attr("tell")();
    Py_ssize_t offset = nb::cast<Py_ssize_t>(self.attr("_offset"));
    nb::int_ held_back(PyBytes_GET_SIZE(self.attr("_peeked").ptr()) - offset);
    return checked(PyNumber_Subtract(pos.ptr(), held_back.ptr()));
}

nb::object peeked_fileno(nb::handle self) { return self.attr("_source").attr("fileno")(); }
nb::object peeked_isatty(nb::handle self) { return self.attr("_source").attr("isatty")(); }

void peeked_close(nb::handle self) {
    if (truth(self.attr("closed")))
        return;
    refs.raw_close(self);
    self.attr("_source").attr("close")();
}

nb::object peeked_name(nb::handle self) { return self.attr("_source").attr("name"); }
nb::object peeked_mode(nb::handle self) { return self.attr("_source").attr("mode"); }

constexpr auto PEEKED_INIT = host::signature("PeekedInput.__init__", {"self", "source", "peeked", "ended"},
                                             "The raw layer over `source` whose first bytes are `peeked`.");
constexpr auto PEEKED_READABLE = host::signature("PeekedInput.readable", {"self"}, "True.");
constexpr auto PEEKED_READINTO = host::signature("PeekedInput.readinto", {"self", "buffer"},
                                                 "Reads into `buffer`: the peeked bytes first, then the stream.");
constexpr auto PEEKED_READALL = host::signature("PeekedInput.readall", {"self"},
                                                "The peeked bytes not yet read and the rest of the stream.");
constexpr auto PEEKED_TELL = host::signature("PeekedInput.tell", {"self"},
                                             "The stream's position less the peeked bytes not yet read.");
constexpr auto PEEKED_FILENO = host::signature("PeekedInput.fileno", {"self"}, "The stream's file descriptor.");
constexpr auto PEEKED_ISATTY = host::signature("PeekedInput.isatty", {"self"}, "Whether the stream is a terminal.");
constexpr auto PEEKED_CLOSE = host::signature("PeekedInput.close", {"self"}, "Closes this layer and the stream.");
constexpr auto PEEKED_NAME = host::signature("PeekedInput.name", {"self"}, "The stream's name.");
constexpr auto PEEKED_MODE = host::signature("PeekedInput.mode", {"self"}, "The stream's mode.");

nb::object make_peeked_input_class(nb::module_ &module) {
    nb::object raw_base = refs.io.attr("RawIOBase");
    refs.raw_close = raw_base.attr("close");
    nb::dict ns;
    ns["__init__"] = host::method_function<PEEKED_INIT, peeked_init>(module);
    ns["readable"] = host::method_function<PEEKED_READABLE, peeked_readable>(module);
    ns["readinto"] = host::method_function<PEEKED_READINTO, peeked_readinto>(module);
    ns["readall"] = host::method_function<PEEKED_READALL, peeked_readall>(module);
    ns["tell"] = host::method_function<PEEKED_TELL, peeked_tell>(module);
    ns["fileno"] = host::method_function<PEEKED_FILENO, peeked_fileno>(module);
    ns["isatty"] = host::method_function<PEEKED_ISATTY, peeked_isatty>(module);
    ns["close"] = host::method_function<PEEKED_CLOSE, peeked_close>(module);
    nb::object property = nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type));
    ns["name"] = property(host::method_function<PEEKED_NAME, peeked_name>(module));
    ns["mode"] = property(host::method_function<PEEKED_MODE, peeked_mode>(module));
    ns["__doc__"] = "The raw layer of a stream whose first bytes were read to probe it.";
    // Built like korvo::host::make_class, but kept out of the module's
    // namespace: the class is an implementation detail of `open`.
    const char *name = "PeekedInput";
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    nb::handle metaclass = reinterpret_cast<PyObject *>(Py_TYPE(raw_base.ptr()));
    return metaclass(name, nb::make_tuple(raw_base), ns);
}

// ---------------------------------------------------------------- small tests

nb::object cast_file(nb::handle any_file) {
    if (member(any_file, "read"))
        return nb::borrow(any_file);
    return open_file(any_file, nb::str("r"));
}

nb::object test_file(nb::handle path) {
    if (truth(refs.os.attr("path").attr("isfile")(path)))
        return nb::bool_(true);
    nb::object message = checked(PyUnicode_FromFormat("file does not exist: '%S'", path.ptr()));
    PyErr_SetObject(PyExc_FileNotFoundError, message.ptr());
    throw nb::python_error();
}

nb::object is_mode(nb::handle fobj, nb::handle mode) {
    const char *letter = nullptr;
    if (equals(mode, "r") || equals(mode, "read"))
        letter = "r";
    else if (equals(mode, "w") || equals(mode, "write"))
        letter = "w";
    else if (equals(mode, "b") || equals(mode, "binary"))
        letter = "b";
    else if (!equals(mode, "t") && !equals(mode, "text"))
        return nb::none();
    nb::object m = fobj.attr("mode");
    if (letter)
        return nb::bool_(contains(m, letter));
    // A mode with neither letter is a text mode.
    return nb::bool_(contains(m, "t") || !contains(m, "b"));
}

void safe_make_dirs(nb::handle dirpath, nb::handle options) {
    if (truth(refs.os.attr("path").attr("isdir")(dirpath)))
        return;
    logger().attr("debug")("making directory: \"%s\"", dirpath);
    try {
        checked(PyObject_Call(refs.os.attr("makedirs").ptr(), nb::make_tuple(dirpath).ptr(), options.ptr()));
    } catch (nb::python_error &) {
        logger().attr("debug")("cannot make directory: \"%s\"", dirpath);
    }
}

nb::object get_content_size(nb::handle path) {
    std::optional<std::string> fs = fs_path(path);
    if (!fs)
        return nb::int_(-1);
    std::int64_t size;
    {
        nb::gil_scoped_release release;
        size = korvo::io::content_size(fs->c_str(), check_signals);
    }
    return nb::int_(size);
}

// ---------------------------------------------------------------- loading

// `from korvo.common.progress import <name>`, run at each call that shows
// progress, so that either module may load first.
nb::object progress_name(const char *name) {
    nb::object fromlist = nb::make_tuple(name);
    nb::object progress =
        checked(PyImport_ImportModuleLevel("korvo.common.progress", nullptr, nullptr, fromlist.ptr(), 0));
    if (auto value = member(progress, name))
        return *value;
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from 'korvo.common.progress'", name);
    throw nb::python_error();
}

// Copies `source` into `out` block by block; with `unwrap_gzip`, a path
// whose name ends in ".gz" comes back as a gzip reader over `out`.
nb::object load(nb::handle source_arg, nb::handle out, bool progress, nb::handle bs, bool unwrap_gzip) {
    nb::object counter_class = progress ? progress_name("SpeedCounter") : nb::object();
    bool is_path = PyUnicode_Check(source_arg.ptr());
    nb::object source, counter;
    if (is_path) {
        source = refs.builtin_open(source_arg, "rb");
        if (progress)
            counter = counter_class("header"_a = format("loading file '{}'", source_arg),
                                    "max_count"_a = refs.os.attr("path").attr("getsize")(source_arg));
    } else {
        source = nb::borrow(source_arg);
        if (progress)
            counter = counter_class("header"_a = "loading buffer");
    }
    nb::object read = source.attr("read");
    nb::object write = out.attr("write");
    for (;;) {
        handle_signals();
        nb::object block = read(bs);
        if (!truth(block))
            break;
        write(block);
        if (progress)
            counter.attr("set_count")(out.attr("tell")(), "view"_a = true);
    }
    source.attr("close")();
    out.attr("seek")(0);
    if (progress)
        counter.attr("reset")();
    if (unwrap_gzip && is_path && has_gz_ext(source_arg)) {
        nb::object reader = refs.gzip.attr("GzipFile")("fileobj"_a = out);
        reader.attr("myfileobj") = out;
        return reader;
    }
    return nb::borrow(out);
}

nb::object load_to_buffer(nb::handle source, bool progress, nb::handle bs) {
    nb::object buffer = refs.io.attr("BytesIO")();
    return load(source, buffer, progress, bs, true);
}

nb::object load_to_temp(nb::handle source, bool progress, nb::handle bs, bool named) {
    nb::object temp;
    if (named) {
        temp = refs.tempfile.attr("NamedTemporaryFile")();
        load(source, temp.attr("file"), progress, bs, false);
    } else {
        temp = refs.tempfile.attr("TemporaryFile")();
        load(source, temp, progress, bs, false);
    }
    return temp;
}

// ---------------------------------------------------------------- concatenation

std::optional<std::pair<dev_t, ino_t>> regular_file_id(nb::handle name) {
    std::optional<std::string> path = fs_path(name);
    if (!path)
        return std::nullopt;
    struct stat st;
    int rc;
    {
        nb::gil_scoped_release release;
        rc = ::stat(path->c_str(), &st);
    }
    if (rc != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

// Opening the target truncates it, so every input named by a path is opened
// (and closed again) first: a missing or unreadable input fails the call
// while the target is still as it was. An input that is the target's own
// file would lose its data before it is read, and is refused.
void check_inputs(nb::handle names, nb::handle target) {
    auto target_id = regular_file_id(target);
    // Indexed like a host for-loop and each name held: a path-like name's
    // __fspath__ may change the list.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
        nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
        std::optional<std::string> path = fs_path(name);
        if (!path)
            continue;
        struct stat st;
        int error = 0;
        {
            nb::gil_scoped_release release;
            // Non-blocking, so that a named pipe without a writer yet does
            // not hold the check up.
            int fd = ::open(path->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0 || ::fstat(fd, &st) != 0)
                error = errno;
            else if (S_ISDIR(st.st_mode))
                error = EISDIR;
            if (fd >= 0)
                ::close(fd);
        }
        if (error) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
            throw nb::python_error();
        }
        if (target_id && S_ISREG(st.st_mode) && std::make_pair(st.st_dev, st.st_ino) == *target_id) {
            PyErr_Format(PyExc_ValueError, "target '%S' is the same file as input '%S'", target.ptr(), name.ptr());
            throw nb::python_error();
        }
    }
}

void copy_blocks(nb::handle source, nb::handle out, nb::handle bs) {
    nb::object read = source.attr("read1");
    nb::object write = out.attr("write");
    for (;;) {
        handle_signals();
        nb::object block = read(bs);
        if (!truth(block))
            return;
        write(block);
    }
}

void concat_into(nb::handle filenames, nb::handle target, bool progress) {
    // Anything but a list, a tuple included, is one name.
    nb::object names = PyList_CheckExact(filenames.ptr()) ? nb::borrow(filenames) : checked(PyList_New(1));
    if (!PyList_CheckExact(filenames.ptr()))
        PyList_SET_ITEM(names.ptr(), 0, nb::borrow(filenames).release().ptr());
    nb::object view = progress ? progress_name("view") : nb::object();
    check_inputs(names, target);
    nb::object out = open_file(target, nb::str("wb"));
    closing(out, [&] {
        nb::object bs = module_attr("DEFAULT_BUFFER_SIZE");
        if (progress)
            logger().attr("info")(format("writing into: {}", target));
        // Indexed like a host for-loop, so a list changed meanwhile is seen.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.ptr()); ++i) {
            nb::object name = nb::borrow(PyList_GET_ITEM(names.ptr(), i));
            if (progress) {
                nb::object reader = view(name, "header"_a = format("  transfering from: {}", name));
                closing(reader, [&] {
                    for (nb::handle block : reader.attr("read_byte_chunks")(bs)) {
                        handle_signals();
                        out.attr("write")(block);
                    }
                });
            } else {
                nb::object source = open_file(name, nb::str("rb"));
                closing(source, [&] { copy_blocks(source, out, bs); });
            }
        }
    });
}

// ---------------------------------------------------------------- waiting

nb::object path_exists(nb::handle path) { return refs.os.attr("path").attr("exists")(path); }

bool wait_file(nb::handle filepath, nb::handle interval_arg, nb::handle timeout, nb::handle delay, bool quiet) {
    nb::object interval = nb::borrow(interval_arg);
    if (compare(interval, refs.zero, Py_LT))
        interval = nb::borrow(refs.one);
    nb::object time = nb::borrow(refs.time);
    if (compare(delay, refs.zero, Py_GT))
        time.attr("sleep")(delay);
    if (!truth(path_exists(filepath)) && !quiet)
        logger().attr("info")("waiting for file: %s", filepath);
    nb::object start = time.attr("time")();
    while (!truth(path_exists(filepath))) {
        // A signal that came between two sleeps interrupts neither.
        if (PyErr_CheckSignals() != 0)
            throw nb::python_error();
        time.attr("sleep")(interval);
        nb::object elapsed = checked(PyNumber_Subtract(time.attr("time")().ptr(), start.ptr()));
        if (compare(timeout, refs.zero, Py_GT) && compare(elapsed, timeout, Py_GT)) {
            if (!quiet) {
                nb::object message = checked(PyUnicode_FromFormat("waiting file (%S) was timed out (%S seconds)",
                                                                  filepath.ptr(), timeout.ptr()));
                logger().attr("error")(message);
            }
            return false;
        }
    }
    if (!quiet)
        logger().attr("info")("file exists: %s", filepath);
    return true;
}

void awaitpath(nb::handle filepaths, nb::handle interval, nb::handle timeout, nb::handle delay, bool quiet) {
    nb::object paths = nb::borrow(filepaths);
    if (PyUnicode_Check(filepaths.ptr()))
        paths = nb::make_tuple(filepaths);
    for (nb::handle path : paths)
        wait_file(path, interval, timeout, delay, quiet);
}

// ---------------------------------------------------------------- entry points

// Host-style functions: one-argument functions take it by position only;
// the others bind their arguments as host-language functions do.

nb::object load_entry(nb::handle source, nb::handle out, bool progress, nb::handle bs) {
    return load(source, out, progress, bs, true);
}

constexpr auto CONCAT_INTO = host::documented(
    "concat_into", {"filenames", "target", {"progress", "True"}},
    "concatenate and copy files into target file (expanding for compressed ones)");
constexpr auto CAST_FILE = host::documented(
    "castFile", {"anyFile"},
    "try to convert any argument to file like object\n"
    "    * if given file like object, then return itself\n"
    "    * otherwise (e.g. given file path string), try to open it and return file object").positional_only();
constexpr auto GET_CONTENT_SIZE = host::documented(
    "getContentSize", {"path"}, "get the file content size (expanded size for compressed one)").positional_only();
constexpr auto GET_EXT = host::documented("get_ext", {"filename"}, "get the extension of given file").positional_only();
constexpr auto IS_GZIPPED = host::documented(
    "is_gzipped", {"filename"}, "check whether the given file is compressed by gzip or not").positional_only();
constexpr auto IS_MODE = host::signature("is_mode", {"fobj", "mode"}, "Whether the stream `fobj` was opened in `mode`: \"r\"/\"read\", \"w\"/\"write\", \"b\"/\"binary\" or \"t\"/\"text\", read from its mode text.");
// The block size default is DEFAULT_BUFFER_SIZE, as it is when the module loads.
constexpr auto LOAD = host::documented(
    "load", {"filepath_or_buffer", "out_buffer", {"progress", "True"}, {"bs", "10485760"}},
    "load all the content of given file (expand if compressed)");
constexpr auto LOAD_TO_BUFFER = host::signature(
    "load_to_buffer", {"filepath_or_buffer", {"progress", "True"}, {"bs", "10485760"}},
    "Loads the whole content of a path or a file object (expanded if compressed) into a new in-memory "
    "byte buffer, positioned at its start.");
constexpr auto LOAD_TO_TEMP = host::signature(
    "load_to_temp", {"filepath_or_buffer", {"progress", "True"}, {"bs", "10485760"}, {"named", "True"}},
    "Loads the whole content of a path or a file object (expanded if compressed) into a new temporary file, "
    "positioned at its start; a named one unless `named` is false.");
constexpr auto SAFE_MAKE_DIRS = host::documented(
    "safeMakeDirs", {"dirpath", "**kwargs"},
    "make directories recursively for given path, don't throw exception if directory exists but if file exists");
constexpr auto OPEN = host::documented("open", {"filename", {"mode", "'r'"}},
                                       "open the plain/compressed file transparently");
constexpr auto RAWFILE = host::signature("rawfile", {"f"}, "The file that holds the stored bytes of `f`: the compressed file under a gzip stream, the byte file under a text stream, a byte stream itself.").positional_only();
constexpr auto RAWSIZE = host::signature("rawsize", {"f"}, "The size in bytes of the raw file of `f` (the compressed size for gzip data); -1 when it cannot be told.").positional_only();
constexpr auto RAWREMAIN = host::signature("rawremain", {"f"}, "The bytes of the raw file of `f` after its position: rawsize(f) - rawtell(f).").positional_only();
constexpr auto RAWTELL = host::documented(
    "rawtell", {"fileobj"},
    "get the current position of the opend file, return raw (not expanded) position for compressed")
    .positional_only();
constexpr auto TEST_FILE = host::documented("testFile", {"path"}, "test file existence").positional_only();
constexpr auto WAIT_FILE = host::signature(
    "wait_file", {"filepath", {"interval", "1"}, {"timeout", "0"}, {"delay", "0"}, {"quiet", "False"}},
    "Waits until the path exists, checking every `interval` seconds after an initial `delay`; gives up "
    "after `timeout` seconds (0: never) and then returns False.");
constexpr auto AWAITPATH = host::signature(
    "awaitpath", {"filepaths", {"interval", "1"}, {"timeout", "0"}, {"delay", "0"}, {"quiet", "False"}},
    "Waits, as wait_file does, for each of the paths (one path may be given as a text) in turn.");

// In source order.
void add_functions(nb::module_ &m) {
    host::add_function<CONCAT_INTO, concat_into>(m);
    host::add_function<CAST_FILE, cast_file>(m);
    host::add_function<GET_CONTENT_SIZE, get_content_size>(m);
    host::add_function<GET_EXT, get_ext>(m);
    host::add_function<IS_GZIPPED, is_gzipped>(m);
    host::add_function<IS_MODE, is_mode>(m);
    host::add_function<LOAD, load_entry>(m);
    host::add_function<LOAD_TO_BUFFER, load_to_buffer>(m);
    host::add_function<LOAD_TO_TEMP, load_to_temp>(m);
    host::add_function<SAFE_MAKE_DIRS, safe_make_dirs>(m);
    host::add_function<OPEN, open_file>(m);
    host::add_function<RAWFILE, rawfile>(m);
    host::add_function<RAWSIZE, rawsize>(m);
    host::add_function<RAWREMAIN, rawremain>(m);
    host::add_function<RAWTELL, rawtell>(m);
    host::add_function<TEST_FILE, test_file>(m);
    host::add_function<WAIT_FILE, wait_file>(m);
    host::add_function<AWAITPATH, awaitpath>(m);
}

// The byte layer of a standard stream; None when the process has no such
// stream (closed at start) or it was replaced by one without a byte layer.
nb::object byte_layer(nb::handle sys, const char *stream) {
    nb::object value = nb::getattr(sys, stream, nb::none());
    if (value.is_none())
        return value;
    return member(value, "buffer").value_or(nb::none());
}

}  // namespace

KORVO_MODULE(files, m) {
    m.doc() = "Auxiliary functions for file I/O";
    refs.module = m;
    refs.gzip = nb::module_::import_("gzip");
    refs.io = nb::module_::import_("io");
    nb::module_::import_("os.path");
    refs.os = nb::module_::import_("os");
    refs.sys = nb::module_::import_("sys");
    refs.tempfile = nb::module_::import_("tempfile");
    refs.time = nb::module_::import_("time");
    nb::module_::import_("korvo.common.logging");
    nb::object logging = nb::module_::import_("korvo.common").attr("logging");

    m.attr("gzip") = refs.gzip;
    m.attr("io") = refs.io;
    m.attr("os") = refs.os;
    m.attr("sys") = refs.sys;
    m.attr("tempfile") = refs.tempfile;
    m.attr("time") = refs.time;
    m.attr("logging") = logging;
    m.attr("logger") = logging.attr("getLogger")("korvo.common.files");
    m.attr("DEFAULT_BUFFER_SIZE") = DEFAULT_BUFFER_SIZE;
    refs.builtin_open = refs.io.attr("open");
    m.attr("_open") = refs.builtin_open;
    m.attr("bin_stdin") = byte_layer(refs.sys, "stdin");
    m.attr("bin_stdout") = byte_layer(refs.sys, "stdout");
    m.attr("bin_stderr") = byte_layer(refs.sys, "stderr");
    refs.file_type = refs.io.attr("IOBase");
    nb::set io_classes;
    for (const char *name : {"FileIO", "BytesIO", "StringIO", "BufferedReader", "BufferedWriter", "BufferedRandom",
                             "BufferedRWPair", "TextIOWrapper"})
        io_classes.add(refs.io.attr(name));
    refs.io_classes = io_classes;
    refs.myfileobj_name.intern("myfileobj");
    refs.buffer_name.intern("buffer");
    refs.tell_name.intern("tell");
    m.attr("file") = refs.file_type;
    m.attr("FileType") = refs.file_type;

    refs.text_wrapper = refs.io.attr("TextIOWrapper");
    refs.one = nb::int_(1);
    refs.zero = nb::int_(0);
    refs.peeked_input = make_peeked_input_class(m);

    add_functions(m);
}
