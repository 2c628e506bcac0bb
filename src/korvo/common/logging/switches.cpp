// The environment switches KORVO_DEBUG, KORVO_QUIET and KORVO_COLOR. Read afresh
// at every call: a layer pushed or a variable changed takes effect at the next
// look-up.
#include "logging/module.hpp"

#include "host/functions.hpp"

namespace korvo::logging_module {

// Unpacks exactly `n` items as the host's assignment unpacking does, with its
// messages.
void unpack(nb::handle sequence, nb::object *out, Py_ssize_t n) {
    nb::object iterator = nb::steal(PyObject_GetIter(sequence.ptr()));
    if (!iterator.is_valid()) {
        // Only a TypeError is reworded; an error of another class raised while making the iterator
        // goes on as it is.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(sequence.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A null item means either the end or an error, so the pending error is tested first. Two
        // items for n = 4 stop at i = 2 with 'expected 4, got 2', and out[0] and out[1] stay
        // filled.
        out[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!out[i].is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        }
    }
    // One more item is requested to prove the end; from a one-shot iterator that item is consumed.
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred())
        throw nb::python_error();
}

// An empty primary counts as unset: KORVO_DEBUG='' with DEBUG='1' gives '1'. The text '0' is not
// empty, so KORVO_DEBUG='0' wins over DEBUG='1'. The result may still be false, which the callers
// test before they call `lower` on it.
nb::object switch_value(const char *primary, const char *fallback) {
    nb::object get_env = global("environ").attr("get_env");
    nb::object value = get_env(primary);
    if (!truth(value))
        value = get_env(fallback);
    return value;
}

// Any word outside the list turns debug on, so 'no' does too.
bool get_debug_status() {
    nb::object value = switch_value("KORVO_DEBUG", "DEBUG");
    if (!truth(value))
        return false;
    return !equals_any(value.attr("lower")(), {"", "false", "off", "0"});
}

// Stricter than the debug switch: a word such as 'yes' turns debug on but leaves quiet off.
bool get_quiet_status() {
    nb::object value = switch_value("KORVO_QUIET", "QUIET");
    if (!truth(value))
        return false;
    nb::object lower = value.attr("lower")();
    if (equals_any(lower, {"", "false", "0"}))
        return false;
    return equals_any(lower, {"true", "1"});
}

nb::object get_color_status() {
    nb::object value = switch_value("KORVO_COLOR", "COLOR");
    if (truth(value)) {
        nb::object lower = value.attr("lower")();
        if (equals_any(lower, {"false", "off", "0"}))
            return nb::bool_(false);
        if (equals_any(lower, {"true", "on", "always", "force", "1"}))
            return nb::bool_(true);
        // An unknown word, 'never' for example, means no colour; only '' and 'auto' go on to the
        // terminal test.
        if (!equals_any(lower, {"", "auto"}))
            return nb::bool_(false);
    }
    // Without a standard error stream that can answer, there is no terminal
    // to colour for.
    nb::object stderr_stream = nb::getattr(global("sys"), "stderr", nb::none());
    if (stderr_stream.is_none())
        return nb::bool_(false);
    nb::object isatty = nb::getattr(stderr_stream, "isatty", nb::none());
    if (isatty.is_none())
        return nb::bool_(false);
    // The stream's own answer is returned without conversion to bool, so a caller in C++ applies
    // truth() to it, as colorize_handler does.
    return isatty();
}


// ------------------------------------------------------------ the bindings

namespace {

constexpr std::tuple SWITCHES_FUNCTIONS{
    host::def<get_debug_status>(
        host::signature("get_debug_status",
                        "Whether debug mode is on: KORVO_DEBUG (else DEBUG) is set to anything but '', 'false', "
                        "'off' or '0'.")),
    host::def<get_color_status>(
        host::signature("get_color_status",
                        "Whether to colour: KORVO_COLOR (else COLOR) says so, or, when it says 'auto' or "
                        "nothing, whether the standard error stream is a terminal.")),
    host::def<get_quiet_status>(
        host::signature("get_quiet_status", "Whether quiet mode is on: KORVO_QUIET (else QUIET) is 'true' or '1'.")),
};

}  // namespace

void register_switches(nb::module_ &m) {
    host::add_functions<SWITCHES_FUNCTIONS>(m);
}

}  // namespace korvo::logging_module
