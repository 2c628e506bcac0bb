/*
 * Maps C++ exceptions to pending host errors, and raises caught host errors again with a file name
 * added. Two entries sort exceptions by type and share the setters: translate serves nanobind and
 * lets types it does not handle pass on, while set_error_from_current_exception gives each
 * exception some host error. The raising functions set the error first and then throw
 * nb::python_error, which takes up what is pending. All of this needs the interpreter lock, which
 * raise_gzip_damage gives up only while it scans.
 */
#include "host/errors.hpp"

#include "host/command.hpp"
#include "host/objects.hpp"
#include "host/progress_sink.hpp"
#include "io/file_probe.hpp"
#include "io/inflater.hpp"
#include "io/replaced_file.hpp"

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace korvo::host {

namespace {

// Sets OSError(number, reason[, file]) as the pending error (its subclass
// for the number), taking the reference to `file`.
void set_os_error(int number, const char *reason, PyObject *file) {
    // OSError picks its subclass from the number when called, so 2 gives a FileNotFoundError; the
    // type is therefore read back from the object below. The call takes its own reference to
    // `file`, and the one passed in is dropped on success and failure alike. When the call fails,
    // its own error stays pending.
    PyObject *error = file ? PyObject_CallFunction(PyExc_OSError, "(isO)", number, reason, file)
                           : PyObject_CallFunction(PyExc_OSError, "(is)", number, reason);
    Py_XDECREF(file);
    if (!error)
        return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error)), error);
    Py_DECREF(error);
}

// OSError(errno, strerror, file) of a std::system_error; its text is "file:
// message", or the message alone when the core named no file.
void set_os_error(const std::system_error &e) {
    const int number = e.code().value();
    // True means an error is already pending, as raise_file_error shows by throwing right after
    // the same test; setting an OSError here would replace it.
    if (closed_pipe_stops_run(number))
        return;
    std::string text = e.what();
    const std::string message = e.code().message();
    const std::string suffix = ": " + message;
    PyObject *file = nullptr;
    // In "a.txt: No such file or directory" the suffix takes 27 of 32 characters, which leaves the
    // 5 of "a.txt". The strict comparison means that a text holding nothing but the suffix names
    // no file.
    if (text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
        text.resize(text.size() - suffix.size());
        file = PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!file)
            return;
    }
    set_os_error(number, std::strerror(number), file);
}

// A folder where an output's temporary folder cannot be made: the folder is
// named, and why the output cannot be written there.
void set_folder_error(const io::FolderError &e) {
    const int number = e.code().value();
    const std::string reason = std::string(std::strerror(number)) + " (an output's temporary folder cannot be made here)";
    PyObject *file = PyUnicode_DecodeFSDefaultAndSize(e.directory().data(), static_cast<Py_ssize_t>(e.directory().size()));
    if (!file)
        return;
    set_os_error(number, reason.c_str(), file);
}

// The text of a gzip error that names its file: "<text>: '<path>'".
nb::str naming(nb::handle text, nb::handle path) { return nb::str("{}: {!r}").format(text, path); }

// The host gzip reader's error for the same damage, naming `path` when it
// is valid, else the file the core read when it knows one.
void set_gzip_error(const io::GzipError &error, nb::handle path = nb::handle()) {
    nb::handle type;
    switch (error.kind) {
        case io::GzipError::Kind::BadGzipFile:
            type = nb::module_::import_("gzip").attr("BadGzipFile");
            break;
        case io::GzipError::Kind::EOFError:
            type = PyExc_EOFError;
            break;
        case io::GzipError::Kind::ZlibError:
            type = nb::module_::import_("zlib").attr("error");
            break;
    }
    nb::object file;
    if (path.is_valid())
        file = nb::borrow(path);
    else if (!error.path.empty())
        file = nb::steal(PyUnicode_DecodeFSDefaultAndSize(error.path.data(), static_cast<Py_ssize_t>(error.path.size())));
    // No file is known, or its name did not decode. Clearing the decoding error lets the damage be
    // reported, only without a name.
    if (!file.is_valid()) {
        PyErr_Clear();
        PyErr_SetString(type.ptr(), error.what());
        return;
    }
    PyErr_SetObject(type.ptr(), naming(nb::str(error.what()), file).ptr());
}

// A file cut while it was read: OSError, its one argument the text that
// names the file, as a gzip error names it.
void set_file_changed(const io::FileChanged &error) {
    nb::object file =
        nb::steal(PyUnicode_DecodeFSDefaultAndSize(error.path.data(), static_cast<Py_ssize_t>(error.path.size())));
    if (!file.is_valid())
        return;
    PyErr_SetObject(PyExc_OSError, naming(nb::str(error.what()), file).ptr());
}

