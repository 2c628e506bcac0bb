/*
 * Feeds one input file to the native reader in blocks, through a stream that the host opened. A
 * gzip file still at its start is decompressed here from its raw bytes; any other stream is read
 * through its own `readinto`. `fill` hands out a source that reads a block and then moves the
 * progress display, entering `with_lock` around each use of host objects. A finished pass must end
 * with `close`, which checks a second pass against the extent of the first; the destructor only
 * cleans up after a pass that failed.
 */
#include "dealout/input.hpp"

#include "host/errors.hpp"

namespace korvo::dealout {

namespace {

// readinto(buffer) of a host binary stream: how many bytes it gave.
std::size_t read_into(nb::handle stream, void *into, std::size_t capacity) {
    nb::object view = host::checked(
        PyMemoryView_FromMemory(static_cast<char *>(into), static_cast<Py_ssize_t>(capacity), PyBUF_WRITE));
    nb::object got = stream.attr("readinto")(view);
    // The view points straight into the caller's buffer, so it is released at once: a stream that
    // kept it could otherwise reach that memory later.
    view.attr("release")();
    if (got.is_none())
        return 0;
    Py_ssize_t n = PyLong_AsSsize_t(got.ptr());
    // A result that is no integer arrives as -1 with an error already set, and that error is kept.
    // A count of 5000 for a 4096-byte buffer sets none, so the ValueError is made here, before the
    // count can lead a caller past its buffer.
    if (n < 0 || static_cast<std::size_t>(n) > capacity) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "readinto() gave an invalid byte count");
        throw nb::python_error();
    }
    return static_cast<std::size_t>(n);
}

}  // namespace

HostInput::HostInput(nb::handle path, const char *header, bool show, const io::ReadExtent *first)
    : path_(nb::borrow(path)), first_(first) {
    nb::handle files = refs.files;
    stream_ = files.attr("open")(path, "rb");
    nb::object gzip_file = nb::module_::import_("gzip").attr("GzipFile");
    const bool gzip = stream_.type().is(gzip_file);
    if (gzip) {
        nb::object raw = nb::getattr(stream_, "fileobj", nb::none());
        // The raw file can replace the GzipFile only while both stand at 0. Once either has moved,
        // header bytes may be consumed, and reading goes on through the GzipFile.
        if (!raw.is_none() && stream_.attr("tell")().equal(nb::int_(0)) && raw.attr("tell")().equal(nb::int_(0)))
            raw_ = raw;
    }
    // Only raw bytes are held against the file's size.
    if (!gzip || raw_.is_valid()) {
        std::string file = host::fs_path(path);
        // A later pass expects the byte count the first pass took; a first pass takes the size
        // from the open descriptor.
        sized_ = first ? io::OpenedSize(static_cast<std::int64_t>(first->bytes), std::move(file))
                       : io::OpenedSize(io::regular_size(nb::cast<int>(stream_.attr("fileno")())), std::move(file));
    }
    nb::object counter = nb::none();
    if (show)
        counter = nb::handle(refs.progress)
                      .attr("SpeedCounter")(header, nb::arg("max_count") = files.attr("rawsize")(stream_));
    progress_ = std::make_unique<host::ProgressSink>(counter);
    // The callback captures `this`, so the object must stay where it is while `gzip_` exists.
    if (raw_.is_valid())
        gzip_ = std::make_unique<io::GzipStream>([this](char *into, std::size_t capacity) {
            return sized_.read(into, capacity, [&](char *to, std::size_t size) {
                return with_lock([&] { return read_into(raw_, to, size); });
            });
        });
}

// Left open by a failed pass: closed, keeping the error that ended it.
HostInput::~HostInput() {
    // `close` moves `stream_` out, so nothing is left to do after a completed pass.
    if (!stream_.is_valid())
        return;
    progress_.reset();
    try {
        stream_.attr("close")();
    } catch (nb::python_error &) {
    }
}

std::size_t HostInput::read_block(char *into, std::size_t capacity) {
    if (!gzip_)
        return sized_.read(into, capacity, [&](char *to, std::size_t size) {
            return with_lock(
                [&] { return host::naming_gzip_input(path_, [&] { return read_into(stream_, to, size); }); });
        });
    try {
        return gzip_->read(into, capacity);
    } catch (const io::GzipError &error) {
        with_lock([&]() -> int { host::raise_gzip_error(error, path_); });
        throw;
    }
}

io::BlockSource HostInput::fill() {
    return [this](char *into, std::size_t capacity) {
        std::size_t got = read_block(into, capacity);
        with_lock([&] {
            // The consumer has not seen this block yet, so the line count trails the byte count by
            // at least this block. For gzip read raw, the bytes are compressed ones.
            progress_->advance_at(lines_ ? lines_->lines() : 0, sized_.taken());
            return 0;
        });
        return got;
    };
}

io::ReadExtent HostInput::close() {
    const io::ReadExtent read{sized_.taken(), lines_ ? lines_->lines() : 0};
    // Checked while `stream_` is still held: if the extents differ and this throws, the destructor
    // closes the file.
    if (first_)
        io::check_same_read(*first_, read, host::fs_path(path_));
    if (nb::handle counter = progress_->counter(); counter.is_valid() && lines_)
        counter.attr("set_count")(lines_->lines());
    progress_->finish();
    // Moved out before closing, so that a failing close is not tried again by the destructor.
    nb::object stream = std::move(stream_);
    stream.attr("close")();
    return read;
}

// Decodes the line again just to get the host's own error text; a line that is valid UTF-8 gives
// an empty text.
nb::object decoding_error(std::string_view line) {
    PyObject *decoded = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), nullptr);
    if (decoded) {
        Py_DECREF(decoded);
        return nb::str("");
    }
    nb::python_error error;
    return nb::str(error.value());
}

}  // namespace korvo::dealout
