// korvo.common.environ: the process-wide stack of environment-variable
// layers. The layer class itself lives in libkorvo (env/stack_holder.hpp) so
// that other modules can derive from it.
#include <nanobind/nanobind.h>

#include "env/stack_holder.hpp"
#include "host/args.hpp"
#include "host/pickling.hpp"
#include "host/reconstructor.hpp"

namespace nb = nanobind;
using korvo::env::StackHolder;

namespace {

using Overrides = korvo::env::StackHolderOverrides<StackHolder>;

constexpr long state_checksum = 0x3b35c7c;
constexpr const char *state_fields = "affect_system, back_log, env_layer, level";

bool truth(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

// `self` of the methods that take it unchecked (__init__ and __setstate__
// must, or nanobind would treat them as constructors of a fresh instance).
StackHolder &holder(nb::handle self, const char *method) {
    if (!nb::isinstance<StackHolder>(self))
        korvo::host::raise(PyExc_TypeError,
                           "descriptor '%s' for 'StackHolder' objects doesn't apply to a '%.100s' object", method,
                           Py_TYPE(self.ptr())->tp_name);
    // A derived class bound without the holder slots could hand over an
    // instance whose C++ object was never built.
    if (!nb::inst_ready(self))
        korvo::host::raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<StackHolder>(self);
}

void apply_state(nb::handle self, nb::handle state) {
    nb::tuple fields = korvo::host::state_tuple(state);
    holder(self, "__setstate__").restore_fields(fields);
    korvo::host::restore_instance_dict(self, fields, 4);
}

nb::object unpickle(nb::handle layer_class, nb::handle checksum, nb::handle state) {
    korvo::host::check_checksum(checksum, state_checksum, state_fields);
    nb::object layer = nb::type<StackHolder>().attr("__new__")(layer_class);
    if (!state.is_none())
        apply_state(layer, state);
    return layer;
}

}  // namespace

NB_MODULE(environ, m) {
    m.doc() = "this module provides globally shared stack of environment";

    nb::class_<StackHolder, Overrides> cls(
        m, "StackHolder", "Class to manage layer on the stack of environment variables",
        nb::type_slots(korvo::env::holder_slots<StackHolder, Overrides>));
    korvo::env::finish_holder_class(cls);

    m.attr("os") = nb::module_::import_("os");
    nb::module_ logshim = nb::module_::import_("korvo.backends.logshim");
    m.attr("logging") = logshim;
    m.attr("buildshim") = nb::module_::import_("korvo.backends.buildshim");
    m.attr("logger") = logshim.attr("getLogger")(m.attr("__name__"));
    m.attr("env_stack") = nb::list();
    korvo::env::attach_module(m);

    m.def("_safe_debug_print", [](nb::handle msg) { korvo::env::safe_debug_print(msg); }, nb::arg("msg").none(),
          nb::sig("def _safe_debug_print(msg: object) -> None"));
    m.def(
        "get_env",
        [](nb::handle key, nb::handle default_value, nb::handle system) {
            return korvo::env::get_env(key, default_value, truth(system));
        },
        nb::arg("key").none(), nb::arg("default").none() = nb::none(), nb::arg("system").none() = true,
        nb::sig("def get_env(key: object, default: object = None, system: object = True) -> object"));

    cls.def(
           "__init__",
           [](nb::handle self, nb::handle affect_system) {
               StackHolder &layer = holder(self, "__init__");
               layer.initialize(truth(affect_system));
           },
           nb::arg("affect_system").none() = true, nb::sig("def __init__(self, affect_system: object = True) -> None"))
        .def("__enter__",
             [](nb::handle self) {
                 holder(self, "__enter__").enter();
                 return nb::borrow(self);
             })
        .def(
            "__exit__",
            [](StackHolder &self, nb::handle, nb::handle, nb::handle) { self.exit(); },
            nb::arg("exception_type").none(), nb::arg("exception_value").none(), nb::arg("traceback").none(),
            nb::sig("def __exit__(self, exception_type: object, exception_value: object, traceback: object) -> None"))
        // The host-visible operations run StackHolder's own code: the host's
        // method lookup already chose them over any override.
        .def("clear", [](StackHolder &self) { self.StackHolder::clear(); })
        .def(
            "get",
            [](StackHolder &self, nb::handle key, nb::handle default_value) {
                return self.StackHolder::get(key, default_value);
            },
            nb::arg("key").none(), nb::arg("default").none() = "",
            nb::sig("def get(self, key: str | None, default: str | None = '') -> str | None"),
            "Get configuration\n\n"
            ":param key: name of variable\n"
            ":param default: default variable\n"
            ":return: configured value")
        .def(
            "set",
            [](StackHolder &self, nb::handle key, nb::handle value) { self.StackHolder::set(key, value); },
            nb::arg("key").none(), nb::arg("value").none(),
            nb::sig("def set(self, key: str | None, value: str | None) -> None"),
            "Set new configuration\n\n"
            ":param key: name of variable\n"
            ":param value: value of variable (must be string)")
        .def(
            "unset", [](StackHolder &self, nb::handle key) { self.StackHolder::unset(key); }, nb::arg("key").none())
        .def_prop_ro("level", [](StackHolder &self) { return self.level; })
        .def_prop_ro("affect_system", [](StackHolder &self) { return self.affect_system != 0; })
        .def("__reduce__",
             [](nb::handle self) {
                 StackHolder &layer = holder(self, "__reduce__");
                 bool had_dict = false;
                 nb::tuple state = korvo::host::with_instance_dict(self, layer.fields_state(), had_dict);
                 bool via_setstate = had_dict || !layer.back_log.is_none() || !layer.env_layer.is_none();
                 nb::object unpickle = nb::module_::import_("korvo.common.environ").attr("_unpickle_StackHolder");
                 return korvo::host::reduce(self, unpickle, state_checksum, state, via_setstate);
             })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_state(self, state); }, nb::arg("state").none());

    m.def(
        "push",
        [](nb::handle layer_class, nb::kwargs args) { return korvo::env::push(layer_class, args); },
        nb::arg("Class").none() = cls, nb::arg("args"),
        nb::sig("def push(Class: type = StackHolder, **args: object) -> StackHolder"));
    korvo::host::def_reconstructor<&unpickle>(m, "_unpickle_StackHolder");
}
