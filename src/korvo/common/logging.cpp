// korvo.common.logging: the package's front end to the host logging facility.
// Loggers, handlers and formatters are host objects; the classes derived from
// the host's (formatter, filter, logger) are host classes whose methods are
// native functions, so that host programs can subclass and extend them as
// they would any logging class.
#include <nanobind/nanobind.h>

#include "capi/logging.hpp"
#include "env/stack_holder.hpp"
#include "host/args.hpp"
#include "host/capi.hpp"
#include "host/classes.hpp"
#include "host/entry.hpp"
#include "host/functions.hpp"
#include "host/handled.hpp"
#include "host/module.hpp"
#include "host/objects.hpp"
#include "host/pickling.hpp"
#include "host/unraisable.hpp"
#include "text/call_args.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using korvo::host::raise;
using korvo::host::checked;
using korvo::host::get_or_none;
using korvo::host::truth;

namespace {

// The module object; its namespace is read at each use, so that a host
// program that rebinds a module attribute is honoured, as for module code.
PyObject *module_object = nullptr;

// The host base classes, read once when the derived classes are made.
PyObject *host_formatter = nullptr;
PyObject *host_filter = nullptr;

// The methods the formatter calls for every record, as installed in their
// classes, with their interned names: while a record's formatter and rules
// still resolve these names to them, they are run directly, without a lookup
// and a call through the host.
struct OwnMethod {
    PyObject *name = nullptr;
    PyObject *method = nullptr;
};
OwnMethod filter_method, set_format_method, colorize_text_method;

nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(PyModule_GetDict(module_object), name);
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
nb::object attr(nb::handle obj) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), interned<name>());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

template <Name name>
void set_attr(nb::handle obj, nb::handle value) {
    if (PyObject_SetAttr(obj.ptr(), interned<name>(), value.ptr()) < 0)
        throw nb::python_error();
}

template <Name name>
nb::object global() {
    PyObject *value = PyDict_GetItemWithError(PyModule_GetDict(module_object), interned<name>());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

bool equals(nb::handle a, nb::handle b) {
    nb::object result = checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
    return truth(result);
}

bool equals(nb::handle a, const char *text) {
    if (PyUnicode_CheckExact(a.ptr()))
        return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
    return equals(a, nb::str(text));
}

bool equals_any(nb::handle value, std::initializer_list<const char *> words) {
    for (const char *word : words)
        if (equals(value, word))
            return true;
    return false;
}

bool is_instance(nb::handle value, nb::handle cls) {
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

// Unpacks exactly `n` items as the host's assignment unpacking does, with its
// messages.
void unpack(nb::handle sequence, nb::object *out, Py_ssize_t n) {
    nb::object iterator = nb::steal(PyObject_GetIter(sequence.ptr()));
    if (!iterator.is_valid()) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(sequence.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = nb::steal(PyIter_Next(iterator.ptr()));
        if (!out[i].is_valid()) {
            if (PyErr_Occurred())
                throw nb::python_error();
            raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n, i);
        }
    }
    nb::object extra = nb::steal(PyIter_Next(iterator.ptr()));
    if (extra.is_valid())
        raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred())
        throw nb::python_error();
}

// The check of the validation module, for its message on a wrong type.
[[noreturn]] void refuse_argument(nb::handle value, const char *name, nb::handle expected) {
    global("validation").attr("check_argument_type")(value, name, expected);
    raise(PyExc_SystemError, "argument check of '%s' passed a value it should refuse", name);
}

// An optional argument of a C-level entry: nullptr stands for None.
nb::handle or_none(PyObject *value) {
    return value ? nb::handle(value) : nb::none();
}

nb::object builtin_type(PyTypeObject *type) {
    return nb::borrow(reinterpret_cast<PyObject *>(type));
}

// Whether `obj.<name>` is `own.method` itself: not replaced in a subclass nor
// shadowed in the instance's dictionary.
bool resolves_to(nb::handle obj, const OwnMethod &own) {
    if (_PyType_Lookup(Py_TYPE(obj.ptr()), own.name) != own.method)
        return false;
    PyObject **dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict)
        return true;
    int shadowed = PyDict_Contains(*dict, own.name);
    if (shadowed < 0)
        throw nb::python_error();
    return !shadowed;
}

// ---------------------------------------------------------------------------
// Environment switches. Read afresh at every call: a layer pushed or a
// variable changed takes effect at the next look-up.

nb::object switch_value(const char *primary, const char *fallback) {
    nb::object get_env = global("environ").attr("get_env");
    nb::object value = get_env(primary);
    if (!truth(value))
        value = get_env(fallback);
    return value;
}

bool get_debug_status() {
    nb::object value = switch_value("KORVO_DEBUG", "DEBUG");
    if (!truth(value))
        return false;
    return !equals_any(value.attr("lower")(), {"", "false", "off", "0"});
}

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
    return isatty();
}

// ---------------------------------------------------------------------------
// FilterCondition: the level test of the formatter's format rules.

void filter_condition_init(nb::handle self, nb::dict rules) {
    nb::handle(host_filter).attr("__init__")(self);
    self.attr("rules") = rules;
}

bool filter_condition_filter(nb::handle self, nb::handle record) {
    nb::object rules = attr<"rules">(self);
    PyObject *key = interned<"level">();
    int has_level = PySequence_Contains(rules.ptr(), key);
    if (has_level < 0)
        throw nb::python_error();
    if (!has_level)
        return true;
    nb::object level = checked(PyObject_GetItem(rules.ptr(), key));
    if (equals(level, attr<"levelname">(record)))
        return true;
    return equals(level, attr<"levelno">(record));
}

nb::object get_level_string(nb::handle level) {
    if (PyLong_Check(level.ptr()))
        return global("logging").attr("getLevelName")(level);
    if (PyUnicode_Check(level.ptr()))
        return nb::borrow(level);
    refuse_argument(level, "level", nb::make_tuple(builtin_type(&PyLong_Type), builtin_type(&PyUnicode_Type)));
}

// ---------------------------------------------------------------------------
// ColorizingFormatter.

nb::object colored_by(nb::handle self, nb::object text, const char *first, const char *second) {
    nb::object colors = attr<"_colors">(self);
    for (const char *key : {first, second}) {
        nb::object color = get_or_none(colors, nb::str(key));
        if (truth(color))
            return global<"put_color">()(text, color);
    }
    return text;
}

// Two blanks in front of every line, so that exception and stack texts stand
// out below the record's own line.
nb::object indented(nb::handle text) {
    nb::object stripped = text.attr("rstrip")();
    nb::object lines = stripped.attr("replace")("\n", "\n  ");
    return nb::str("  ") + lines;
}

void formatter_init(nb::handle self, nb::handle fmt, nb::handle datefmt) {
    nb::handle(host_formatter).attr("__init__")(self, fmt, datefmt);
    self.attr("_format_rules") = nb::list();
    self.attr("_default_fmt") = nb::object(self.attr("_fmt"));
    self.attr("_colors") = nb::dict();
}

void formatter_add_format_rule(nb::handle self, nb::handle rule, nb::handle fmt) {
    nb::list entry;
    entry.append(rule);
    entry.append(fmt);
    self.attr("_format_rules").attr("insert")(0, entry);
}

