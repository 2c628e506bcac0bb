// korvo.common.environ: the process-wide stack of environment-variable
// layers. The layer class itself lives in libkorvo (env/stack_holder.hpp) so
// that other modules can derive from it.
#include <nanobind/nanobind.h>

#include "env/stack_holder.hpp"
#include "host/args.hpp"
#include "host/functions.hpp"
#include "host/methods.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"

namespace nb = nanobind;
using korvo::env::StackHolder;
using korvo::host::truth;

namespace {

using Overrides = korvo::env::StackHolderOverrides<StackHolder>;

constexpr long state_checksum = 0x3b35c7c;
constexpr const char *state_fields = "affect_system, back_log, env_layer, level";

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

// The module-level functions are host-style functions: called without
// nanobind's overload dispatch, with the host's messages for calls that do not
// fit, and (for the reconstruction function) picklable by name.

const char *const SAFE_DEBUG_PRINT_NAMES[] = {"msg"};
const korvo::host::Parameters SAFE_DEBUG_PRINT_PARAMETERS{"_safe_debug_print", SAFE_DEBUG_PRINT_NAMES, 1, 1};

PyObject *safe_debug_print_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    if (!korvo::host::bind_arguments(SAFE_DEBUG_PRINT_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return korvo::host::entry_result([&] {
        korvo::env::safe_debug_print(bound[0]);
        return nb::none();
    });
}

const char *const GET_ENV_NAMES[] = {"key", "default", "system"};
const korvo::host::Parameters GET_ENV_PARAMETERS{"get_env", GET_ENV_NAMES, 3, 1};

PyObject *get_env_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[3];
    if (!korvo::host::bind_arguments(GET_ENV_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return korvo::host::entry_result([&] {
        nb::handle default_value = bound[1] ? bound[1] : Py_None;
        bool system = bound[2] ? truth(bound[2]) : true;
        return korvo::env::get_env(bound[0], default_value, system);
    });
}

// push(Class=StackHolder, **args): every keyword but `Class` names a variable.
const char *const PUSH_NAMES[] = {"Class"};
const korvo::host::Parameters PUSH_PARAMETERS{"push", PUSH_NAMES, 1, 0};

PyObject *push_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[1];
    PyObject *keywords;
    if (!korvo::host::bind_arguments_and_keywords(PUSH_PARAMETERS, args, nargsf, kwnames, bound, &keywords))
        return nullptr;
    nb::dict variables = nb::steal<nb::dict>(keywords);
    return korvo::host::entry_result([&] {
        nb::handle layer_class = bound[0] ? nb::handle(bound[0]) : nb::handle(nb::type<StackHolder>());
        return korvo::env::push(layer_class, variables);
    });
}

const char *const UNPICKLE_NAMES[] = {"cls", "checksum", "state"};
const korvo::host::Parameters UNPICKLE_PARAMETERS{"_unpickle_StackHolder", UNPICKLE_NAMES, 3, 3};

PyObject *unpickle_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[3];
    if (!korvo::host::bind_arguments(UNPICKLE_PARAMETERS, args, nargsf, kwnames, bound))
        return nullptr;
    return korvo::host::entry_result([&] { return unpickle(bound[0], bound[1], bound[2]); });
}

PyMethodDef SAFE_DEBUG_PRINT_DEF = {"_safe_debug_print", korvo::host::fastcall(safe_debug_print_call),
                                    METH_FASTCALL | METH_KEYWORDS, "_safe_debug_print(msg)\n--\n\n"};
PyMethodDef GET_ENV_DEF = {"get_env", korvo::host::fastcall(get_env_call), METH_FASTCALL | METH_KEYWORDS,
                           "get_env(key, default=None, system=True)\n--\n\n"};
PyMethodDef PUSH_DEF = {"push", korvo::host::fastcall(push_call), METH_FASTCALL | METH_KEYWORDS,
                        // No text signature: its form admits literal defaults only.
                        "push(Class=StackHolder, **args)"};
PyMethodDef UNPICKLE_DEF = {"_unpickle_StackHolder", korvo::host::fastcall(unpickle_call),
                            METH_FASTCALL | METH_KEYWORDS, "_unpickle_StackHolder(cls, checksum, state)\n--\n\n"};

// `get` and `set` are method descriptors of the host's own kind rather than
// nanobind methods, whose __doc__ always starts with a generated signature:
// theirs starts with the documented summary.

const char *const GET_NAMES[] = {"self", "key", "default"};
const korvo::host::Parameters GET_PARAMETERS{"StackHolder.get", GET_NAMES, 3, 2};

PyObject *get_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[3];
    if (!korvo::host::bind_method_arguments(GET_PARAMETERS, self, args, nargsf, kwnames, bound))
        return nullptr;
    return korvo::host::entry_result([&] {
        nb::object default_value = bound[2] ? nb::borrow(bound[2]) : nb::str("");
        return holder(self, "get").StackHolder::get(bound[1], default_value);
    });
}

const char *const SET_NAMES[] = {"self", "key", "value"};
const korvo::host::Parameters SET_PARAMETERS{"StackHolder.set", SET_NAMES, 3, 3};

PyObject *set_call(PyObject *self, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *bound[3];
    if (!korvo::host::bind_method_arguments(SET_PARAMETERS, self, args, nargsf, kwnames, bound))
        return nullptr;
    return korvo::host::entry_result([&] {
        holder(self, "set").StackHolder::set(bound[1], bound[2]);
        return nb::none();
    });
}

PyMethodDef GET_DEF = {"get", korvo::host::fastcall(get_call), METH_FASTCALL | METH_KEYWORDS,
                       "get($self, key, default='')\n--\n\n"
                       "Get configuration\n\n"
                       ":param key: name of variable\n"
                       ":param default: default variable\n"
                       ":return: configured value"};
PyMethodDef SET_DEF = {"set", korvo::host::fastcall(set_call), METH_FASTCALL | METH_KEYWORDS,
                       "set($self, key, value)\n--\n\n"
                       "Set new configuration\n\n"
                       ":param key: name of variable\n"
                       ":param value: value of variable (must be string)"};

}  // namespace

KORVO_MODULE(environ, m) {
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

    korvo::host::add_function(m, &SAFE_DEBUG_PRINT_DEF);
    korvo::host::add_function(m, &GET_ENV_DEF);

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

    korvo::host::add_method(cls, &GET_DEF);
    korvo::host::add_method(cls, &SET_DEF);

    korvo::host::add_function(m, &PUSH_DEF);
    korvo::host::add_function(m, &UNPICKLE_DEF);
}
