// korvo.common.logging: the package's front end to the host logging facility.
// This file registers the module, in the order its names are bound; what it
// registers lives in logging/ (see logging/module.hpp).
#include "logging/module.hpp"

#include "host/module.hpp"

namespace nb = nanobind;
namespace lm = korvo::logging_module;

namespace {

// Fills the host module with its names and lm::refs with the objects that the code in logging/
// relies on. The steps depend on each other: the LoggingConfig class is made before its methods
// are added, and the host's Filter and Formatter are stored before the classes derived from them
// are built. The imported helper modules are bound as attributes of the module as well.
void import_into(nb::module_ &m, const char *name, const char *as) { m.attr(as) = nb::module_::import_(name); }

// The defaults of the formats and colours by level.
void register_defaults(nb::module_ &m) {
    m.attr("DEFAULT_DATE_FORMAT") = "%Y/%m/%d %H:%M:%S";
    // Shared by the default format and the levels other than debug, whose format adds file,
    // function and line.
    nb::str plain("[%(asctime)s %(name)s] %(message)s");
    m.attr("DEFAULT_FORMAT") = plain;
    m.attr("DEFAULT_DEBUG_FORMAT") = "[%(asctime)s %(name)s %(filename)s:%(funcName)s:%(lineno)s] %(message)s";
    m.attr("DEFAULT_INFO_FORMAT") = plain;
    m.attr("DEFAULT_WARNING_FORMAT") = plain;
    m.attr("DEFAULT_ERROR_FORMAT") = plain;
    m.attr("DEFAULT_CRITICAL_FORMAT") = plain;
    m.attr("DEFAULT_DEBUG_COLOR") = "yellow";
    m.attr("DEFAULT_INFO_COLOR") = "cyan";
    m.attr("DEFAULT_WARNING_COLOR") = "yellow";
    m.attr("DEFAULT_ERROR_COLOR") = "yellow";
    m.attr("DEFAULT_CRITICAL_COLOR") = "red";
}

}  // namespace

KORVO_MODULE(logging, m) {
    m.doc() = "Colourising loggers and formatters, the debug printer and the logging switches";
    lm::refs.module = m;
    lm::refs.open_source = nb::module_::import_("tokenize").attr("open");
    // The entries for native callers are in place before the imports further down run.
    lm::publish_using_config(m);
    lm::publish_locator(m);
    // Makes the class with its pickling methods; the remaining methods follow in
    // register_logging_config_methods, which looks this class up.
    lm::register_logging_config(m);

    for (const char *name : {"ast", "codecs", "inspect", "os", "re", "sys", "traceback"})
        import_into(m, name, name);
    nb::object buildshim = nb::module_::import_("korvo.backends.buildshim");
    m.attr("_buildshim") = buildshim;
    nb::object logshim = nb::module_::import_("korvo.backends.logshim");
    m.attr("logging") = logshim;
    import_into(m, "korvo.common.environ", "environ");
    import_into(m, "korvo.common.validation", "validation");
    m.attr("put_color") = nb::object(nb::module_::import_("korvo.common.colors").attr("put_color"));
    nb::object compat = nb::module_::import_("korvo.common.compat");
    m.attr("compat") = compat;
    m.attr("MethodType") = nb::object(compat.attr("MethodType"));
    nb::object name = m.attr("__name__");
    m.attr("logger") = logshim.attr("getLogger")(name);
    lm::register_logging_config_methods(m);

    lm::register_switches(m);

    // These two serve as base classes in the registrations below and are called again when the
    // derived classes initialise or format, so they have to be set first.
    lm::refs.host_filter = logshim.attr("Filter");
    lm::refs.host_formatter = logshim.attr("Formatter");
    lm::register_filter_condition(m);
    lm::register_get_level_string(m);
    lm::register_colorizing_formatter(m, buildshim);
    lm::register_custom_logger(m, logshim.attr("Logger"));
    lm::register_debug_print(m);
    register_defaults(m);

    lm::register_colorizing_functions(m);
    lm::register_locator(m);
    lm::register_logger_functions(m);
    lm::register_using_config(m);

    // Passes on the host's level constants and handler classes, so that users of this module need
    // not import the logging module for them.
    for (const char *host_name : {"NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter",
                                  "StreamHandler", "FileHandler"})
        m.attr(host_name) = nb::object(logshim.attr(host_name));
    lm::register_unpickle_config(m);
}
