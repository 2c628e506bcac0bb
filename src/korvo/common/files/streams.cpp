// The raw layer under a stream and its size and position, and the small
// tests and conversions of paths and streams.
#include "files/module.hpp"

#include "host/objects.hpp"
#include "io/file_probe.hpp"

#include <cstdint>

namespace korvo::files_module {

// The file-system form of a path (text, bytes or path-like), or nothing when
// the value is no usable path.
std::optional<std::string> fs_path(nb::handle value) {
    PyObject *converted = nullptr;
    // On success the converter hands over a new reference to a bytes object; on failure it leaves
    // converted unset and a Python error pending.
    if (!PyUnicode_FSConverter(value.ptr(), &converted)) {
        // Errors outside Exception, such as KeyboardInterrupt, say nothing about the path, so they
        // go on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_Exception))
            throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    }
    // Takes over the converter's reference, so the bytes object is released once its contents are
    // copied below.
    nb::object bytes = nb::steal(converted);
    return std::string(PyBytes_AS_STRING(converted), static_cast<std::size_t>(PyBytes_GET_SIZE(converted)));
}


// Peels wrappers off recursively. A member named by refs.myfileobj_name is returned as it is,
// while a buffer is searched again; a stream with neither has to be one of the known file types,
// or an AssertionError is raised.
nb::object rawfile(nb::handle f) {
    if (Py_EnterRecursiveCall(" while looking for the raw file"))
        throw nb::python_error();
    // Declared after the successful entry, so that returns and throws alike undo exactly one
    // recursion step. A failed entry must not be undone.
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

// Measures by moving: at position 10 of a 100-byte file it notes 10, seeks to the end, reads 100
// and seeks back to 10. Ordinary errors give -1.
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

// At position 30 of a 100-byte file this gives 70. rawsize puts the position back before rawtell
// reads it.
nb::object rawremain(nb::handle f) {
    nb::object size = rawsize(f);
    nb::object pos = rawtell(f);
    return checked(PyNumber_Subtract(size.ptr(), pos.ptr()));
}


// Whatever has a read member counts as an open stream and is returned as the same object; other
// values are opened with mode "r".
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

// An unknown mode word gives None, before the mode of fobj is read.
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
        // The error ends here, so a return is no proof that the directory exists.
        logger().attr("debug")("cannot make directory: \"%s\"", dirpath);
    }
}

nb::object get_content_size(nb::handle path) {
    std::optional<std::string> fs = fs_path(path);
    if (!fs)
        return nb::int_(-1);
    std::int64_t size;
    {
        // Other threads may run during the reading, which works on the native copy of the path.
        nb::gil_scoped_release release;
        size = korvo::io::content_size(fs->c_str(), check_signals);
    }
    return nb::int_(size);
}

}  // namespace korvo::files_module
