/*
 * Turns host configuration values into C++ strings, counts and paths, and carries the core phases'
 * callbacks back to the host's loggers and progress displays. The free helpers touch Python
 * objects without locking, so their caller must hold the interpreter lock. The observer callbacks
 * defined here take it themselves because phases run with it released. ConfClaims joins the two
 * halves: it is built under the lock from configuration values, then drops the lock while claiming
 * or waiting.
 */
#include "fanout/module.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace korvo::fanout {

ModuleRefs refs;

void log(const char *level, const std::string &text) {
    attr("logger").attr(level)(nb::str(text.c_str(), text.size()));
}

std::string text_of(nb::handle value) {
    nb::str text(value);
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data)
        throw nb::python_error();
    // The UTF-8 buffer belongs to `text`, so it is copied before that object goes away.
    std::string result(data, static_cast<std::size_t>(size));
    if (result.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null character");
    return result;
}

nb::object entry(nb::handle conf, const char *name) { return conf.attr("data").attr(name); }
void set_entry(nb::handle conf, const char *name, nb::handle value) { nb::setattr(conf.attr("data"), name, value); }
std::string tmpdir(nb::handle conf) { return text_of(entry(conf, "tmpdir")); }

std::int64_t as_count(nb::handle value) {
    if (value.is_none())
        return 0;
    int overflow = 0;
    // On overflow this returns -1 with no exception set, so the error test below passes over it
    // and the sign of `overflow` picks the limit: 2**70 gives INT64_MAX.
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred())
        throw nb::python_error();
    if (overflow)
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    return count;
}

long cap_of(nb::handle conf, bool flush) {
    if (flush)
        return 1;
    // Threads of None count as 0, so the cap can be 0; 16 threads on 4 CPUs give 4.
    return static_cast<long>(std::min(as_count(entry(conf, "threads")), as_count(attr("numCPUs"))));
}

// As many as the pool may run children, up to a few, beyond which the
// memory's bandwidth gives no more.
unsigned copy_threads(nb::handle conf) { return static_cast<unsigned>(std::clamp<long>(cap_of(conf, false), 1, 8)); }

std::string split_prefix(nb::handle conf) {
    nb::object dir = host::checked(PyObject_GetItem(conf.ptr(), nb::str("tmpdir").ptr()));
    return text_of(dir) + "/split";
}

void raise_missing(const corpus::MissingFile &missing) {
    nb::object error = nb::borrow(PyExc_FileNotFoundError)(nb::str(missing.what()));
    // An OSError built from a single argument leaves errno unset, so it is filled in by hand.
    error.attr("errno") = nb::int_(ENOENT);
    PyErr_SetObject(PyExc_FileNotFoundError, error.ptr());
    throw nb::python_error();
}

template <class Base>
void HostObserver<Base>::info(const std::string &text) {
    nb::gil_scoped_acquire locked;
    log("info", text);
}

template <class Base>
void HostObserver<Base>::warning(const std::string &text) {
    nb::gil_scoped_acquire locked;
    log("warning", text);
}

template <class Base>
void HostObserver<Base>::file_info(const char *format, const std::string &path) {
    nb::gil_scoped_acquire locked;
    attr("_files_logger").attr("info")(format, path);
}

// The returned reference points into `status_`: the next status() replaces that sink and
// end_status() destroys it.
template <class Base>
io::ProgressHook &HostObserver<Base>::status(const std::string &header) {
    nb::gil_scoped_acquire locked;
    if (header.empty()) {
        status_.emplace();
    } else if (header == "buffering") {
        // Its total is unknown: no share of it is shown.
        status_.emplace(host::quiet_status() ? nb::none()
                                             : attr("progress").attr("SpeedCounter")(nb::arg("header") = "buffering"));
    } else {
        status_.emplace(header, false);
    }
    return *status_;
}

template <class Base>
void HostObserver<Base>::end_status() {
    if (!status_)
        return;
    nb::gil_scoped_acquire locked;
    status_->finish();
    status_.reset();
}

template <class Base>
void HostObserver<Base>::piece_finished() {
    nb::gil_scoped_acquire locked;
    add_processed(conf_);
}

// The member bodies are visible only here and the header declares these instances extern, so a new
// base needs a line in both places.
template class HostObserver<corpus::PhaseObserver>;
template class HostObserver<corpus::SplitPhaseObserver>;
template class HostObserver<corpus::PoolObserver>;
template class HostObserver<corpus::ConcatPhaseObserver>;

namespace {

// The period of the waits on other invocations' work: the run's interval,
// or the default one where the configuration has none.
double poll_seconds(nb::handle conf) {
    nb::object data = conf.attr("data");
    if (!nb::hasattr(data, "interval"))
        return 1.0;
    nb::object interval = data.attr("interval");
    // A value that is no number becomes -1 and a failed conversion also gives -1, so both end at
    // the default of 1.0; an interval of 0 is kept.
    double seconds = PyNumber_Check(interval.ptr()) ? PyFloat_AsDouble(interval.ptr()) : -1;
    // A conversion error left pending would surface in a later, unrelated Python call.
    if (PyErr_Occurred())
        PyErr_Clear();
    return std::isfinite(seconds) && seconds >= 0 ? seconds : 1.0;
}

// What the path of this module's file holds, whichever interpreter or
// installation loaded it ("/korvo/commands/fanout."): every invocation maps
// it, so a process that does not is no claimant of a phase.
std::string module_image() {
    std::string path = text_of(attr("__name__"));
    std::replace(path.begin(), path.end(), '.', '/');
    return "/" + path + ".";
}

}  // namespace

// `observer_` is declared before `claims_`, so it is already built when passed here.
ConfClaims::ConfClaims(nb::handle conf) : claims_(tmpdir(conf), observer_, poll_seconds(conf), module_image()) {}

bool ConfClaims::claim(const std::string &phase) {
    nb::gil_scoped_release unlocked;
    return claims_.claim(phase);
}

void ConfClaims::wait_done(const std::string &phase) {
    nb::gil_scoped_release unlocked;
    claims_.wait_done(phase);
}

}  // namespace korvo::fanout
