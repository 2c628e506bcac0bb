/*
 * Carries output files between the host's file objects and the core that replaces files. A
 * ReplacedOutput first makes its core object, then logs the leftovers that were cleared, then
 * settles where to write, and only after that opens the file. commit() closes the file before
 * asking the core to place it. Core failures leave as pending host errors, thrown as
 * nb::python_error.
 */
#include "host/replaced_output.hpp"

#include <system_error>

#include "host/errors.hpp"
#include "host/objects.hpp"

namespace korvo::host {

namespace {

// Raises the failure being handled of making or placing the output `path`,
// spelled `spelled` to the core: as the host's OSError naming the output as
// the caller gave it, or what the core named instead (the folder, the file
// a link leads to).
[[noreturn]] void raise_output_error(nb::handle path, const std::string &spelled) {
    // Rethrows the exception in flight to sort it by type, so this must be called from inside a
    // catch block.
    try {
        throw;
    } catch (const std::system_error &e) {
        // The text is compared because the core may have failed on another file. For the output
        // "out.txt", a what() of "out.txt: " plus the code's message is about the output itself;
        // anything else keeps the core's own wording.
        if (dynamic_cast<const io::FolderError *>(&e) == nullptr &&
            e.what() == spelled + ": " + e.code().message()) {
            // The next call builds the exception from errno, which also picks the OSError
            // subclass: ENOENT gives FileNotFoundError.
            errno = e.code().value();
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            throw nb::python_error();
        }
        set_error_from_current_exception();
        throw nb::python_error();
    }
}

}  // namespace

void report_leftovers(const std::vector<io::Leftover> &cleared) {
    if (cleared.empty())
        return;
    nb::object log = nb::module_::import_("korvo.common.logging").attr("getColorLogger")("korvo");
    for (const io::Leftover &leftover : cleared) {
        // Decoded as the host decodes file names, so bytes that are not valid text still give a
        // str that can be logged.
        nb::str folder = nb::borrow<nb::str>(
            checked(PyUnicode_DecodeFSDefaultAndSize(leftover.folder.data(), static_cast<Py_ssize_t>(leftover.folder.size()))));
        nb::str line = nb::str("removed {!r}, the temporary folder of process {} of this host, which no longer runs")
                           .format(folder, leftover.pid);
        if (!leftover.outputs.empty()) {
            nb::list outputs;
            for (const std::string &output : leftover.outputs)
                outputs.append(nb::repr(checked(
                    PyUnicode_DecodeFSDefaultAndSize(output.data(), static_cast<Py_ssize_t>(output.size())))));
            line = nb::str("{}; it was putting its outputs in place when it stopped, so these may come from two "
                           "runs: {}")
                       .format(line, nb::str(", ").attr("join")(outputs));
        }
        log.attr("warning")(line);
    }
}

void check_output_place(nb::handle path) {
    const std::string spelled = fs_path(path);
    std::vector<io::Leftover> cleared;
    try {
        cleared = io::check_output_place(spelled);
    } catch (const std::system_error &) {
        raise_output_error(path, spelled);
    }
    report_leftovers(cleared);
}

void put_in_place(io::OutputSet &outputs) {
    try {
        outputs.put_in_place();
    } catch (const std::system_error &) {
        set_error_from_current_exception();
        throw nb::python_error();
    }
}

ReplacedOutput::ReplacedOutput(nb::handle open, nb::handle path, const char *mode) : ReplacedOutput(path) {
    // The delegated constructor has finished by now, so if `open` throws, the destructor still
    // runs and replaced_ is cleaned up.
    file_ = open(where_, mode);
}

ReplacedOutput::ReplacedOutput(nb::handle path) {
    const std::string spelled = fs_path(path);
    try {
        replaced_.emplace(spelled);
    } catch (const std::system_error &) {
        raise_output_error(path, spelled);
    }
    report_leftovers(replaced_->cleared());
    // Written in place, the caller's own path object is passed on unchanged; otherwise the core's
    // temporary path becomes a str.
    where_ = replaced_->in_place()
                 ? nb::borrow(path)
                 : checked(PyUnicode_DecodeFSDefaultAndSize(replaced_->write_path().data(),
                                                            static_cast<Py_ssize_t>(replaced_->write_path().size())));
}

ReplacedOutput::~ReplacedOutput() {
    if (file_.is_valid()) {
        PyObject *type, *value, *traceback;
        // A pending error is set aside while close() runs, since host code must not be called with
        // one set. An error from close() itself is dropped. The body runs before the members are
        // destroyed, so the file is closed before replaced_ goes.
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *closed = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
}

void ReplacedOutput::commit() {
    // Moving file_ out leaves it empty, so the destructor does not close the file a second time,
    // even when close() throws.
    if (nb::object file = std::move(file_); file.is_valid()) {
        try {
            file.attr("close")();
        } catch (...) {
            // close() may flush buffered data, so its failure can mean an incomplete file: the
            // replacement is given up and the host's error passed on.
            replaced_->discard();
            throw;
        }
    }
    try {
        replaced_->commit();
    } catch (const std::system_error &) {
        set_error_from_current_exception();
        throw nb::python_error();
    }
}

}  // namespace korvo::host
