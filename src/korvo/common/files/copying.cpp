// Loading a path or a stream into a buffer or a temporary file, and
// concatenating files into a target, block by block.
#include "files/module.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvo::files_module {


// Copies the blocks `read(bs)` gives into `out` until one is empty, calling
// `after_block` after each; Ctrl-C stops it between blocks.
template <class AfterBlock>
void copy_blocks(nb::handle read, nb::handle out, nb::handle bs, AfterBlock after_block) {
    nb::object write = out.attr("write");
    for (;;) {
        host::check_signals();
        nb::object block = read(bs);
        if (!truth(block))
            return;
        write(block);
        after_block();
    }
}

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
    copy_blocks(source.attr("read"), out, bs, [&] {
        if (progress)
            counter.attr("set_count")(out.attr("tell")(), "view"_a = true);
    });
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
                        host::check_signals();
                        out.attr("write")(block);
                    }
                });
            } else {
                nb::object source = open_file(name, nb::str("rb"));
                closing(source, [&] { copy_blocks(source.attr("read1"), out, bs, [] {}); });
            }
        }
    });
}

}  // namespace korvo::files_module
