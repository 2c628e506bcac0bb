// LoggingConfig: an environment layer that switches debug and quiet mode and
// keeps chosen loggers' levels in step with the switches.
#include "logging/module.hpp"

#include "capi/logging.hpp"
#include "env/stack_holder.hpp"
#include "host/capi.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/pickling.hpp"
#include "host/unraisable.hpp"

namespace korvo::logging_module {

// Implements an environment layer that switches debug and quiet mode through the variables
// KORVO_DEBUG and KORVO_QUIET. Setting a switch writes the variable and then runs configureLogger
// over the recorded loggers; leaving the with block takes the layer away and runs it again.
// using_config pushes a layer and sets it up in one call. For pickling, reduce, unpickle_config
// and apply_config_state share one order of fields, so a change to one of them has to be made in
// the others.
constexpr long config_checksum = 0x49e71f6;
// loggers stands last, as reduce appends it after the inherited fields and apply_config_state
// reads it at index 4.
constexpr const char *config_fields = "affect_system, back_log, env_layer, level, loggers";
constexpr const char *reconfigure_context = "korvo.common.logging.LoggingConfig._reconfigureLogger";

struct LoggingConfig : korvo::env::StackHolder {
    // None until loggers are recorded, then a set. Restoring a pickled layer accepts just these
    // two forms.
    nb::object loggers = nb::none();

    // Shows the reference to the garbage collector, so that a cycle running through a logger back
    // to this layer can be found. Py_VISIT returns early when the visitor gives a nonzero result.
    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(loggers.ptr());
        return StackHolder::traverse(visit, arg);
    }

    // Breaks cycles by dropping the set. None takes its place instead of a null reference, so the
    // type tests on loggers still work on a cleared layer.
    void clear_references() override {
        loggers = nb::none();
        StackHolder::clear_references();
    }

    // Re-applies the levels from the switches as they are now: those of the
    // recorded loggers, or the package logger's when none is recorded. It
    // never raises; a failure is reported on the standard error stream.
    virtual void reconfigure_loggers();
};

using LoggingConfigOverrides = korvo::env::StackHolderOverrides<LoggingConfig>;

void LoggingConfig::reconfigure_loggers() {
    host::run_reporting(reconfigure_context, [&] {
        // An empty set counts like None and leads to the package logger.
        if (PySet_Check(loggers.ptr()) && PySet_GET_SIZE(loggers.ptr()) > 0) {
            nb::object configure = global("configureLogger");
            for (nb::handle logger : loggers)
                configure(logger);
            return;
        }
        // The import stands outside the inner guard because that guard logs through the package's
        // own logger, which cannot be had when the import fails. Such a failure goes to
        // run_reporting.
        nb::object package = nb::module_::import_("korvo");
        catching_exception(
            [&] {
                nb::object package_logger = package.attr("logger");
                return global("configureLogger")(package_logger);
            },
            [&](nb::python_error &error) {
                // Fetched again, since reading this attribute may be the very step that failed; a
                // second failure leaves the handler for run_reporting.
                nb::object package_logger = package.attr("logger");
                host::log_exception(package_logger, error);
                return nb::none();
            });
    });
}

LoggingConfig &config(nb::handle self, const char *method) {
    return korvo::env::layer_of<LoggingConfig>(self, "LoggingConfig", method);
}

// A false value, such as None or an empty list, leaves the loggers recorded earlier in place.
// Otherwise the new set replaces the old one; the two are not merged.
void set_loggers(LoggingConfig &layer, nb::handle loggers) {
    if (!truth(loggers))
        return;
    nb::object items = nb::borrow(loggers);
    // Just lists and tuples are read as several loggers; any other value, a string included, is
    // taken as a single one.
    if (!PyList_Check(loggers.ptr()) && !PyTuple_Check(loggers.ptr()))
        items = nb::make_tuple(loggers);
    // Built aside and stored at the end, so an item that fails leaves the layer's earlier set
    // intact. Equal loggers collapse into one entry.
    nb::set recorded;
    for (nb::handle item : items) {
        // A text is taken as a name and resolved by getColorLogger; other items are recorded as
        // they are.
        nb::object logger = PyUnicode_Check(item.ptr()) ? global("getColorLogger")(item) : nb::borrow(item);
        if (PySet_Add(recorded.ptr(), logger.ptr()) < 0)
            throw nb::python_error();
    }
    layer.loggers = recorded;
}

