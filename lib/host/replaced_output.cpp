#include "host/replaced_output.hpp"

#include <system_error>

#include "host/objects.hpp"

namespace korvo::host {

ReplacedOutput::ReplacedOutput(nb::handle open, nb::handle path, const char *mode) : ReplacedOutput(path) {
    file_ = open(where_, mode);
}

ReplacedOutput::ReplacedOutput(nb::handle path) {
    PyObject *encoded = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &encoded))
        throw nb::python_error();
    nb::object bytes = nb::steal(encoded);
    try {
        replaced_.emplace(std::string(PyBytes_AS_STRING(encoded), PyBytes_GET_SIZE(encoded)));
    } catch (const std::system_error &e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        throw nb::python_error();
    }
    where_ = replaced_->in_place()
                 ? nb::borrow(path)
                 : checked(PyUnicode_DecodeFSDefaultAndSize(replaced_->write_path().data(),
                                                            static_cast<Py_ssize_t>(replaced_->write_path().size())));
}

ReplacedOutput::~ReplacedOutput() {
    if (file_.is_valid()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject *closed = PyObject_CallMethod(file_.ptr(), "close", nullptr);
        Py_XDECREF(closed);
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
    }
}

void ReplacedOutput::commit() {
    if (nb::object file = std::move(file_); file.is_valid()) {
        try {
            file.attr("close")();
        } catch (...) {
            replaced_->discard();
            throw;
        }
    }
    try {
        replaced_->commit();
    } catch (const std::system_error &e) {
        errno = e.code().value();
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, replaced_->path().c_str());
        throw nb::python_error();
    }
}

}  // namespace korvo::host