bool is_gzip_error(nb::python_error &error) {
    return error.matches(PyExc_EOFError) || error.matches(nb::module_::import_("zlib").attr("error")) ||
           error.matches(nb::module_::import_("gzip").attr("BadGzipFile"));
}

bool is_errno(const std::system_error &e) {
    return e.code().category() == std::generic_category() || e.code().category() == std::system_category();
}

// nanobind tries its next translator when an exception escapes from this one. Types without a
// handler here, and a std::system_error that holds no errno, leave that way.
void translate(const std::exception_ptr &error, void *) {
    try {
        std::rethrow_exception(error);
    } catch (const io::FolderError &e) {
        set_folder_error(e);
    } catch (const io::GzipError &e) {
        set_gzip_error(e);
    } catch (const io::FileChanged &e) {
        set_file_changed(e);
    } catch (const std::system_error &e) {
        if (!is_errno(e))
            throw;
        set_os_error(e);
    }
}

}  // namespace

void set_error_from_current_exception() noexcept {
    try {
        // Throws the exception in flight again to sort it by type; with none in flight, `throw`
        // ends the process. Handlers are tried in order, so the specific types must stand before
        // std::exception, which would turn them into RuntimeError.
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const io::FolderError &e) {
        set_folder_error(e);
    } catch (const io::GzipError &e) {
        set_gzip_error(e);
    } catch (const io::FileChanged &e) {
        set_file_changed(e);
    } catch (const std::system_error &e) {
        if (is_errno(e))
            set_os_error(e);
        else
            PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_alloc &e) {
        // An allocation the core names (a table and its bytes) keeps its text.
        if (std::strcmp(e.what(), std::bad_alloc().what()) != 0)
            PyErr_SetString(PyExc_MemoryError, e.what());
        else
            PyErr_NoMemory();
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "an unknown native error");
    }
}

void raise_file_error(int error, nb::handle path) {
    if (closed_pipe_stops_run(error))
        throw nb::python_error();
    // The next call reads errno, so nothing that could change it may come between.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

void name_file(nb::python_error &error, nb::handle path) {
    if (!error.matches(PyExc_OSError))
        throw error;
    if (error.matches(PyExc_BrokenPipeError) && closed_pipe_stops_run(EPIPE))
        throw nb::python_error();
    nb::object value = nb::borrow(error.value());
    nb::object number = value.attr("errno");
    // An OSError raised with a text alone has None as its errno and cannot be rebuilt from a
    // number; one that already names a file keeps that name.
    if (!value.attr("filename").is_none() || !PyLong_Check(number.ptr()))
        throw error;
    // The new object has the subclass its errno selects but no traceback, so the old one is
    // attached to keep the frames of the failed step.
    nb::object named = nb::borrow(PyExc_OSError)(number, value.attr("strerror"), path);
    if (error.traceback().is_valid())
        PyException_SetTraceback(named.ptr(), error.traceback().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(named.ptr())), named.ptr());
    throw nb::python_error();
}

void register_core_exceptions() {
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    nb::register_exception_translator(translate, nullptr);
}

void raise_gzip_error(const io::GzipError &error, nb::handle path) {
    set_gzip_error(error, path);
    throw nb::python_error();
}

void raise_gzip_damage(nb::handle path) {
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && !PyObject_HasAttrString(path.ptr(), "__fspath__"))
        return;
    const std::string file = fs_path(path);
    ProgressSink signals;
    try {
        // Only the scan runs without the lock; the path is converted before it. Unwinding destroys
        // `unlocked` before the handler below runs, so raise_gzip_error holds the lock again.
        nb::gil_scoped_release unlocked;
        io::check_gzip_file(file.c_str(), signals);
    } catch (const io::GzipError &damage) {
        raise_gzip_error(damage, path);
    }
}

void name_gzip_input(nb::python_error &error, nb::handle path) {
    if (!is_gzip_error(error)) {
        // KeyboardInterrupt does not derive from Exception, so like an OSError it passes without
        // the file being read again. A scan that finds no damage returns, and the first error is
        // thrown.
        if (error.matches(PyExc_Exception) && !error.matches(PyExc_OSError))
            raise_gzip_damage(path);
        throw error;
    }
    nb::handle type = error.type();
    nb::object named = type(naming(nb::str(error.value()), path));
    if (error.traceback().is_valid())
        PyException_SetTraceback(named.ptr(), error.traceback().ptr());
    PyErr_SetObject(type.ptr(), named.ptr());
    throw nb::python_error();
}

}  // namespace korvo::host