// Writes the switch through the host-level `set`, so that a subclass's
// override is honoured, then re-applies the levels.
void set_switch(nb::handle self, const char *method, const char *variable, nb::handle enable) {
    LoggingConfig &layer = config(self, method);
    self.attr("set")(variable, truth(enable) ? "1" : "0");
    layer.reconfigure_loggers();
}

// Serves both as __setstate__ and as the second half of unpickle_config. The tuple holds the
// inherited fields, then loggers at index 4, and from index 5 on whatever restore_instance_dict
// takes up.
void apply_config_state(nb::handle self, nb::handle state) {
    nb::tuple fields = host::state_tuple(state);
    LoggingConfig &layer = config(self, "__setstate__");
    // Has to come before the access to index 4 below.
    if (fields.size() < 5)
        raise(PyExc_IndexError, "tuple index out of range");
    nb::object loggers = fields[4];
    // Tested before anything is written, so a state with a wrong loggers value leaves the layer
    // unchanged.
    if (!loggers.is_none() && !PySet_CheckExact(loggers.ptr()))
        host::raise_expected("set", loggers);
    layer.restore_fields(fields);
    layer.loggers = loggers;
    host::restore_instance_dict(self, fields, 5);
}

// Makes the layer with __new__ alone, without __init__, because the fields come from the state.
// The checksum is tested first, so a pickle with another set of fields fails before an object is
// made. A None state leaves the layer to be filled by a later __setstate__.
nb::object unpickle_config(nb::handle cls, nb::handle checksum, nb::handle state) {
    host::check_checksum(checksum, config_checksum, config_fields);
    nb::object layer = nb::type<LoggingConfig>().attr("__new__")(cls);
    if (!state.is_none())
        apply_config_state(layer, state);
    return layer;
}

nb::object using_config(nb::handle loggers, nb::handle debug, nb::handle quiet) {
    nb::object layer = global("environ").attr("push")(global("LoggingConfig"));
    // Comes before the switches, since set_debug and set_quiet re-apply levels at once and would
    // otherwise reach the package logger instead of the given ones.
    layer.attr("set_loggers")(loggers);
    // None and False differ: None skips the call, while False writes "0" into this layer.
    if (!debug.is_none())
        layer.attr("set_debug")(debug);
    if (!quiet.is_none())
        layer.attr("set_quiet")(quiet);
    return layer;
}

PyObject *using_config_entry(PyObject *loggers, PyObject *debug, PyObject *quiet) {
    return host::entry_result([&] { return using_config(loggers, or_none(debug), or_none(quiet)); });
}

// ------------------------------------------------------------ the bindings

