// ColorizingFormatter and FilterCondition, the level test of its format rules.
#include "logging/module.hpp"

#include "host/classes.hpp"
#include "host/functions.hpp"

namespace korvo::logging_module {

void filter_condition_init(nb::handle self, nb::dict rules) {
    nb::handle(refs.host_filter).attr("__init__")(self);
    self.attr("rules") = rules;
}

bool filter_condition_filter(nb::handle self, nb::handle record) {
    nb::object rules = attr<"rules">(self);
    PyObject *key = interned<"level">();
    // The result has three cases: 1 and 0 answer the question, and -1 means that the test itself
    // raised.
    int has_level = PySequence_Contains(rules.ptr(), key);
    if (has_level < 0)
        throw nb::python_error();
    // A condition without a level accepts every record.
    if (!has_level)
        return true;
    // The level may be given either way: "ERROR" matches by the record's levelname, 40 by its
    // levelno. The name is tried first.
    nb::object level = checked(PyObject_GetItem(rules.ptr(), key));
    if (host::equals(level, attr<"levelname">(record)))
        return true;
    return host::equals(level, attr<"levelno">(record));
}

nb::object get_level_string(nb::handle level) {
    if (PyLong_Check(level.ptr()))
        return global("logging").attr("getLevelName")(level);
    if (PyUnicode_Check(level.ptr()))
        return nb::borrow(level);
    // Stands where a return would be, so refuse_argument has to throw; the function has no value
    // to give for other types.
    refuse_argument(level, "level", nb::make_tuple(builtin_type(&PyLong_Type), builtin_type(&PyUnicode_Type)));
}

// ---------------------------------------------------------------------------
// ColorizingFormatter.

nb::object colored_by(nb::handle self, nb::object text, const char *first, const char *second) {
    // Tries the two keys in order and stops at the first with a colour. A stack text, for
    // instance, takes the colour of "stack", else that of "debug", else it stays plain.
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
    // Trailing blanks and newlines go first, or the replacement would leave an indented empty line
    // at the end: "a\nb\n" becomes "  a\n  b".
    nb::object stripped = text.attr("rstrip")();
    nb::object lines = stripped.attr("replace")("\n", "\n  ");
    return nb::str("  ") + lines;
}

void formatter_init(nb::handle self, nb::handle fmt, nb::handle datefmt) {
    nb::handle(refs.host_formatter).attr("__init__")(self, fmt, datefmt);
    self.attr("_format_rules") = nb::list();
    // Read after the host's __init__, which sets _fmt. The copy is needed because formatting
    // overwrites _fmt, and records that match no rule must still find the format given at the
    // start.
    self.attr("_default_fmt") = nb::object(self.attr("_fmt"));
    self.attr("_colors") = nb::dict();
}

void formatter_add_format_rule(nb::handle self, nb::handle rule, nb::handle fmt) {
    nb::list entry;
    entry.append(rule);
    entry.append(fmt);
    // The newest rule goes to the front, and the search stops at the first that accepts, so a
    // later rule overrides an earlier one for the same records.
    self.attr("_format_rules").attr("insert")(0, entry);
}

nb::object formatter_set_colorized_format(nb::handle self, nb::handle fmt, nb::handle) {
    set_attr<"_fmt">(self, fmt);
    // The host formatter builds the message through its style object, which keeps a format of its
    // own; setting _fmt on the formatter alone would not change the output.
    set_attr<"_fmt">(attr<"_style">(self), fmt);
    return nb::borrow(fmt);
}

// Looks the colour up under the level name in lower case, so "WARNING" is sought as "warning",
// then under "default". With neither the text comes back uncoloured.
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

// Sets the format on the formatter itself before the host does its work, so the format in use is
// state of the object and changes from record to record.
nb::object formatter_format(nb::handle self, nb::handle record) {
    nb::object chosen = nb::none();
    nb::object rules = attr<"_format_rules">(self);
    for (nb::handle entry : rules) {
        nb::object rule[2];
        unpack(entry, rule, 2);
        // A filter whose method is the native one is called directly; any other goes through its
        // host-level filter method, and its result is judged by truth.
        bool accepted = host::resolves_to(rule[0], filter_method) ? filter_condition_filter(rule[0], record)
                                                            : truth(rule[0].attr("filter")(record));
        // The first rule that accepts ends the search even when its format is empty or None; the
        // record then gets the default format instead of trying later rules.
        if (accepted) {
            if (truth(rule[1]))
                chosen = rule[1];
            break;
        }
    }
    if (chosen.is_none())
        chosen = attr<"_default_fmt">(self);
    // Takes the direct call unless the method has been overridden, in which case the override must
    // run.
    if (host::resolves_to(self, set_format_method))
        formatter_set_colorized_format(self, chosen, record);
    else
        self.attr("_setColorizedFormat")(chosen, record);

    // The host formatter caches the exception text in the record; the cached
    // text would carry this formatter's colours into the output of any other
    // handler of the record, so the record keeps what it had.
    nb::object exc_text = nb::getattr(record, interned<"exc_text">(), nb::handle());
    nb::object text;
    try {
        text = attr<"format">(refs.host_formatter)(self, record);
    } catch (nb::python_error &) {
        // The host may have cached the exception text before it failed, so the old value is put
        // back on this path too. An invalid exc_text means the record had no such attribute, and
        // there is nothing to restore.
        if (exc_text.is_valid())
            set_attr<"exc_text">(record, exc_text);
        throw;
    }
    if (exc_text.is_valid())
        set_attr<"exc_text">(record, exc_text);
    // The text already holds exception and stack parts, so the level's colour goes around the
    // whole, including parts coloured on their own.
    if (host::resolves_to(self, colorize_text_method))
        return formatter_colorize_text(self, record, text);
    return self.attr("_colorizeText")(record, text);
}

// The host's format method calls this for a record with stack information, and formatException for
// one with an exception; the overrides work through those calls.
nb::object formatter_format_stack(nb::handle self, nb::handle stack_info) {
    return colored_by(self, indented(stack_info), "stack", "debug");
}

nb::object formatter_format_exception(nb::handle self, nb::handle exc_info) {
    nb::object parts[3];
    // exc_info has to unpack into three parts: type, value and traceback.
    unpack(exc_info, parts, 3);
    nb::object lines = global("traceback").attr("format_exception")(parts[0], parts[1], parts[2]);
    // The pieces from format_exception carry their own newlines, so they are joined with nothing
    // between them.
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
    // Runs after the lowering, so that upper-case keywords match too: "COLOR_ERROR" becomes
    // "color_error" and then "error", the form in which colours are looked up.
    key = key.attr("replace")("color_", "");

    nb::object colors = self.attr("_colors");
    if (color_name.is_none()) {
        // None removes the colour; the default given to pop makes removing an absent one harmless.
        colors.attr("pop")(key, nb::none());
        return;
    }
    if (!PyUnicode_Check(color_name.ptr()))
        refuse_argument(color_name, "color_name", builtin_type(&PyUnicode_Type));
    colors[key] = color_name.attr("lower")();
}

void formatter_set_colors(nb::handle self, nb::dict kwargs) {
    // Goes through the host-level setColor, so an override sees every pair. If one pair is
    // refused, those before it stay set.
    for (auto [name, value] : kwargs)
        self.attr("setColor")(name, value);
}

// Wraps the level in a FilterCondition and adds it as a rule. Since new rules go first, setting
// "ERROR" to one format and then to another leaves both in the list, with the second in effect.
void formatter_set_level_format(nb::handle self, nb::handle level, nb::handle fmt) {
    if (!PyLong_Check(level.ptr()) && !PyUnicode_Check(level.ptr()))
        refuse_argument(level, "level", nb::make_tuple(builtin_type(&PyLong_Type), builtin_type(&PyUnicode_Type)));
    nb::dict rules;
    rules["level"] = level;
    // The dict is passed as keyword arguments, which is how FilterCondition takes its conditions.
    nb::object condition = checked(PyObject_Call(global("FilterCondition").ptr(), nb::tuple().ptr(), rules.ptr()));
    self.attr("addFormatRule")(condition, fmt);
}

void formatter_set_level_color(nb::handle self, nb::handle level, nb::handle color_name) {
    // A number is turned into a level name first, and setColor lowers it, so a level named "ERROR"
    // is stored under "error", the key that colouring by record looks up.
    self.attr("setColor")(global("getLevelString")(level), color_name);
}


// ------------------------------------------------------------ the bindings

namespace {

constexpr auto FILTER_CONDITION_INIT = host::signature(
    "FilterCondition.__init__", {"self", "**kwargs"},
    "A filter whose conditions are the keywords; the one read is `level`, a level name or number.");
constexpr auto FILTER_CONDITION_FILTER = host::signature(
    "FilterCondition.filter", {"self", "record"},
    "Whether the record's level name or number equals the `level` condition (true without one).");
constexpr auto GET_LEVEL_STRING = host::signature(
    "getLevelString", {"level"}, "The name of a level given by its number; a text is returned as it is.");
constexpr auto FORMATTER_INIT = host::signature(
    "ColorizingFormatter.__init__", {"self", {"fmt", "None"}, {"datefmt", "None"}},
    "A formatter that colours each record by its level when colouring is on.");
constexpr auto ADD_FORMAT_RULE = host::signature(
    "ColorizingFormatter.addFormatRule", {"self", "rule", {"fmt", "None"}},
    "Formats the records that pass `rule` (a filter) with `fmt`.");
constexpr auto SET_COLORIZED_FORMAT = host::signature(
    "ColorizingFormatter._setColorizedFormat", {"self", "fmt", "record"},
    "Sets the format in use for the record, coloured for its level.");
constexpr auto COLORIZE_TEXT = host::signature(
    "ColorizingFormatter._colorizeText", {"self", "record", "text"}, "The text coloured for the record's level.");
constexpr auto FORMAT = host::signature("ColorizingFormatter.format", {"self", "record"},
                                        "The record as text, by the first rule it passes, coloured for its level.");
constexpr auto FORMAT_STACK = host::signature("ColorizingFormatter.formatStack", {"self", "stack_info"},
                                              "The stack text, indented and coloured.");
constexpr auto FORMAT_EXCEPTION = host::signature("ColorizingFormatter.formatException", {"self", "exc_info"},
                                                  "The exception text, indented and coloured.");
constexpr auto SET_COLOR = host::signature("ColorizingFormatter.setColor", {"self", "keyword", "color_name"},
                                           "Sets the colour of a level given by name (or of 'exc' or 'stack').");
constexpr auto SET_COLORS = host::signature("ColorizingFormatter.setColors", {"self", "**kwargs"},
                                            "setColor for each keyword given.");
constexpr auto SET_LEVEL_FORMAT = host::signature("ColorizingFormatter.setLevelFormat", {"self", "level", "fmt"},
                                                  "Sets the format of the records of one level.");
constexpr auto SET_LEVEL_COLOR = host::signature("ColorizingFormatter.setLevelColor",
                                                 {"self", "level", "color_name"},
                                                 "Sets the colour of the records of one level.");

// A method whose own object is remembered, for the shortcut of host::resolves_to.
template <const auto &sig, auto body>
nb::object own_method(nb::module_ &m, host::OwnMethod &own) {
    nb::object method = host::method_function<sig, body>(m);
    // Both references are kept for good, the name by release and the method by inc_ref, so the
    // bare pointers in own stay valid after the local objects are gone.
    own.interned = checked(PyUnicode_InternFromString(own.name)).release().ptr();
    own.native = method.inc_ref().ptr();
    return method;
}

}  // namespace

void register_filter_condition(nb::module_ &m) {
    nb::dict ns;
    ns["__init__"] = host::method_function<FILTER_CONDITION_INIT, filter_condition_init>(m);
    // Made through own_method because formatter_format calls this filter directly when
    // host::resolves_to recognises it.
    ns["filter"] = own_method<FILTER_CONDITION_FILTER, filter_condition_filter>(m, filter_method);
    ns["__doc__"] = "A filter by level, for the format rules of ColorizingFormatter.";
    host::make_class(m, "FilterCondition", nb::make_tuple(refs.host_filter), ns);
}

void register_get_level_string(nb::module_ &m) { host::add_function<GET_LEVEL_STRING, get_level_string>(m); }

void register_colorizing_formatter(nb::module_ &m, nb::handle buildshim) {
    nb::dict ns;
    ns["__init__"] = host::method_function<FORMATTER_INIT, formatter_init>(m);
    ns["addFormatRule"] = host::method_function<ADD_FORMAT_RULE, formatter_add_format_rule>(m);
    // This method and the next are the ones formatter_format tests for overrides on self, so their
    // function objects are remembered; the others are plain entries.
    ns["_setColorizedFormat"] = own_method<SET_COLORIZED_FORMAT, formatter_set_colorized_format>(m, set_format_method);
    ns["_colorizeText"] = own_method<COLORIZE_TEXT, formatter_colorize_text>(m, colorize_text_method);
    nb::dict declared;
    declared["text"] = builtin_type(&PyUnicode_Type);
    // Has the effect of decorating format with buildshim.locals(text=str): the call with keywords
    // gives a decorator, which is applied to the method below.
    nb::object declare = checked(PyObject_Call(buildshim.attr("locals").ptr(), nb::tuple().ptr(), declared.ptr()));
    ns["format"] = declare(host::method_function<FORMAT, formatter_format>(m));
    ns["formatStack"] = host::method_function<FORMAT_STACK, formatter_format_stack>(m);
    ns["formatException"] = host::method_function<FORMAT_EXCEPTION, formatter_format_exception>(m);
    ns["setColor"] = host::method_function<SET_COLOR, formatter_set_color>(m);
    ns["setColors"] = host::method_function<SET_COLORS, formatter_set_colors>(m);
    ns["setLevelFormat"] = host::method_function<SET_LEVEL_FORMAT, formatter_set_level_format>(m);
    ns["setLevelColor"] = host::method_function<SET_LEVEL_COLOR, formatter_set_level_color>(m);
    ns["__doc__"] = "A logging formatter that colours each record by its level, with format rules by level.";
    // The base comes from refs, so the host's Formatter has to be stored there before this
    // registration runs.
    host::make_class(m, "ColorizingFormatter", nb::make_tuple(refs.host_formatter), ns);
}

}  // namespace korvo::logging_module