nb::object formatter_set_colorized_format(nb::handle self, nb::handle fmt, nb::handle) {
    set_attr<"_fmt">(self, fmt);
    set_attr<"_fmt">(attr<"_style">(self), fmt);
    return nb::borrow(fmt);
}

nb::object formatter_colorize_text(nb::handle self, nb::handle record, nb::handle text) {
    nb::object key = checked(PyObject_CallMethodNoArgs(attr<"levelname">(record).ptr(), interned<"lower">()));
    nb::object colors = attr<"_colors">(self);
    nb::object color = get_or_none(colors, key);
    if (!truth(color))
        color = get_or_none(colors, interned<"default">());
    if (truth(color))
        return global<"put_color">()(text, color);
    return nb::borrow(text);
}

nb::object formatter_format(nb::handle self, nb::handle record) {
    nb::object chosen = nb::none();
    nb::object rules = attr<"_format_rules">(self);
    for (nb::handle entry : rules) {
        nb::object rule[2];
        unpack(entry, rule, 2);
        bool accepted = resolves_to(rule[0], filter_method) ? filter_condition_filter(rule[0], record)
                                                            : truth(rule[0].attr("filter")(record));
        if (accepted) {
            if (truth(rule[1]))
                chosen = rule[1];
            break;
        }
    }
    if (chosen.is_none())
        chosen = attr<"_default_fmt">(self);
    if (resolves_to(self, set_format_method))
        formatter_set_colorized_format(self, chosen, record);
    else
        self.attr("_setColorizedFormat")(chosen, record);

    // The host formatter caches the exception text in the record; the cached
    // text would carry this formatter's colours into the output of any other
    // handler of the record, so the record keeps what it had.
    nb::object exc_text = nb::getattr(record, interned<"exc_text">(), nb::handle());
    nb::object text;
    try {
        text = attr<"format">(host_formatter)(self, record);
    } catch (nb::python_error &) {
        if (exc_text.is_valid())
            set_attr<"exc_text">(record, exc_text);
        throw;
    }
    if (exc_text.is_valid())
        set_attr<"exc_text">(record, exc_text);
    if (resolves_to(self, colorize_text_method))
        return formatter_colorize_text(self, record, text);
    return self.attr("_colorizeText")(record, text);
}

nb::object formatter_format_stack(nb::handle self, nb::handle stack_info) {
    return colored_by(self, indented(stack_info), "stack", "debug");
}

nb::object formatter_format_exception(nb::handle self, nb::handle exc_info) {
    nb::object parts[3];
    unpack(exc_info, parts, 3);
    nb::object lines = global("traceback").attr("format_exception")(parts[0], parts[1], parts[2]);
    nb::object text = nb::str("").attr("join")(lines);
    return colored_by(self, indented(text), "exception", "error");
}

void formatter_set_color(nb::handle self, nb::handle keyword, nb::handle color_name) {
    nb::object key;
    if (PyUnicode_Check(keyword.ptr()))
        key = keyword.attr("lower")();
    else if (PyBytes_Check(keyword.ptr()))
        key = keyword.attr("lower")().attr("decode")("utf-8");
    else
        refuse_argument(keyword, "keyword",
                        nb::make_tuple(builtin_type(&PyUnicode_Type), builtin_type(&PyBytes_Type)));
    key = key.attr("replace")("color_", "");

    nb::object colors = self.attr("_colors");
    if (color_name.is_none()) {
        colors.attr("pop")(key, nb::none());
        return;
    }
    if (!PyUnicode_Check(color_name.ptr()))
        refuse_argument(color_name, "color_name", builtin_type(&PyUnicode_Type));
    colors[key] = color_name.attr("lower")();
}

void formatter_set_colors(nb::handle self, nb::dict kwargs) {
    for (auto [name, value] : kwargs)
        self.attr("setColor")(name, value);
}

void formatter_set_level_format(nb::handle self, nb::handle level, nb::handle fmt) {
    if (!PyLong_Check(level.ptr()) && !PyUnicode_Check(level.ptr()))
        refuse_argument(level, "level", nb::make_tuple(builtin_type(&PyLong_Type), builtin_type(&PyUnicode_Type)));
    nb::dict rules;
    rules["level"] = level;
    nb::object condition = checked(PyObject_Call(global("FilterCondition").ptr(), nb::tuple().ptr(), rules.ptr()));
    self.attr("addFormatRule")(condition, fmt);
}

void formatter_set_level_color(nb::handle self, nb::handle level, nb::handle color_name) {
    self.attr("setColor")(global("getLevelString")(level), color_name);
}

// ---------------------------------------------------------------------------
// CustomLogger: the logger class installed in the host's registry.

nb::object logger_make_record(nb::handle, nb::handle name, nb::handle level, nb::handle fn, nb::handle lno,
                              nb::handle msg, nb::handle args, nb::handle exc_info, nb::handle func,
                              nb::handle extra, nb::handle sinfo) {
    // The record class itself, not the replaceable record factory; and every
    // key of `extra` is taken, those the host would refuse included, so that
    // the debug printer can report its caller's file, function and line.
    nb::object record = global("logging").attr("LogRecord")(name, level, fn, lno, msg, args, exc_info, func, sinfo);
    if (!extra.is_none()) {
        nb::object attributes = record.attr("__dict__");
        for (nb::handle key : extra) {
            nb::object value = extra[key];
            attributes[key] = value;
        }
    }
    return record;
}

// ---------------------------------------------------------------------------
// Colourising handlers and loggers.

