// What the files of korvo.common.logging share. logging.cpp registers the
// module; switches.cpp holds the environment switches, formatter.cpp the
// colourising formatter and its filter, loggers.cpp the logger class, the
// colourising of handlers and loggers and the debug printer, locator.cpp the
// caller source locator, config.cpp the LoggingConfig layer.
//
// Loggers, handlers and formatters are host objects; the classes derived from
// the host's (formatter, filter, logger) are host classes whose methods are
// native functions, so that host programs can subclass and extend them as
// they would any logging class.
#pragma once
#include <nanobind/nanobind.h>

#include "host/args.hpp"
#include "host/native.hpp"
#include "host/objects.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>

namespace korvo::logging_module {

namespace nb = nanobind;
namespace host = korvo::host;
using namespace nb::literals;
using host::checked;
using host::get_or_none;
using host::raise;
using host::truth;

// What the module keeps once loaded (host/objects.hpp). Its namespace is
// read at each use, so that a host program that rebinds a module attribute is
// honoured, as for module code.
struct ModuleRefs {
    host::ModuleRef module;
    // The host base classes, read once when the derived classes are made.
    host::ModuleRef host_formatter, host_filter;
    // tokenize.open, which reads a source file as the interpreter does.
    host::ModuleRef open_source;
};
inline ModuleRefs refs;

// The methods the formatter calls for every record, as installed in their
// classes: while a record's formatter and rules still resolve these names to
// them, they are run directly, without a lookup and a call through the host.
inline host::OwnMethod filter_method{"filter"}, set_format_method{"_setColorizedFormat"},
    colorize_text_method{"_colorizeText"};

inline nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(refs.module.ptr()), name);
    if (!value)
        raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(value);
}

// Names looked up for every log record, interned once: a look-up with them
// neither builds nor hashes a text.
template <std::size_t N>
struct Name {
    char text[N];
    constexpr Name(const char (&literal)[N]) { std::copy_n(literal, N, text); }
};

template <Name name>
PyObject *interned() {
    static PyObject *object = nullptr;  // lives as long as the process
    if (!object) {
        object = PyUnicode_InternFromString(name.text);
        if (!object)
            throw nb::python_error();
    }
    return object;
}

template <Name name>
inline nb::object attr(nb::handle obj) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), interned<name>());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

template <Name name>
inline void set_attr(nb::handle obj, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned<name>(), value.ptr()) < 0)
        throw nb::python_error();
}

template <Name name>
inline nb::object global() {
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(refs.module.ptr()), interned<name>());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

inline bool equals_any(nb::handle value, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (host::equals(value, word))
            return true;
    return false;
}

// Unpacks exactly `n` items as the host's assignment unpacking does, with its
// messages.
void unpack(nb::handle sequence, nb::object *out, Py_ssize_t n);

// The check of the validation module, for its message on a wrong type.
[[noreturn]] inline void refuse_argument(nb::handle value, const char *name, nb::handle expected) {
    global("validation").attr("check_argument_type")(value, name, expected);
    raise(PyExc_SystemError, "argument check of '%s' passed a value it should refuse", name);
}

// An optional argument of a C-level entry: nullptr stands for None.
inline nb::handle or_none(PyObject *value) {
    return value ? nb::handle(value) : nb::none();
}

inline nb::object builtin_type(PyTypeObject *type) {
    return nb::borrow(reinterpret_cast<PyObject *>(type));
}

// Calls `body`; an error of the host's Exception class goes to `on_error`,
// anything else (an interrupt) propagates.
template <class Body, class OnError>
nb::object catching_exception(Body &&body, OnError &&on_error) {
    try {
        return body();
    } catch (nb::python_error &error) {
        if (!error.matches(PyExc_Exception))
            throw;
        return on_error(error);
    }
}

// --------------------------------------------------- across the module's files

bool get_debug_status();
bool get_quiet_status();
nb::object get_color_status();
nb::object seek_args(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame);
nb::object cached_line(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame);
nb::object get_color_logger(nb::handle name, nb::handle level_mode, nb::handle add_handler);
nb::object configure_logger(nb::handle logger, nb::handle mode);

void register_switches(nb::module_ &m);
void register_filter_condition(nb::module_ &m);
void register_get_level_string(nb::module_ &m);
void register_colorizing_formatter(nb::module_ &m, nb::handle buildshim);
void register_custom_logger(nb::module_ &m, nb::handle host_logger);
void register_debug_print(nb::module_ &m);
void register_colorizing_functions(nb::module_ &m);
void register_locator(nb::module_ &m);
void register_logger_functions(nb::module_ &m);
void publish_locator(nb::module_ &m);
void publish_using_config(nb::module_ &m);
void register_logging_config(nb::module_ &m);
void register_logging_config_methods(nb::module_ &m);
void register_using_config(nb::module_ &m);
void register_unpickle_config(nb::module_ &m);

}  // namespace korvo::logging_module
