// Carries the declarations of the optional accelerator package: its own
// names when it can be imported, no-op stand-ins otherwise.
#include <nanobind/nanobind.h>

#include "host/functions.hpp"
#include "host/module.hpp"
#include "host/namespace.hpp"

namespace nb = nanobind;

// Import name of the accelerator package; nothing ordinary installs it.
static const char *const ACCELERATOR = "korvo.backends.accelerator";

static const char *const TYPE_PLACEHOLDERS[] = {
    "bint", "double", "float", "int", "long", "longlong", "size_t", "uchar", "uint", "ulong",
};

namespace host = korvo::host;

static nb::handle identity(nb::handle func) { return func; }

static constexpr auto DECORATOR = host::signature(
    "_dummy_decorator", {"func"}, "Returns `func` unchanged: a stand-in for the accelerator's declarations.");
static constexpr auto WITH_ARGUMENTS = host::signature(
    "_dummy_decorator_with_arguments", {"*args", "**kwargs"},
    "Returns a new decorator that leaves the function it decorates unchanged; takes any arguments.");
static constexpr auto WITHOUT_ARGUMENTS = host::signature(
    "_dummy_decorator_without_arguments", {"func"},
    "Returns `func` unchanged: a stand-in for the accelerator's declarations.");
static constexpr auto DUMMY_FUNCTION = host::signature(
    "_dummy_function", {"*args", "**kwargs"}, "Takes any arguments and returns None.");

// Each call makes a new decorator, as a nested function definition would;
// `module` is the shim, the self of its functions.
static nb::object with_arguments(nb::module_ module, nb::handle, nb::handle) {
    return host::function_object<DECORATOR, identity>(module);
}

static void nothing(nb::handle, nb::handle) {}

KORVO_MODULE(buildshim, m) {
    bool available = false;
    try {
        nb::module_ accelerator = nb::module_::import_(ACCELERATOR);
        korvo::host::take_over_public_names(m, accelerator);
        available = true;
    } catch (...) {
        // Whatever goes wrong with the package, its absence is the answer;
        // names taken over before the failure are replaced below.
        PyErr_Clear();
    }
    m.attr("available") = available;
    m.attr("compiled") = available;
    if (available)
        return;

    // In the order the names are bound; the aliases share the objects.
    host::add_function<WITH_ARGUMENTS, with_arguments>(m);
    host::add_function<WITHOUT_ARGUMENTS, identity>(m);
    m.attr("locals") = m.attr("_dummy_decorator_with_arguments");
    m.attr("returns") = m.attr("_dummy_decorator_with_arguments");
    host::add_function<DUMMY_FUNCTION, nothing>(m);
    m.attr("address") = m.attr("_dummy_function");
    m.attr("typedef") = m.attr("_dummy_function");
    m.attr("struct") = m.attr("_dummy_function");

    for (const char *name : TYPE_PLACEHOLDERS)
        m.attr(name) = nb::none();
}
