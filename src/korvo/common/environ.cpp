// korvo.common.environ: the process-wide stack of environment-variable
// layers. The layer class itself lives in libkorvo (env/stack_holder.hpp) so
// that other modules can derive from it.
#include <nanobind/eval.h>
#include <nanobind/nanobind.h>

#include "env/stack_holder.hpp"
#include "host/args.hpp"
#include "host/functions.hpp"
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

StackHolder &holder(nb::handle self, const char *method) {
    return korvo::env::layer_of<StackHolder>(self, "StackHolder", method);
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

// The module-level functions and `get`/`set` are host-style functions:
// called without nanobind's overload dispatch, with the host's messages for
// calls that do not fit, and (for the reconstruction function) picklable by
// name. `get` and `set` are method descriptors of the host's own kind, whose
// __doc__ starts with the documented summary.

namespace host = korvo::host;

nb::object get_env(nb::handle key, nb::handle default_value, bool system) {
    return korvo::env::get_env(key, default_value, system);
}

nb::object push(nb::handle layer_class, nb::dict variables) { return korvo::env::push(layer_class, variables); }

// The host-visible operations run StackHolder's own code: the host's method
// lookup already chose them over any override.
void clear(nb::handle self) { holder(self, "clear").StackHolder::clear(); }
void unset(nb::handle self, nb::handle key) { holder(self, "unset").StackHolder::unset(key); }

nb::object get(nb::handle self, nb::handle key, nb::handle default_value) {
    return holder(self, "get").StackHolder::get(key, default_value);
}

void set(nb::handle self, nb::handle key, nb::handle value) { holder(self, "set").StackHolder::set(key, value); }

constexpr std::tuple ENVIRON_FUNCTIONS{
    host::def<korvo::env::safe_debug_print>(host::signature(
        "_safe_debug_print", {"msg"}, "Writes `msg` to the module's logger at debug level when it can.")),
    host::def<get_env>(host::signature(
        "get_env", {"key", {"default", "None"}, {"system", "True"}},
        "The value of the variable `key` in the newest layer that sets it, else (when `system` is true) in the "
        "process environment, else `default`.")),
};
constexpr std::tuple LAYER_FUNCTIONS{
    host::def<push>(host::signature(
        "push", {{"Class", "StackHolder"}, "**args"},
        "Pushes a new layer of class `Class` that sets the keyword arguments as variables, and returns it.")),
    host::def<unpickle>(
        host::signature("_unpickle_StackHolder", {"cls", "checksum", "state"}, "Rebuilds a pickled StackHolder.")),
};
constexpr std::tuple HOLDER_METHODS{
    host::def<clear>(host::signature(
        "StackHolder.clear", {"self"},
        "Removes every setting of the layer, restoring what it replaced in the process environment.")),
    host::def<unset>(host::signature("StackHolder.unset", {"self", "key"}, "Removes the setting `key` of the layer.")),
    host::def<get>(host::documented("StackHolder.get", {"self", "key", {"default", "''"}},
                                    "Get configuration\n\n"
                                    ":param key: name of variable\n"
                                    ":param default: default variable\n"
                                    ":return: configured value")),
    host::def<set>(host::documented("StackHolder.set", {"self", "key", "value"},
                                    "Set new configuration\n\n"
                                    ":param key: name of variable\n"
                                    ":param value: value of variable (must be string)")),
};

// `self` is taken unchecked by __init__ and __setstate__: nanobind would
// treat them as constructors of a fresh instance otherwise.
void init(nb::handle self, nb::handle affect_system) { holder(self, "__init__").initialize(truth(affect_system)); }

nb::handle enter(nb::handle self) {
    holder(self, "__enter__").enter();
    return self;
}

void exit(StackHolder &self, nb::handle, nb::handle, nb::handle) { self.exit(); }

long level(StackHolder &self) { return self.level; }
bool affect_system(StackHolder &self) { return self.affect_system != 0; }

nb::tuple reduce(nb::handle self) {
    StackHolder &layer = holder(self, "__reduce__");
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, layer.fields_state(), had_dict);
    bool via_setstate = had_dict || !layer.back_log.is_none() || !layer.env_layer.is_none();
    nb::object unpickle = nb::module_::import_("korvo.common.environ").attr("_unpickle_StackHolder");
    return host::reduce(self, unpickle, state_checksum, state, via_setstate);
}

void register_holder_methods(nb::module_ &m, nb::class_<StackHolder, Overrides> &cls) {
    cls.def("__init__", &init, nb::arg("affect_system").none() = true,
            nb::sig("def __init__(self, affect_system: object = True) -> None"),
            "Makes a layer; a layer that affects the system writes its settings through to the process "
            "environment.")
        .def("__enter__", &enter, "Pushes the layer onto the stack and returns it.")
        .def("__exit__", &exit, nb::arg("exception_type").none(), nb::arg("exception_value").none(),
             nb::arg("traceback").none(),
             nb::sig("def __exit__(self, exception_type: object, exception_value: object, traceback: object) "
                     "-> None"),
             "Clears the layer and takes it off the stack.")
        .def_prop_ro("level", &level, "The layer's place in the stack.")
        .def_prop_ro("affect_system", &affect_system, "Whether the layer writes through to the process "
                                                      "environment.")
        .def("__reduce__", &reduce, "Pickles the layer with its fields.")
        .def("__setstate__", &apply_state, nb::arg("state").none(), "Restores the fields of a pickled layer.");
    host::add_methods<HOLDER_METHODS>(m, cls);
}

// No text signature can show push's default, a class, and a native function
// takes no __signature__. push is therefore the one instance of a small
// class whose __call__ is the native function (so no frame of its own comes
// between a caller and the layer's log records) and which carries the
// signature; it pickles by name, as a function does.
constexpr const char *PUSH_SOURCE = R"(
import inspect

def callable_with_signature(native, holder, module, doc):
    parameter = inspect.Parameter
    signature = inspect.Signature([
        parameter('Class', parameter.POSITIONAL_OR_KEYWORD, default=holder),
        parameter('args', parameter.VAR_KEYWORD)])
    cls = type(native.__name__, (), {
        '__slots__': (), '__call__': staticmethod(native), '__signature__': signature, '__doc__': doc,
        '__name__': native.__name__, '__module__': module, '__reduce__': lambda self: native.__name__})
    return cls()
)";

void give_push_a_signature(nb::module_ &m) {
    nb::dict scope;
    scope["__builtins__"] = nb::module_::import_("builtins");
    nb::exec(nb::str(PUSH_SOURCE), scope);
    m.attr("push") = scope["callable_with_signature"](
        m.attr("push"), m.attr("StackHolder"), m.attr("__name__"),
        "Pushes a new layer of class `Class` that sets the keyword arguments as variables, and returns it.");
}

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

    host::add_functions<ENVIRON_FUNCTIONS>(m);
    register_holder_methods(m, cls);
    host::add_functions<LAYER_FUNCTIONS>(m);
    give_push_a_signature(m);
}
