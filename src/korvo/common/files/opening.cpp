// Opening a path as plain or gzip data: by its name, by the first bytes of
// a regular file, or by the first bytes of a stream read once.
#include "files/module.hpp"

#include "io/gzip_probe.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

namespace korvo::files_module {

namespace {
// The buffer of a stream read once: it also holds the bytes the gzip probe
// peeks at.
constexpr Py_ssize_t STREAM_BUFFER = 64 * 1024;
}  // namespace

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
        buffered = refs.io.attr("BufferedReader")(raw, STREAM_BUFFER);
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
            nb::object bytes = refs.io.attr("BufferedReader")(source, STREAM_BUFFER);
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

}  // namespace korvo::files_module