const char *const LEVELS[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

nb::object colorize_handler(nb::handle handler, nb::handle mode) {
    bool enable;
    if (equals(mode, "auto")) {
        if (is_instance(handler.attr("formatter"), global("ColorizingFormatter")))
            return nb::borrow(handler);
        enable = truth(global("get_color_status")());
    } else {
        nb::object lower = nb::str(mode).attr("lower")();
        enable = equals_any(lower, {"1", "on", "true", "always", "force"});
    }
    nb::object formatter = global("ColorizingFormatter")(global("DEFAULT_FORMAT"), global("DEFAULT_DATE_FORMAT"));
    nb::object logging = global("logging");
    for (const char *level : LEVELS) {
        std::string name = std::string("DEFAULT_") + level + "_FORMAT";
        formatter.attr("setLevelFormat")(nb::object(logging.attr(level)), global(name.c_str()));
    }
    if (enable)
        for (const char *level : LEVELS) {
            std::string name = std::string("DEFAULT_") + level + "_COLOR";
            formatter.attr("setLevelColor")(nb::object(logging.attr(level)), global(name.c_str()));
        }
    handler.attr("setFormatter")(formatter);
    return nb::borrow(handler);
}

bool check_logger_colorized(nb::handle logger) {
    nb::object current = nb::borrow(logger);
    nb::object formatter_class = global("ColorizingFormatter");
    while (truth(current)) {
        for (nb::handle handler : current.attr("handlers"))
            if (is_instance(handler.attr("formatter"), formatter_class))
                return true;
        current = current.attr("parent");
    }
    return false;
}

nb::object colorize_logger(nb::handle logger, nb::handle mode) {
    nb::object resolved = PyUnicode_Check(logger.ptr()) ? global("getLogger")(logger) : nb::borrow(logger);
    nb::object colorize_one = global("colorizeHandler");
    for (nb::handle handler : resolved.attr("handlers"))
        colorize_one(handler, mode);
    return resolved;
}

nb::object colorize(nb::handle obj) {
    nb::object logging = global("logging");
    if (is_instance(obj, logging.attr("Logger")))
        return global("colorizeLogger")(obj);
    if (is_instance(obj, logging.attr("Handler")))
        return global("colorizeHandler")(obj);
    return nb::none();
}

nb::object configure_logger(nb::handle logger, nb::handle mode) {
    if (!truth(logger))
        return nb::borrow(logger);
    if (equals(mode, "auto")) {
        // Quiet wins over debug: the debug switch is not even read then.
        const char *level = truth(global("get_quiet_status")())   ? "ERROR"
                            : truth(global("get_debug_status")()) ? "DEBUG"
                                                                  : "INFO";
        nb::object number = global("logging").attr(level);
        logger.attr("setLevel")(number);
    } else {
        logger.attr("setLevel")(mode);
    }
    return nb::borrow(logger);
}

nb::object get_logger(nb::handle name) {
    nb::object logger_class = global("CustomLogger");
    nb::object manager = logger_class.attr("manager");
    manager.attr("setLoggerClass")(logger_class);
    return manager.attr("getLogger")(name);
}

nb::object get_color_logger(nb::handle name, nb::handle level_mode, nb::handle add_handler) {
    nb::object logger = global("getLogger")(name);
    bool auto_level = equals(level_mode, "auto");
    if (!auto_level)
        global("configureLogger")(logger, "mode"_a = level_mode);

    nb::object handler = nb::borrow(add_handler);
    if (equals(handler, "auto"))
        handler = truth(global("_checkLoggerColorized")(logger)) ? nb::none()
                                                                 : global("logging").attr("StreamHandler")();
    if (truth(handler)) {
        for (nb::handle attached : logger.attr("handlers"))
            if (attached.is(handler))
                handler = nb::none();
        if (truth(handler)) {
            logger.attr("addHandler")(handler);
            if (auto_level)
                global("configureLogger")(logger, "mode"_a = "auto");
        }
    }
    return global("colorizeLogger")(logger);
}

// ---------------------------------------------------------------------------
// Caller source locator: from a file and a line to the argument texts of the
// call that starts there. Each file is read and parsed once per process; the
// caches are module attributes, looked up by name at every use.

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

bool contains(nb::handle container, nb::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0)
        throw nb::python_error();
    return result != 0;
}

bool file_exists(nb::handle path) {
    return truth(global("os").attr("path").attr("exists")(path));
}

// The file's text as the interpreter reads source: its coding cookie, else
// UTF-8.
template <class Read>
nb::object read_source(nb::handle path, Read &&read) {
    // Kept for the life of the process, as the module itself is.
    static PyObject *open_source = nb::object(nb::module_::import_("tokenize").attr("open")).release().ptr();
    nb::object file = nb::handle(open_source)(path);
    nb::object result;
    try {
        result = read(file);
    } catch (nb::python_error &) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return result;
}

// The whole source text that the frame's code block belongs to, as the
// interpreter's source lookup finds it (linecache, module loaders), for a
// path that is no file on disk (an interactive cell, code compiled from a
// string). The caches hold one entry per path, so a single block would leave
// every other line of the same source unknown, or answered by a call of that
// block; the whole text numbers its lines as the frames do.
nb::object frame_source(nb::handle frame) {
    nb::object found = global("inspect").attr("findsource")(frame);
    nb::object parts[2];
    unpack(found, parts, 2);
    // A copy: the list found is linecache's own.
    return checked(PySequence_List(parts[0].ptr()));
}

nb::object cached_line(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    return catching_exception(
        [&]() -> nb::object {
            nb::object cache = global("_cached_lines");
            if (!contains(cache, path)) {
                if (file_exists(path)) {
                    cache[path] = read_source(path, [](nb::handle file) { return file.attr("readlines")(); });
                } else if (!frame.is_none()) {
                    cache[path] = frame_source(frame);
                }
            }
            nb::object lines = cache[path];
            Py_ssize_t count = PyObject_Length(lines.ptr());
            if (count < 0)
                throw nb::python_error();
            if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count)
                return nb::borrow(fallback);
            return lines[nb::int_(lineno - 1)];
        },
        [&](nb::python_error &) { return nb::borrow(fallback); });
}

long long attribute_number(nb::handle node, const char *name) {
    long long value = PyLong_AsLongLong(node.attr(name).ptr());
    if (value == -1 && PyErr_Occurred())
        throw nb::python_error();
    return value;
}

// Every call node of the source, sorted by where it starts; of two calls that
// start at the same place, the enclosing one (met first by the walk) first.
nb::list sorted_calls(nb::handle tree) {
    struct Located {
        long long lineno, col_offset;
        nb::object node;
    };
    std::vector<Located> calls;
    nb::object ast = global("ast");
    nb::object call_class = ast.attr("Call");
    for (nb::handle node : ast.attr("walk")(tree))
        if (is_instance(node, call_class))
            calls.push_back({attribute_number(node, "lineno"), attribute_number(node, "col_offset"),
                             nb::borrow(node)});
    std::stable_sort(calls.begin(), calls.end(), [](const Located &a, const Located &b) {
        return a.lineno != b.lineno ? a.lineno < b.lineno : a.col_offset < b.col_offset;
    });
    nb::list result;
    for (Located &call : calls)
        result.append(call.node);
    return result;
}

nb::object cached_calls(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    nb::object cache = global("_cached_calls");
    if (!contains(cache, path)) {
        nb::object ast = global("ast");
        nb::object tree;
        if (file_exists(path)) {
            tree = ast.attr("parse")(read_source(path, [](nb::handle file) { return file.attr("read")(); }));
        } else if (!frame.is_none()) {
            tree = ast.attr("parse")(nb::str("").attr("join")(frame_source(frame)));
        } else {
            errno = ENOENT;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_FileNotFoundError, path.ptr());
            throw nb::python_error();
        }
        cache[path] = sorted_calls(tree);
    }

    nb::object calls = cache[path];
    nb::object previous;
    for (nb::handle call : calls) {
        long long start = attribute_number(call, "lineno");
        if (start == static_cast<long long>(lineno))
            return nb::borrow(call);
        if (start > static_cast<long long>(lineno))
            return previous.is_valid() ? previous : nb::borrow(fallback);
        previous = nb::borrow(call);
    }
    // Every call starts before the line: the nearest earlier one holds it.
    return previous.is_valid() ? previous : nb::borrow(fallback);
}

nb::object call_key(nb::handle call) {
    nb::object lineno = call.attr("lineno");
    nb::object col_offset = call.attr("col_offset");
    return nb::make_tuple(lineno, col_offset);
}

std::u32string to_u32(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()))
        korvo::host::raise_expected("str", text);
    Py_UCS4 *copy = PyUnicode_AsUCS4Copy(text.ptr());
    if (!copy)
        throw nb::python_error();
    std::u32string result(reinterpret_cast<char32_t *>(copy), PyUnicode_GET_LENGTH(text.ptr()));
    PyMem_Free(copy);
    return result;
}

