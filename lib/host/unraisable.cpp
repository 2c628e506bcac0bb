#include "host/unraisable.hpp"

namespace korvo::host {

namespace {

// Shows the error as the interpreter shows an uncaught one: through
// sys.excepthook, with the interpreter's own texts when the hook is missing
// or fails. Unlike the interpreter, a SystemExit (raised or reported) never
// ends the process: the error is being ignored.
void display_as_uncaught(PyObject *type, PyObject *value, PyObject *traceback) {
    PyObject *hook = PySys_GetObject("excepthook");
    if (!hook) {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_Display(type, value, traceback);
        return;
    }
    Py_INCREF(hook);
    PyObject *args[3] = {type, value ? value : Py_None, traceback ? traceback : Py_None};
    PyObject *result = PyObject_Vectorcall(hook, args, 3, nullptr);
    Py_DECREF(hook);
    if (result) {
        Py_DECREF(result);
        return;
    }
    PyObject *hook_type, *hook_value, *hook_traceback;
    PyErr_Fetch(&hook_type, &hook_value, &hook_traceback);
    PyErr_NormalizeException(&hook_type, &hook_value, &hook_traceback);
    if (hook_traceback && hook_value)
        PyException_SetTraceback(hook_value, hook_traceback);
    PySys_WriteStderr("Error in sys.excepthook:\n");
    PyErr_Display(hook_type, hook_value, hook_traceback);
    PySys_WriteStderr("\nOriginal exception was:\n");
    PyErr_Display(type, value, traceback);
    Py_XDECREF(hook_type);
    Py_XDECREF(hook_value);
    Py_XDECREF(hook_traceback);
}

}  // namespace

void report_unraisable(const char *operation) {
    if (!PyErr_Occurred())
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);
    display_as_uncaught(type, value, traceback);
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
