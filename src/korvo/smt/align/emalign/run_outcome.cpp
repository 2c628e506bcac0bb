/*
 * Tracks how the running command ends: a Watch points a file-level pointer at that run's
 * RunOutcome, and note sets its interrupted or failed flag from a Python error. log_step_failure
 * goes through note and then logs the error, unless it is an interrupt. With no Watch alive, note
 * does nothing and log_step_failure hands the exception to the host's logging.
 */
#include "emalign/commands.hpp"

#include "host/handled.hpp"
#include "host/objects.hpp"

namespace korvo::smt::emalign {

namespace {

RunOutcome *watching = nullptr;

}  // namespace

nb::object emalign() { return nb::module_::import_("korvo.smt.align.emalign"); }
nb::object logger() { return emalign().attr("logger"); }
void info(nb::handle message) { logger().attr("info")(message); }
void info(const char *text) { info(nb::str(text)); }

void note(nb::python_error &error) {
    if (!watching) return;
    if (error.matches(PyExc_KeyboardInterrupt))
        watching->interrupted = true;
    else
        watching->failed = true;
}

// Watches nest: each destructor puts back the outcome watched before it, so they must end in
// reverse order.
Watch::Watch(RunOutcome &outcome) : previous_(watching) { watching = &outcome; }
Watch::~Watch() { watching = previous_; }

nb::str failure_text(nb::python_error &e) {
    nb::object value = host::exception_object(e);
    nb::str kind(nb::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__"));
    nb::str message(value);
    if (!host::truth(message)) return kind;
    return nb::str("{}: {}").format(kind, message);
}

void log_step_failure(nb::python_error &e) {
    // The bare throw rethrows the exception being handled, so call this only from inside a catch
    // block.
    if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
    if (!watching) {
        host::log_exception(logger(), e);
        return;
    }
    note(e);
    // The front end watching the run logs its interrupt, once, as it ends.
    if (e.matches(PyExc_KeyboardInterrupt))
        return;
    logger().attr("error")(failure_text(e));
}

}  // namespace korvo::smt::emalign