nb::str from_u32(const std::u32string &text) {
    PyObject *result = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(),
                                                 static_cast<Py_ssize_t>(text.size()));
    if (!result)
        throw nb::python_error();
    return nb::steal<nb::str>(result);
}

nb::object next_of(nb::handle iterator) {
    nb::object item = nb::steal(PyIter_Next(iterator.ptr()));
    if (!item.is_valid()) {
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_StopIteration);
        throw nb::python_error();
    }
    return item;
}

nb::tuple parse_args(nb::handle buf, nb::handle feeder, unsigned int offset, unsigned int depth) {
    korvo::text::ScanResult result;
    try {
        result = korvo::text::scan_call_args(
            to_u32(buf), [&]() { return to_u32(next_of(feeder)); }, offset, depth);
    } catch (const korvo::text::UnexpectedDepth &e) {
        raise(PyExc_Exception, "%s", e.what());
    }
    nb::object found;
    if (depth >= 2) {
        found = from_u32(result.group);
    } else {
        nb::list args;
        for (const std::u32string &arg : result.args)
            args.append(from_u32(arg));
        found = args;
    }
    return nb::make_tuple(found, nb::int_(result.pos));
}

nb::tuple seek_str(nb::handle buf, unsigned int offset) {
    korvo::text::Literal literal = korvo::text::seek_literal(to_u32(buf), offset);
    return nb::make_tuple(from_u32(literal.text), nb::int_(literal.last));
}

// The generator that _get_feeder returns: the lines of a list from a given
// line (counted from 1) to the end. It works out where to start at its first
// request, and is finished after an error, as a generator is.
struct LineFeeder {
    PyObject_HEAD
    PyObject *lines;
    PyObject *lineno;
    Py_ssize_t next;
    Py_ssize_t end;
    bool started;
    bool finished;
};

PyTypeObject *line_feeder_type = nullptr;

int line_feeder_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *feeder = reinterpret_cast<LineFeeder *>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(feeder->lines);
    Py_VISIT(feeder->lineno);
    return 0;
}

int line_feeder_clear(PyObject *self) {
    auto *feeder = reinterpret_cast<LineFeeder *>(self);
    Py_CLEAR(feeder->lines);
    Py_CLEAR(feeder->lineno);
    return 0;
}

