/*
 * Turns a caught nb::python_error into one exception object and passes it to a logger while
 * sys.exc_info() reports it, restoring the earlier handled exception on scope exit.
 */
#include "host/handled.hpp"

namespace korvo::host {

namespace {

// Makes `exception` the one sys.exc_info() reports for the lifetime of the
// guard.
class Handling {
public:
    explicit Handling(PyObject *exception) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exception);
    }
    ~Handling() {
        // The setter takes its own reference, so the constructor's is still dropped here; it may
        // be null.
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *previous_;
};

}  // namespace

nb::object exception_object(nb::python_error &error) {
    error.restore();
    PyObject *type, *value, *traceback;
    // Fetching clears the indicator, so the logger runs with no error pending.
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return nb::steal(value);
}

void log_exception(nb::handle logger, nb::python_error &error) {
    nb::object exception = exception_object(error);
    Handling handling(exception.ptr());
    logger.attr("exception")(exception);
}

}  // namespace korvo::host
