// Carries the declarations of the optional accelerator package: its own
// names when it can be imported, no-op stand-ins otherwise.
#include <nanobind/nanobind.h>

#include "host/module.hpp"
#include "host/namespace.hpp"

namespace nb = nanobind;

// Import name of the accelerator package; nothing ordinary installs it.
static const char *const ACCELERATOR = "korvo.backends.accelerator";

static const char *const TYPE_PLACEHOLDERS[] = {
    "bint", "double", "float", "int", "long", "longlong", "size_t", "uchar", "uint", "ulong",
};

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

    nb::object with_arguments = nb::cpp_function(
        [](nb::args, nb::kwargs) {
            return nb::cpp_function([](nb::object func) { return func; },
                                    nb::name("_dummy_decorator"), nb::arg("func"));
        },
        nb::name("_dummy_decorator_with_arguments"), nb::scope(m));
    m.attr("_dummy_decorator_with_arguments") = with_arguments;
    m.def("_dummy_decorator_without_arguments", [](nb::object func) { return func; }, nb::arg("func"));
    m.attr("locals") = with_arguments;
    m.attr("returns") = with_arguments;

    nb::object noop = nb::cpp_function([](nb::args, nb::kwargs) { return nb::none(); },
                                       nb::name("_dummy_function"), nb::scope(m));
    m.attr("_dummy_function") = noop;
    m.attr("address") = noop;
    m.attr("typedef") = noop;
    m.attr("struct") = noop;

    for (const char *name : TYPE_PLACEHOLDERS)
        m.attr(name) = nb::none();
}
