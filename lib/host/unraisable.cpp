#include "host/unraisable.hpp"

namespace korvo::host {

void report_unraisable(const char *operation) {
    if (!PyErr_Occurred())
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    // Display, not PyErr_Print: an ignored SystemExit must not end the process.
    PyErr_Display(type, value, traceback);
    PyErr_Restore(type, value, traceback);
    PyObject *where = PyUnicode_FromString(operation);
    PyErr_WriteUnraisable(where);
    Py_XDECREF(where);
}

void report_unraisable(nb::python_error &error, const char *operation) {
    error.restore();
    report_unraisable(operation);
}

}  // namespace korvo::host
