#include "emalign/commands.hpp"

#include "host/handled.hpp"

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

Watch::Watch(RunOutcome &outcome) : previous_(watching) { watching = &outcome; }
Watch::~Watch() { watching = previous_; }

void log_step_failure(nb::python_error &e) {
    if (!e.matches(PyExc_Exception) && !e.matches(PyExc_KeyboardInterrupt)) throw;
    // The front end watching the run logs its interrupt, once, as it ends.
    if (watching && e.matches(PyExc_KeyboardInterrupt)) {
        note(e);
        return;
    }
    note(e);
    host::log_exception(logger(), e);
}

}  // namespace korvo::smt::emalign