namespace {

using ConfigClass = nb::class_<LoggingConfig, korvo::env::StackHolder, LoggingConfigOverrides>;

// Gathers the state in the order apply_config_state expects: the inherited fields, then loggers,
// then the instance dict if there is one.
nb::tuple reduce(nb::handle self) {
    LoggingConfig &layer = config(self, "__reduce__");
    nb::list fields;
    for (nb::handle field : layer.fields_state())
        fields.append(field);
    fields.append(layer.loggers);
    bool had_dict = false;
    nb::tuple state = host::with_instance_dict(self, nb::tuple(fields), had_dict);
    // A layer without an instance dict and with back_log, env_layer and loggers all None does not
    // ask for the __setstate__ route; a single one of them present is enough to ask for it.
    bool via_setstate =
        had_dict || !layer.back_log.is_none() || !layer.env_layer.is_none() || !layer.loggers.is_none();
    nb::object unpickle = global("_unpickle_LoggingConfig");
    return host::reduce(self, unpickle, config_checksum, state, via_setstate);
}

// `self` is taken unchecked by __init__ and __setstate__: nanobind would
// treat them as constructors of a fresh instance otherwise.
void init(nb::handle self, nb::handle loggers) {
    config(self, "__init__").initialize(true);
    // Called on the host object, so a subclass's set_loggers takes part. No levels are re-applied
    // at this point; that waits for a switch or the end of the with block.
    self.attr("set_loggers")(loggers);
}

void set_loggers_method(nb::handle self, nb::handle loggers) { set_loggers(config(self, "set_loggers"), loggers); }
void set_debug(nb::handle self, nb::handle enable) { set_switch(self, "set_debug", "KORVO_DEBUG", enable); }
// Works on the native layer directly, past a host-level override, and leaves the loggers' levels
// as they are.
void unset_debug(nb::handle self) { config(self, "unset_debug").unset(nb::str("KORVO_DEBUG")); }
void set_quiet(nb::handle self, nb::handle enable) { set_switch(self, "set_quiet", "KORVO_QUIET", enable); }
void unset_quiet(nb::handle self) { config(self, "unset_quiet").unset(nb::str("KORVO_QUIET")); }

constexpr std::tuple SWITCH_METHODS{
    host::def<set_loggers_method>(host::signature("LoggingConfig.set_loggers", {"self", "loggers"},
                                                  "Chooses the loggers whose levels follow the switches.")),
    host::def<set_debug>(
        host::signature("LoggingConfig.set_debug", {"self", {"enable", "True"}},
                        "Switches debug mode on (or off) in this layer and re-applies the levels.")),
    host::def<unset_debug>(
        host::signature("LoggingConfig.unset_debug", {"self"}, "Removes this layer's debug switch.")),
    host::def<set_quiet>(
        host::signature("LoggingConfig.set_quiet", {"self", {"enable", "True"}},
                        "Switches quiet mode on (or off) in this layer and re-applies the levels.")),
    host::def<unset_quiet>(
        host::signature("LoggingConfig.unset_quiet", {"self"}, "Removes this layer's quiet switch.")),
};

// Returns the same host object, so the name bound by the with statement keeps its subclass and its
// attributes.
nb::handle enter(nb::handle self) {
    config(self, "__enter__").enter();
    return self;
}

// The order matters: the layer is taken off first, so the levels are worked out from the switches
// that hold without it. Nothing is returned, which the host reads as false, so an exception from
// the with block carries on.
void exit(LoggingConfig &self, nb::handle, nb::handle, nb::handle) {
    self.exit();
    self.reconfigure_loggers();
}

constexpr auto USING_CONFIG = host::signature(
    "using_config", {"loggers", {"debug", "None"}, {"quiet", "None"}},
    "Pushes a LoggingConfig layer over `loggers` (names or loggers) that sets debug and quiet mode as given "
    "(None leaves a switch alone), and returns it, to be used in a with block.");
constexpr auto UNPICKLE_CONFIG = host::signature("_unpickle_LoggingConfig", {"cls", "checksum", "state"},
                                                 "Rebuilds a pickled LoggingConfig.");

}  // namespace

void register_logging_config(nb::module_ &m) {
    // Run for its effect: nanobind has to know the base class StackHolder before a class derived
    // from it can be bound.
    nb::module_::import_("korvo.common.environ");
    ConfigClass cls(m, "LoggingConfig", nb::type_slots(korvo::env::holder_slots<LoggingConfig, LoggingConfigOverrides>),
                    "An environment layer that switches debug and quiet mode and keeps the levels of chosen "
                    "loggers in step with the switches.");
    korvo::env::finish_holder_class(cls);
    cls.def("__reduce__", &reduce, "Pickles the layer with its fields.")
        .def("__setstate__", &apply_config_state, nb::arg("state").none(), "Restores a pickled layer.");
}

void register_logging_config_methods(nb::module_ &m) {
    // Fetches the existing class to extend it, so register_logging_config must have run before.
    ConfigClass cls = nb::borrow<ConfigClass>(nb::type<LoggingConfig>());
    cls.def("__init__", &init, nb::arg("loggers").none() = nb::none(),
            nb::sig("def __init__(self, loggers: object = None) -> None"),
            "A layer over `loggers` (names or loggers; none: the package logger).")
        .def("__enter__", &enter, "Pushes the layer onto the stack and returns it.")
        .def("__exit__", &exit, nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none(),
             nb::sig("def __exit__(self, exc_type: object, exc_val: object, exc_tb: object) -> None"),
             "Clears the layer, takes it off the stack and re-applies the levels.");
    host::add_methods<SWITCH_METHODS>(m, cls);
}

void publish_using_config(nb::module_ &m) {
    namespace capi = korvo::capi::logging;
    // The signature text describes using_config_entry to native callers, so the two have to change
    // together.
    host::publish(m, capi::USING_CONFIG, &using_config_entry, capi::USING_CONFIG_SIGNATURE);
}

void register_using_config(nb::module_ &m) { host::add_function<USING_CONFIG, using_config>(m); }
void register_unpickle_config(nb::module_ &m) { host::add_function<UNPICKLE_CONFIG, unpickle_config>(m); }


}  // namespace korvo::logging_module
