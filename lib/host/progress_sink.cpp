/*
 * Carries progress reports from code running without the interpreter lock to a host status line.
 * Each report takes the lock and runs pending signal handlers before it looks at the counter, so
 * an interrupt gets through even when no line is shown. An invalid counter_ means signals only.
 */
#include "host/progress_sink.hpp"

#include "host/unraisable.hpp"

namespace korvo::host {

bool quiet_status() {
    nb::object quiet = nb::module_::import_("korvo.common.logging").attr("get_quiet_status")();
    return PyObject_IsTrue(quiet.ptr()) == 1;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

ProgressSink::ProgressSink(std::string header, bool hidden) : header_(std::move(header)), make_at_begin_(!hidden) {}

ProgressSink::ProgressSink(nb::object counter) {
    if (!counter.is_none())
        counter_ = std::move(counter);
}

ProgressSink::~ProgressSink() {
    if (!counter_.is_valid())
        return;
    nb::gil_scoped_acquire gil;
    // Moves the counter out of the member while the lock is held; otherwise its reference would be
    // released after gil has gone.
    finish();
}

void ProgressSink::finish() {
    if (!counter_.is_valid())
        return;
    // Emptying the member first makes a second call do nothing, such as the destructor's after an
    // explicit finish().
    nb::object counter = std::move(counter_);
    run_reporting("korvo.common.progress.SpeedCounter.reset", [&] { counter.attr("reset")(); });
}

void ProgressSink::begin(std::uint64_t total) {
    nb::gil_scoped_acquire gil;
    check_signals();
    if (!make_at_begin_ || counter_.is_valid())
        return;
    // Cleared before the constructor call, so a counter that fails to build, or one already
    // finished, is not made again by a later begin().
    make_at_begin_ = false;
    counter_ = nb::module_::import_("korvo.common.progress")
                   .attr("SpeedCounter")(nb::arg("header") = nb::str(header_.c_str(), header_.size()),
                                         nb::arg("max_count") = total);
}

void ProgressSink::move_to(std::uint64_t done) {
    // Reports carry running totals but the counter takes steps: after 100, a report of 150 adds
    // 50. An equal or lower total adds nothing.
    if (done > counted_)
        counter_.attr("add")(done - counted_);
    counted_ = done;
}

void ProgressSink::advance(std::uint64_t done) {
    nb::gil_scoped_acquire gil;
    check_signals();
    if (!counter_.is_valid())
        return;
    move_to(done);
    counter_.attr("view")();
}

void ProgressSink::check() {
    nb::gil_scoped_acquire gil;
    check_signals();
}

void ProgressSink::advance_at(std::uint64_t done, std::uint64_t position) {
    nb::gil_scoped_acquire gil;
    check_signals();
    if (!counter_.is_valid())
        return;
    move_to(done);
    counter_.attr("set_position")(position);
    counter_.attr("view")();
}

}  // namespace korvo::host