void line_feeder_dealloc(PyObject *self) {
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    line_feeder_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *line_feeder_next(PyObject *self) {
    auto *feeder = reinterpret_cast<LineFeeder *>(self);
    if (feeder->finished)
        return nullptr;
    if (!feeder->started) {
        feeder->started = true;
        PyObject *one = PyLong_FromLong(1);
        PyObject *start = one ? PyNumber_Subtract(feeder->lineno, one) : nullptr;
        Py_XDECREF(one);
        PyObject *index = start ? PyNumber_Index(start) : nullptr;
        Py_XDECREF(start);
        feeder->next = index ? PyLong_AsSsize_t(index) : -1;
        Py_XDECREF(index);
        feeder->end = PyErr_Occurred() ? -1 : PyObject_Length(feeder->lines);
        if (PyErr_Occurred()) {
            feeder->finished = true;
            return nullptr;
        }
    }
    if (feeder->next >= feeder->end) {
        feeder->finished = true;
        return nullptr;
    }
    PyObject *index = PyLong_FromSsize_t(feeder->next++);
    PyObject *line = index ? PyObject_GetItem(feeder->lines, index) : nullptr;
    Py_XDECREF(index);
    if (!line)
        feeder->finished = true;
    return line;
}

PyType_Slot line_feeder_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void *>(&line_feeder_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(&line_feeder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void *>(&line_feeder_dealloc)},
    {Py_tp_iter, reinterpret_cast<void *>(&PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(&line_feeder_next)},
    {0, nullptr},
};

PyType_Spec line_feeder_spec = {
    "korvo.common.logging.line_feeder", sizeof(LineFeeder), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, line_feeder_slots,
};

nb::object get_feeder(nb::handle lines, nb::handle lineno) {
    auto *feeder = PyObject_GC_New(LineFeeder, line_feeder_type);
    if (!feeder)
        throw nb::python_error();
    feeder->lines = nb::borrow(lines).release().ptr();
    feeder->lineno = nb::borrow(lineno).release().ptr();
    feeder->next = feeder->end = 0;
    feeder->started = feeder->finished = false;
    PyObject_GC_Track(feeder);
    return nb::steal(reinterpret_cast<PyObject *>(feeder));
}

// The scan text of a call: its first line from the call's column on. The
// column counts bytes of the line's UTF-8 form.
nb::object from_column(nb::handle line, nb::handle col_offset) {
    if (!PyUnicode_Check(line.ptr()))
        korvo::host::raise_expected("str", line);
    Py_ssize_t size;
    const char *utf8 = PyUnicode_AsUTF8AndSize(line.ptr(), &size);
    if (!utf8)
        throw nb::python_error();
    Py_ssize_t column = PyNumber_AsSsize_t(col_offset.ptr(), PyExc_OverflowError);
    if (column == -1 && PyErr_Occurred())
        throw nb::python_error();
    column = std::clamp<Py_ssize_t>(column, 0, size);
    PyObject *text = PyUnicode_DecodeUTF8(utf8 + column, size - column, "strict");
    if (!text)
        throw nb::python_error();
    return nb::steal(text);
}

nb::object seek_args(nb::handle path, unsigned int lineno, nb::handle fallback, nb::handle frame) {
    return catching_exception(
        [&]() -> nb::object {
            nb::object call = cached_calls(path, lineno, fallback, frame);
            cached_line(path, lineno, fallback, frame);
            nb::object lines = global("_cached_lines")[path];
            // A line outside the text held for the path (changed since it
            // was read, or not the text the frame runs) has no call there:
            // the nearest earlier call of that text is another line's.
            Py_ssize_t count = PyObject_Length(lines.ptr());
            if (count < 0)
                throw nb::python_error();
            if (lineno < 1 || static_cast<Py_ssize_t>(lineno) > count)
                call = nb::borrow(fallback);
            nb::object feeder = get_feeder(lines, call.attr("lineno"));
            nb::object scan = from_column(next_of(feeder), call.attr("col_offset"));
            return parse_args(scan, feeder, 0, 0)[0];
        },
        [&](nb::python_error &error) {
            korvo::host::log_exception(global("logger"), error);
            return nb::borrow(fallback);
        });
}

// ---------------------------------------------------------------------------
// Debug printer.

nb::object value_text(nb::handle val) {
    if (PyLong_Check(val.ptr()) || PyFloat_Check(val.ptr()))
        return nb::str("{}({})").attr("format")(nb::object(val.type().attr("__name__")), val);
    if (PyUnicode_Check(val.ptr()))
        return nb::borrow(val);
    return nb::repr(val);
}

unsigned int line_number(nb::handle value) {
    unsigned long number = PyLong_AsUnsignedLong(value.ptr());
    if (number == static_cast<unsigned long>(-1) && PyErr_Occurred())
        throw nb::python_error();
    if (number > UINT_MAX)
        raise(PyExc_OverflowError, "line number %lu out of range", number);
    return static_cast<unsigned int>(number);
}

nb::str stack_text(nb::handle frame, nb::handle limit) {
    nb::str text("");
    nb::object entries = global("traceback").attr("extract_stack")(frame, limit);
    nb::str line_format("\n  file:{}, line:{}, func:{}, code:{}");
    for (nb::handle entry : entries) {
        nb::object parts[4];
        unpack(entry, parts, 4);
        nb::object code = cached_line(parts[0], line_number(parts[1]), parts[3], nb::none()).attr("strip")();
        text = nb::steal<nb::str>((text + line_format.attr("format")(parts[0], parts[1], parts[2], code)).release());
    }
    return text;
}

// A native method has no frame of its own: frame 0 is the caller's.
void logger_debug_print(nb::handle self, nb::handle val, nb::handle limit, nb::handle offset) {
    nb::object debug_level = global("logging").attr("DEBUG");
    if (!truth(self.attr("isEnabledFor")(debug_level)))
        return;
    nb::object frame = global("sys").attr("_getframe")(offset);
    nb::object stack = nb::str("");
    nb::object positive = checked(PyObject_RichCompare(limit.ptr(), nb::int_(0).ptr(), Py_GT));
    if (truth(positive))
        stack = stack_text(frame, limit);

    nb::object code = frame.attr("f_code");
    nb::object path = code.attr("co_filename");
    nb::object lineno = frame.attr("f_lineno");
    nb::object function = code.attr("co_name");
    nb::object args = seek_args(path, line_number(lineno), nb::none(), frame);
    nb::object arg_text = nb::str("");
    if (PyList_Check(args.ptr()) && PyList_GET_SIZE(args.ptr()) > 0)
        arg_text = nb::borrow(PyList_GET_ITEM(args.ptr(), 0));

    nb::object head;
    if (truth(arg_text)) {
        nb::object shown = value_text(val);
        bool several_lines = contains(shown, nb::str("\n"));
        head = arg_text + nb::str(several_lines ? " => (see following lines)\n" : " => ") + shown;
    } else {
        head = nb::str(val);
    }
    nb::dict extra;
    extra["filename"] = path;
    extra["funcName"] = function;
    extra["lineno"] = lineno;
    self.attr("debug")(head + stack, "extra"_a = extra);
}

nb::object module_debug_print(nb::handle val, nb::handle limit, nb::handle offset) {
    return global("getColorLogger")("__main__").attr("debug_print")(val, limit, offset);
}

// ---------------------------------------------------------------------------
// LoggingConfig: an environment layer that switches debug and quiet mode and
// keeps chosen loggers' levels in step with the switches.

constexpr long config_checksum = 0x49e71f6;
constexpr const char *config_fields = "affect_system, back_log, env_layer, level, loggers";
constexpr const char *reconfigure_context = "korvo.common.logging.LoggingConfig._reconfigureLogger";

struct LoggingConfig : korvo::env::StackHolder {
    nb::object loggers = nb::none();

    int traverse(visitproc visit, void *arg) override {
        Py_VISIT(loggers.ptr());
        return StackHolder::traverse(visit, arg);
    }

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
    korvo::host::run_reporting(reconfigure_context, [&] {
        if (PySet_Check(loggers.ptr()) && PySet_GET_SIZE(loggers.ptr()) > 0) {
            nb::object configure = global("configureLogger");
            for (nb::handle logger : loggers)
                configure(logger);
            return;
        }
        nb::object package = nb::module_::import_("korvo");
        catching_exception(
            [&] {
                nb::object package_logger = package.attr("logger");
                return global("configureLogger")(package_logger);
            },
            [&](nb::python_error &error) {
                nb::object package_logger = package.attr("logger");
                korvo::host::log_exception(package_logger, error);
                return nb::none();
            });
    });
}

// `self` of the methods that take it unchecked (__init__ and __setstate__
// must, or nanobind would treat them as constructors of a fresh instance).
LoggingConfig &config(nb::handle self, const char *method) {
    if (!nb::isinstance<LoggingConfig>(self))
        raise(PyExc_TypeError, "descriptor '%s' for 'LoggingConfig' objects doesn't apply to a '%.100s' object",
              method, Py_TYPE(self.ptr())->tp_name);
    if (!nb::inst_ready(self))
        raise(PyExc_TypeError, "%.100s object is not initialized", Py_TYPE(self.ptr())->tp_name);
    return *nb::inst_ptr<LoggingConfig>(self);
}

void set_loggers(LoggingConfig &layer, nb::handle loggers) {
    if (!truth(loggers))
        return;
    nb::object items = nb::borrow(loggers);
    if (!PyList_Check(loggers.ptr()) && !PyTuple_Check(loggers.ptr()))
        items = nb::make_tuple(loggers);
    nb::set recorded;
    for (nb::handle item : items) {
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

void apply_config_state(nb::handle self, nb::handle state) {
    nb::tuple fields = korvo::host::state_tuple(state);
    LoggingConfig &layer = config(self, "__setstate__");
    if (fields.size() < 5)
        raise(PyExc_IndexError, "tuple index out of range");
    nb::object loggers = fields[4];
    if (!loggers.is_none() && !PySet_CheckExact(loggers.ptr()))
        korvo::host::raise_expected("set", loggers);
    layer.restore_fields(fields);
    layer.loggers = loggers;
    korvo::host::restore_instance_dict(self, fields, 5);
}

nb::object unpickle_config(nb::handle cls, nb::handle checksum, nb::handle state) {
    korvo::host::check_checksum(checksum, config_checksum, config_fields);
    nb::object layer = nb::type<LoggingConfig>().attr("__new__")(cls);
    if (!state.is_none())
        apply_config_state(layer, state);
    return layer;
}

nb::object using_config(nb::handle loggers, nb::handle debug, nb::handle quiet) {
    nb::object layer = global("environ").attr("push")(global("LoggingConfig"));
    layer.attr("set_loggers")(loggers);
    if (!debug.is_none())
        layer.attr("set_debug")(debug);
    if (!quiet.is_none())
        layer.attr("set_quiet")(quiet);
    return layer;
}

PyObject *using_config_entry(PyObject *loggers, PyObject *debug, PyObject *quiet) {
    return korvo::host::entry_result([&] { return using_config(loggers, or_none(debug), or_none(quiet)); });
}

using ConfigClass = nb::class_<LoggingConfig, korvo::env::StackHolder, LoggingConfigOverrides>;

ConfigClass make_logging_config(nb::module_ &m) {
    nb::module_::import_("korvo.common.environ");
    ConfigClass cls(m, "LoggingConfig",
                    nb::type_slots(korvo::env::holder_slots<LoggingConfig, LoggingConfigOverrides>));
    korvo::env::finish_holder_class(cls);
    cls.def("__reduce__",
            [](nb::handle self) {
                LoggingConfig &layer = config(self, "__reduce__");
                nb::list fields;
                for (nb::handle field : layer.fields_state())
                    fields.append(field);
                fields.append(layer.loggers);
                bool had_dict = false;
                nb::tuple state = korvo::host::with_instance_dict(self, nb::tuple(fields), had_dict);
                bool via_setstate = had_dict || !layer.back_log.is_none() || !layer.env_layer.is_none() ||
                                    !layer.loggers.is_none();
                nb::object unpickle = global("_unpickle_LoggingConfig");
                return korvo::host::reduce(self, unpickle, config_checksum, state, via_setstate);
            })
        .def("__setstate__", [](nb::handle self, nb::handle state) { apply_config_state(self, state); },
             nb::arg("state").none());
    return cls;
}

void add_logging_config_methods(ConfigClass &cls) {
    cls.def(
           "__init__",
           [](nb::handle self, nb::handle loggers) {
               config(self, "__init__").initialize(true);
               self.attr("set_loggers")(loggers);
           },
           nb::arg("loggers").none() = nb::none(), nb::sig("def __init__(self, loggers: object = None) -> None"))
        .def(
            "set_loggers", [](LoggingConfig &self, nb::handle loggers) { set_loggers(self, loggers); },
            nb::arg("loggers").none())
        .def(
            "set_debug", [](nb::handle self, nb::handle enable) { set_switch(self, "set_debug", "KORVO_DEBUG", enable); },
            nb::arg("enable").none() = true, nb::sig("def set_debug(self, enable: object = True) -> None"))
        .def("unset_debug", [](LoggingConfig &self) { self.unset(nb::str("KORVO_DEBUG")); })
        .def(
            "set_quiet", [](nb::handle self, nb::handle enable) { set_switch(self, "set_quiet", "KORVO_QUIET", enable); },
            nb::arg("enable").none() = true, nb::sig("def set_quiet(self, enable: object = True) -> None"))
        .def("unset_quiet", [](LoggingConfig &self) { self.unset(nb::str("KORVO_QUIET")); })
        .def("__enter__",
             [](nb::handle self) {
                 config(self, "__enter__").enter();
                 return nb::borrow(self);
             })
        .def(
            "__exit__",
            [](LoggingConfig &self, nb::handle, nb::handle, nb::handle) {
                self.exit();
                self.reconfigure_loggers();
            },
            nb::arg("exc_type").none(), nb::arg("exc_val").none(), nb::arg("exc_tb").none(),
            nb::sig("def __exit__(self, exc_type: object, exc_val: object, exc_tb: object) -> None"));
}

// ---------------------------------------------------------------------------
// C-level entries: host errors come back as nullptr with the error set.

PyObject *get_cached_line_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return korvo::host::entry_result([&] { return cached_line(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *get_cached_calls_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return korvo::host::entry_result([&] { return cached_calls(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *get_call_key_entry(PyObject *call) {
    return korvo::host::entry_result([&] { return call_key(call); });
}

PyObject *seek_args_entry(PyObject *path, unsigned int lineno, PyObject *fallback, PyObject *frame) {
    return korvo::host::entry_result([&] { return seek_args(path, lineno, or_none(fallback), or_none(frame)); });
}

PyObject *parse_args_entry(PyObject *buf, PyObject *feeder, unsigned int offset, unsigned int depth) {
    return korvo::host::entry_result([&] { return nb::object(parse_args(buf, feeder, offset, depth)); });
}

PyObject *seek_str_entry(PyObject *buf, unsigned int offset) {
    return korvo::host::entry_result([&] { return nb::object(seek_str(buf, offset)); });
}

// ---------------------------------------------------------------------------
// Host-visible functions and methods. They bind their arguments as functions
// written in the host language do, with the host's messages for calls that do
// not fit; methods count `self` among their positional parameters, as the
// host's do.

enum class Default { none, auto_mode, zero };

struct Signature {
    const char *name;
    const char *qualname;
    const char *const *names;
    Py_ssize_t count;
    Py_ssize_t required;
    const Default *defaults;  // one per optional parameter
};

PyObject *auto_mode = nullptr;

PyObject *default_value(Default kind) {
    switch (kind) {
    case Default::auto_mode:
        return Py_NewRef(auto_mode);
    case Default::zero:
        return PyLong_FromLong(0);
    case Default::none:
        break;
    }
    return Py_NewRef(Py_None);
}

template <class R, class... A>
constexpr std::size_t arity(R (*)(A...)) {
    return sizeof...(A);
}

template <auto fn, std::size_t... I>
PyObject *apply(PyObject *const *args, std::index_sequence<I...>) {
    using Result = decltype(fn(nb::handle(args[I])...));
    if constexpr (std::is_void_v<Result>) {
        fn(nb::handle(args[I])...);
        return Py_NewRef(Py_None);
    } else if constexpr (std::is_same_v<Result, bool>) {
        return PyBool_FromLong(fn(nb::handle(args[I])...));
    } else {
        return nb::object(fn(nb::handle(args[I])...)).release().ptr();
    }
}

template <const Signature &sig, auto fn>
PyObject *host_call(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    constexpr std::size_t count = arity(fn);
    static_assert(count > 0);
    PyObject *bound[count];
    const korvo::host::Parameters params{sig.qualname, sig.names, sig.count, sig.required};
    if (!korvo::host::bind_arguments(params, args, nargsf, kwnames, bound))
        return nullptr;
    nb::object defaults[count];
    for (Py_ssize_t i = sig.required; i < sig.count; ++i)
        if (!bound[i]) {
            defaults[i] = nb::steal(default_value(sig.defaults[i - sig.required]));
            bound[i] = defaults[i].ptr();
        }
    return korvo::host::guarded([&] { return apply<fn>(bound, std::make_index_sequence<count>()); });
}

template <const Signature &sig, auto fn>
PyObject *host_call_without_arguments(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    const korvo::host::Parameters params{sig.qualname, sig.names, 0, 0};
    if (!korvo::host::bind_arguments(params, args, nargsf, kwnames, nullptr))
        return nullptr;
    return korvo::host::guarded([&] {
        if constexpr (std::is_same_v<decltype(fn()), bool>)
            return PyBool_FromLong(fn());
        else
            return fn().release().ptr();
    });
}

// `self` followed by keyword arguments only (`def f(self, **kwargs)`).
template <const Signature &sig, void (*fn)(nb::handle, nb::dict)>
PyObject *host_call_with_keywords(PyObject *, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    PyObject *self;
    PyObject *keywords;
    const korvo::host::Parameters params{sig.qualname, sig.names, 1, 1};
    if (!korvo::host::bind_arguments_and_keywords(params, args, nargsf, kwnames, &self, &keywords))
        return nullptr;
    nb::dict options = nb::steal<nb::dict>(keywords);
    return korvo::host::guarded([&] {
        fn(self, options);
        return Py_NewRef(Py_None);
    });
}

template <const Signature &sig, auto fn>
PyMethodDef function_def = {sig.name, korvo::host::fastcall(&host_call<sig, fn>), METH_FASTCALL | METH_KEYWORDS,
                            nullptr};

template <const Signature &sig, auto fn>
PyMethodDef no_argument_def = {sig.name, korvo::host::fastcall(&host_call_without_arguments<sig, fn>),
                               METH_FASTCALL | METH_KEYWORDS, nullptr};

template <const Signature &sig, auto fn>
PyMethodDef keyword_def = {sig.name, korvo::host::fastcall(&host_call_with_keywords<sig, fn>),
                           METH_FASTCALL | METH_KEYWORDS, nullptr};

// A native function stored in a class namespace binds as a method only
// through an instance-method wrapper.
nb::object method_object(nb::module_ &m, PyMethodDef *def) {
    nb::object module_name = m.attr("__name__");
    nb::object function = checked(PyCFunction_NewEx(def, nullptr, module_name.ptr()));
    nb::object method = checked(PyInstanceMethod_New(function.ptr()));
    return method;
}

// Keeps the method and its interned name for resolves_to; both live as long
// as the module.
nb::object own_method(OwnMethod &own, const char *name, nb::object method) {
    own.name = PyUnicode_InternFromString(name);
    if (!own.name)
        throw nb::python_error();
    own.method = nb::object(method).release().ptr();
    return method;
}

constexpr Default NONE_DEFAULT[] = {Default::none, Default::none, Default::none};
constexpr Default AUTO_DEFAULT[] = {Default::auto_mode, Default::auto_mode};
constexpr Default ZERO_DEFAULTS[] = {Default::none, Default::zero, Default::zero};

constexpr const char *SELF[] = {"self"};
constexpr const char *SELF_RECORD[] = {"self", "record"};
constexpr const char *FORMATTER_INIT[] = {"self", "fmt", "datefmt"};
constexpr const char *ADD_FORMAT_RULE[] = {"self", "rule", "fmt"};
constexpr const char *SET_COLORIZED_FORMAT[] = {"self", "fmt", "record"};
constexpr const char *COLORIZE_TEXT[] = {"self", "record", "text"};
constexpr const char *FORMAT_STACK[] = {"self", "stack_info"};
constexpr const char *FORMAT_EXCEPTION[] = {"self", "exc_info"};
constexpr const char *SET_COLOR[] = {"self", "keyword", "color_name"};
constexpr const char *SET_LEVEL_FORMAT[] = {"self", "level", "fmt"};
constexpr const char *SET_LEVEL_COLOR[] = {"self", "level", "color_name"};
constexpr const char *METHOD_DEBUG_PRINT[] = {"self", "val", "limit", "offset"};
constexpr const char *MAKE_RECORD[] = {"self", "name", "level", "fn", "lno", "msg", "args",
                                       "exc_info", "func", "extra", "sinfo"};
constexpr const char *LEVEL[] = {"level"};
constexpr const char *DEBUG_PRINT[] = {"val", "limit", "offset"};
constexpr const char *HANDLER_MODE[] = {"handler", "mode"};
constexpr const char *LOGGER[] = {"logger"};
constexpr const char *LOGGER_MODE[] = {"logger", "mode"};
constexpr const char *OBJ[] = {"obj"};
constexpr const char *LINES_LINENO[] = {"lines", "lineno"};
constexpr const char *NAME[] = {"name"};
constexpr const char *COLOR_LOGGER[] = {"name", "level_mode", "add_handler"};
constexpr const char *USING_CONFIG_NAMES[] = {"loggers", "debug", "quiet"};
constexpr const char *UNPICKLE_NAMES[] = {"cls", "checksum", "state"};

constexpr Signature FILTER_CONDITION_INIT{"__init__", "FilterCondition.__init__", SELF, 1, 1, nullptr};
constexpr Signature FILTER_CONDITION_FILTER{"filter", "FilterCondition.filter", SELF_RECORD, 2, 2, nullptr};

constexpr Signature FORMATTER_INIT_SIG{"__init__", "ColorizingFormatter.__init__", FORMATTER_INIT, 3, 1,
                                       NONE_DEFAULT};
constexpr Signature ADD_FORMAT_RULE_SIG{"addFormatRule", "ColorizingFormatter.addFormatRule", ADD_FORMAT_RULE, 3,
                                        2, NONE_DEFAULT};
constexpr Signature SET_COLORIZED_FORMAT_SIG{"_setColorizedFormat", "ColorizingFormatter._setColorizedFormat",
                                             SET_COLORIZED_FORMAT, 3, 3, nullptr};
constexpr Signature COLORIZE_TEXT_SIG{"_colorizeText", "ColorizingFormatter._colorizeText", COLORIZE_TEXT, 3, 3,
                                      nullptr};
constexpr Signature FORMAT_SIG{"format", "ColorizingFormatter.format", SELF_RECORD, 2, 2, nullptr};
constexpr Signature FORMAT_STACK_SIG{"formatStack", "ColorizingFormatter.formatStack", FORMAT_STACK, 2, 2,
                                     nullptr};
constexpr Signature FORMAT_EXCEPTION_SIG{"formatException", "ColorizingFormatter.formatException",
                                         FORMAT_EXCEPTION, 2, 2, nullptr};
constexpr Signature SET_COLOR_SIG{"setColor", "ColorizingFormatter.setColor", SET_COLOR, 3, 3, nullptr};
constexpr Signature SET_COLORS_SIG{"setColors", "ColorizingFormatter.setColors", SELF, 1, 1, nullptr};
constexpr Signature SET_LEVEL_FORMAT_SIG{"setLevelFormat", "ColorizingFormatter.setLevelFormat", SET_LEVEL_FORMAT,
                                         3, 3, nullptr};
constexpr Signature SET_LEVEL_COLOR_SIG{"setLevelColor", "ColorizingFormatter.setLevelColor", SET_LEVEL_COLOR, 3,
                                        3, nullptr};

constexpr Signature LOGGER_DEBUG_PRINT{"debug_print", "CustomLogger.debug_print", METHOD_DEBUG_PRINT, 4, 1,
                                       ZERO_DEFAULTS};
constexpr Signature MAKE_RECORD_SIG{"makeRecord", "CustomLogger.makeRecord", MAKE_RECORD, 11, 8, NONE_DEFAULT};

constexpr Signature GET_DEBUG_STATUS{"get_debug_status", "get_debug_status", nullptr, 0, 0, nullptr};
constexpr Signature GET_COLOR_STATUS{"get_color_status", "get_color_status", nullptr, 0, 0, nullptr};
constexpr Signature GET_QUIET_STATUS{"get_quiet_status", "get_quiet_status", nullptr, 0, 0, nullptr};
constexpr Signature GET_LEVEL_STRING{"getLevelString", "getLevelString", LEVEL, 1, 1, nullptr};
constexpr Signature MODULE_DEBUG_PRINT{"debug_print", "debug_print", DEBUG_PRINT, 3, 0, ZERO_DEFAULTS};
constexpr Signature COLORIZE_HANDLER{"colorizeHandler", "colorizeHandler", HANDLER_MODE, 2, 1, AUTO_DEFAULT};
constexpr Signature CHECK_LOGGER_COLORIZED{"_checkLoggerColorized", "_checkLoggerColorized", LOGGER, 1, 1,
                                           nullptr};
constexpr Signature COLORIZE_LOGGER{"colorizeLogger", "colorizeLogger", LOGGER_MODE, 2, 1, AUTO_DEFAULT};
constexpr Signature COLORIZE{"colorize", "colorize", OBJ, 1, 1, nullptr};
constexpr Signature CONFIGURE_LOGGER{"configureLogger", "configureLogger", LOGGER_MODE, 2, 1, AUTO_DEFAULT};
constexpr Signature GET_FEEDER{"_get_feeder", "_get_feeder", LINES_LINENO, 2, 2, nullptr};
constexpr Signature GET_LOGGER{"getLogger", "getLogger", NAME, 1, 0, NONE_DEFAULT};
constexpr Signature GET_COLOR_LOGGER{"getColorLogger", "getColorLogger", COLOR_LOGGER, 3, 1, AUTO_DEFAULT};
constexpr Signature USING_CONFIG{"using_config", "using_config", USING_CONFIG_NAMES, 3, 1, NONE_DEFAULT};
constexpr Signature UNPICKLE_CONFIG{"_unpickle_LoggingConfig", "_unpickle_LoggingConfig", UNPICKLE_NAMES, 3, 3,
                                    nullptr};

// ---------------------------------------------------------------------------
// Class set-up.

void make_filter_condition(nb::module_ &m) {
    nb::dict ns;
    ns["__init__"] = method_object(m, &keyword_def<FILTER_CONDITION_INIT, &filter_condition_init>);
    ns["filter"] = own_method(filter_method, "filter",
                              method_object(m, &function_def<FILTER_CONDITION_FILTER, &filter_condition_filter>));
    korvo::host::make_class(m, "FilterCondition", nb::make_tuple(nb::handle(host_filter)), ns);
}

void make_colorizing_formatter(nb::module_ &m, nb::handle buildshim) {
    nb::dict ns;
    ns["__init__"] = method_object(m, &function_def<FORMATTER_INIT_SIG, &formatter_init>);
    ns["addFormatRule"] = method_object(m, &function_def<ADD_FORMAT_RULE_SIG, &formatter_add_format_rule>);
    ns["_setColorizedFormat"] =
        own_method(set_format_method, "_setColorizedFormat",
                   method_object(m, &function_def<SET_COLORIZED_FORMAT_SIG, &formatter_set_colorized_format>));
    ns["_colorizeText"] = own_method(colorize_text_method, "_colorizeText",
                                     method_object(m, &function_def<COLORIZE_TEXT_SIG, &formatter_colorize_text>));
    nb::dict declared;
    declared["text"] = builtin_type(&PyUnicode_Type);
    nb::object declare = checked(PyObject_Call(buildshim.attr("locals").ptr(), nb::tuple().ptr(), declared.ptr()));
    ns["format"] = declare(method_object(m, &function_def<FORMAT_SIG, &formatter_format>));
    ns["formatStack"] = method_object(m, &function_def<FORMAT_STACK_SIG, &formatter_format_stack>);
    ns["formatException"] = method_object(m, &function_def<FORMAT_EXCEPTION_SIG, &formatter_format_exception>);
    ns["setColor"] = method_object(m, &function_def<SET_COLOR_SIG, &formatter_set_color>);
    ns["setColors"] = method_object(m, &keyword_def<SET_COLORS_SIG, &formatter_set_colors>);
    ns["setLevelFormat"] = method_object(m, &function_def<SET_LEVEL_FORMAT_SIG, &formatter_set_level_format>);
    ns["setLevelColor"] = method_object(m, &function_def<SET_LEVEL_COLOR_SIG, &formatter_set_level_color>);
    korvo::host::make_class(m, "ColorizingFormatter", nb::make_tuple(nb::handle(host_formatter)), ns);
}

void make_custom_logger(nb::module_ &m, nb::handle host_logger) {
    nb::dict ns;
    ns["debug_print"] = method_object(m, &function_def<LOGGER_DEBUG_PRINT, &logger_debug_print>);
    ns["makeRecord"] = method_object(m, &function_def<MAKE_RECORD_SIG, &logger_make_record>);
    korvo::host::make_class(m, "CustomLogger", nb::make_tuple(host_logger), ns);
}

void bind_defaults(nb::module_ &m) {
    m.attr("DEFAULT_DATE_FORMAT") = "%Y/%m/%d %H:%M:%S";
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

void import_into(nb::module_ &m, const char *name, const char *as) {
    m.attr(as) = nb::module_::import_(name);
}

}  // namespace

KORVO_MODULE(logging, m) {
    module_object = m.ptr();
    namespace capi = korvo::capi::logging;
    using korvo::host::add_function;
    using korvo::host::publish;
    publish(m, capi::USING_CONFIG, &using_config_entry, capi::USING_CONFIG_SIGNATURE);
    publish(m, capi::GET_CACHED_LINE, &get_cached_line_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    publish(m, capi::GET_CACHED_CALLS, &get_cached_calls_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    publish(m, capi::GET_CALL_KEY, &get_call_key_entry, capi::GET_CALL_KEY_SIGNATURE);
    publish(m, capi::SEEK_ARGS, &seek_args_entry, capi::SOURCE_LOOKUP_SIGNATURE);
    publish(m, capi::PARSE_ARGS, &parse_args_entry, capi::PARSE_ARGS_SIGNATURE);
    publish(m, capi::SEEK_STR, &seek_str_entry, capi::SEEK_STR_SIGNATURE);
    line_feeder_type = reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&line_feeder_spec));
    if (!line_feeder_type)
        throw nb::python_error();
    auto_mode = PyUnicode_InternFromString("auto");
    if (!auto_mode)
        throw nb::python_error();
    ConfigClass config_class = make_logging_config(m);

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
    add_logging_config_methods(config_class);

    add_function(m, &no_argument_def<GET_DEBUG_STATUS, &get_debug_status>);
    add_function(m, &no_argument_def<GET_COLOR_STATUS, &get_color_status>);
    add_function(m, &no_argument_def<GET_QUIET_STATUS, &get_quiet_status>);

    host_filter = nb::object(logshim.attr("Filter")).release().ptr();
    host_formatter = nb::object(logshim.attr("Formatter")).release().ptr();
    make_filter_condition(m);
    add_function(m, &function_def<GET_LEVEL_STRING, &get_level_string>);
    make_colorizing_formatter(m, buildshim);
    make_custom_logger(m, nb::object(logshim.attr("Logger")));
    add_function(m, &function_def<MODULE_DEBUG_PRINT, &module_debug_print>);
    bind_defaults(m);

    add_function(m, &function_def<COLORIZE_HANDLER, &colorize_handler>);
    add_function(m, &function_def<CHECK_LOGGER_COLORIZED, &check_logger_colorized>);
    add_function(m, &function_def<COLORIZE_LOGGER, &colorize_logger>);
    add_function(m, &function_def<COLORIZE, &colorize>);
    add_function(m, &function_def<CONFIGURE_LOGGER, &configure_logger>);
    m.attr("_cached_lines") = nb::dict();
    m.attr("_cached_calls") = nb::dict();
    add_function(m, &function_def<GET_FEEDER, &get_feeder>);
    add_function(m, &function_def<GET_LOGGER, &get_logger>);
    add_function(m, &function_def<GET_COLOR_LOGGER, &get_color_logger>);
    add_function(m, &function_def<USING_CONFIG, &using_config>);

    for (const char *name : {"NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler",
                             "FileHandler"})
        m.attr(name) = nb::object(logshim.attr(name));
    add_function(m, &function_def<UNPICKLE_CONFIG, &unpickle_config>);
}
