// CustomLogger, the colourising of handlers and loggers, and the debug printer.
#include "logging/module.hpp"

#include "host/classes.hpp"
#include "host/functions.hpp"

namespace korvo::logging_module {

// The receiver is left out of use: the record is built from the arguments alone, in the order the
// LogRecord constructor takes them.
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

// The mode is first compared with 'auto'; any other value is turned into text and lower-cased, so
// True and 1 switch colour on just as 'true' and '1' do. A word outside the list, such as 'off',
// does not skip the handler: it still gets a new ColorizingFormatter with the level formats, only
// without level colours.
nb::object colorize_handler(nb::handle handler, nb::handle mode) {
    bool enable;
    if (host::equals(mode, "auto")) {
        // Only the formatter's class is tested, not whether it has colours. A handler set up
        // earlier with mode 'off' therefore also counts as done, and a later 'auto' leaves it
        // uncoloured.
        if (host::is_instance(handler.attr("formatter"), global("ColorizingFormatter")))
            return nb::borrow(handler);
        enable = truth(global("get_color_status")());
    } else {
        nb::object lower = nb::str(mode).attr("lower")();
        enable = equals_any(lower, {"1", "on", "true", "always", "force"});
    }
    nb::object formatter = global("ColorizingFormatter")(global("DEFAULT_FORMAT"), global("DEFAULT_DATE_FORMAT"));
    nb::object logging = global("logging");
    // The module attribute's name is put together from the level: 'DEBUG' reads
    // DEFAULT_DEBUG_FORMAT for the format and, below, DEFAULT_DEBUG_COLOR for the colour. A level
    // added to LEVELS needs both attributes, or global() raises NameError.
    for (const char *level : LEVELS) {
        std::string name = std::string("DEFAULT_") + level + "_FORMAT";
        formatter.attr("setLevelFormat")(nb::object(logging.attr(level)), global(name.c_str()));
    }
    if (enable)
        for (const char *level : LEVELS) {
            std::string name = std::string("DEFAULT_") + level + "_COLOR";
            formatter.attr("setLevelColor")(nb::object(logging.attr(level)), global(name.c_str()));
        }
    // Installed last, so that an error in a look-up or a setter above leaves the handler with the
    // formatter it had.
    handler.attr("setFormatter")(formatter);
    return nb::borrow(handler);
}

// Climbs from the logger through its `parent` links; the root logger's parent is None, which ends
// the loop. The first matching handler on the way settles the answer.
bool check_logger_colorized(nb::handle logger) {
    nb::object current = nb::borrow(logger);
    nb::object formatter_class = global("ColorizingFormatter");
    while (truth(current)) {
        for (nb::handle handler : current.attr("handlers"))
            if (host::is_instance(handler.attr("formatter"), formatter_class))
                return true;
        current = current.attr("parent");
    }
    return false;
}

// Touches only the handlers attached to this logger itself, not those of its ancestors.
// colorizeHandler is taken from the module once, before the loop, so a rebound one is used for the
// whole pass.
nb::object colorize_logger(nb::handle logger, nb::handle mode) {
    // A name goes through the module's getLogger, which creates the logger if there is none yet;
    // such a new logger has no handlers, and the loop then does nothing.
    nb::object resolved = PyUnicode_Check(logger.ptr()) ? global("getLogger")(logger) : nb::borrow(logger);
    nb::object colorize_one = global("colorizeHandler");
    for (nb::handle handler : resolved.attr("handlers"))
        colorize_one(handler, mode);
    return resolved;
}

// Passes the object alone, so both targets run with their default mode, 'auto'. An object of
// neither class is no error.
nb::object colorize(nb::handle obj) {
    nb::object logging = global("logging");
    if (host::is_instance(obj, logging.attr("Logger")))
        return global("colorizeLogger")(obj);
    if (host::is_instance(obj, logging.attr("Handler")))
        return global("colorizeHandler")(obj);
    return nb::none();
}

// A false logger, None for example, is handed back untouched. A mode other than 'auto' goes to
// setLevel as it is, so it must be something that method takes: a level number or a level name
// known to the host.
nb::object configure_logger(nb::handle logger, nb::handle mode) {
    if (!truth(logger))
        return nb::borrow(logger);
    if (host::equals(mode, "auto")) {
        // Quiet wins over debug: the debug switch is not even read then.
        const char *level = truth(global("get_quiet_status")())   ? "ERROR"
                            : truth(global("get_debug_status")()) ? "DEBUG"
                                                                  : "INFO";
        // The level word is resolved on the host's logging module, for example 'ERROR' to 40.
        nb::object number = global("logging").attr(level);
        logger.attr("setLevel")(number);
    } else {
        logger.attr("setLevel")(mode);
    }
    return nb::borrow(logger);
}

// The class is set on the manager at every call, before the look-up, because the manager uses it
// at the moment it creates a logger. A logger that already exists under the name keeps the class
// it was made with. The manager is the one CustomLogger inherits from the host's Logger, so the
// setting also holds for loggers created later through the host's own getLogger.
nb::object get_logger(nb::handle name) {
    nb::object logger_class = global("CustomLogger");
    nb::object manager = logger_class.attr("manager");
    manager.attr("setLoggerClass")(logger_class);
    return manager.attr("getLogger")(name);
}

// An explicit level is applied at once, whatever happens to the handlers. With 'auto' the level is
// set only when a handler is really attached below. So a first call on a plain logger adds a
// StreamHandler and sets the level; a second finds the logger colourised, adds nothing and keeps a
// level changed in between.
nb::object get_color_logger(nb::handle name, nb::handle level_mode, nb::handle add_handler) {
    nb::object logger = global("getLogger")(name);
    bool auto_level = host::equals(level_mode, "auto");
    if (!auto_level)
        global("configureLogger")(logger, "mode"_a = level_mode);

    nb::object handler = nb::borrow(add_handler);
    // A colourising handler on an ancestor is enough to add none here; a second one would print
    // records that propagate twice.
    if (host::equals(handler, "auto"))
        handler = truth(global("_checkLoggerColorized")(logger)) ? nb::none()
                                                                 : global("logging").attr("StreamHandler")();
    if (truth(handler)) {
        // A handler that is already attached, compared by identity, is dropped here; this also
        // skips the automatic level, which is why `handler` is tested again after the loop.
        for (nb::handle attached : logger.attr("handlers"))
            if (attached.is(handler))
                handler = nb::none();
        if (truth(handler)) {
            logger.attr("addHandler")(handler);
            if (auto_level)
                global("configureLogger")(logger, "mode"_a = "auto");
        }
    }
    // Runs over all handlers of the logger in 'auto' mode, so a handler passed in without a
    // ColorizingFormatter gets one now, and those that have one are left alone.
    return global("colorizeLogger")(logger);
}


// ---------------------------------------------------------------------------
// Debug printer.

nb::object value_text(nb::handle val) {
    // Numbers show their type: 3 gives 'int(3)' and, since bool derives from int, True gives
    // 'bool(True)'. A string is shown bare, without quotes; everything else by its repr.
    if (PyLong_Check(val.ptr()) || PyFloat_Check(val.ptr()))
        return nb::str("{}({})").attr("format")(nb::object(val.type().attr("__name__")), val);
    if (PyUnicode_Check(val.ptr()))
        return nb::borrow(val);
    return nb::repr(val);
}

// The all-ones value is both a possible number and the error mark, so the pending error decides. A
// negative number or a non-integer fails in that first check.
unsigned int line_number(nb::handle value) {
    unsigned long number = PyLong_AsUnsignedLong(value.ptr());
    if (number == static_cast<unsigned long>(-1) && PyErr_Occurred())
        throw nb::python_error();
    if (number > UINT_MAX)
        raise(PyExc_OverflowError, "line number %lu out of range", number);
    return static_cast<unsigned int>(number);
}

// extract_stack keeps the `limit` entries nearest to the frame and lists them oldest first, so the
// caller's own line comes last. Each entry adds one line that starts with its own line break, so
// the text can be appended directly to the message.
nb::str stack_text(nb::handle frame, nb::handle limit) {
    nb::str text("");
    nb::object entries = global("traceback").attr("extract_stack")(frame, limit);
    nb::str line_format("\n  file:{}, line:{}, func:{}, code:{}");
    for (nb::handle entry : entries) {
        // A traceback entry unpacks into file name, line number, function name and source line, in
        // that order.
        nb::object parts[4];
        unpack(entry, parts, 4);
        // No frame is passed, so a path that is neither cached nor on disk falls back to the line
        // the traceback entry carries.
        nb::object code = cached_line(parts[0], line_number(parts[1]), parts[3], nb::none()).attr("strip")();
        text = nb::steal<nb::str>((text + line_format.attr("format")(parts[0], parts[1], parts[2], code)).release());
    }
    return text;
}

// A native method has no frame of its own: frame 0 is the caller's.
void logger_debug_print(nb::handle self, nb::handle val, nb::handle limit, nb::handle offset) {
    // Tested before anything else, so that a disabled call neither reads source files nor formats
    // the value.
    nb::object debug_level = global("logging").attr("DEBUG");
    if (!truth(self.attr("isEnabledFor")(debug_level)))
        return;
    // An offset deeper than the stack makes _getframe raise ValueError, which reaches the caller.
    nb::object frame = global("sys").attr("_getframe")(offset);
    nb::object stack = nb::str("");
    nb::object positive = checked(PyObject_RichCompare(limit.ptr(), nb::int_(0).ptr(), Py_GT));
    if (truth(positive))
        stack = stack_text(frame, limit);

    nb::object code = frame.attr("f_code");
    nb::object path = code.attr("co_filename");
    nb::object lineno = frame.attr("f_lineno");
    nb::object function = code.attr("co_name");
    // Gives the list of argument texts, or None when the source could not be found or scanned; the
    // list test below covers both.
    nb::object args = seek_args(path, line_number(lineno), nb::none(), frame);
    nb::object arg_text = nb::str("");
    if (PyList_Check(args.ptr()) && PyList_GET_SIZE(args.ptr()) > 0)
        arg_text = nb::borrow(PyList_GET_ITEM(args.ptr(), 0));

    nb::object head;
    // For x = 3, debug_print(x) logs 'x => int(3)'. Without an argument text the message is plain
    // str(val), here '3', with no type shown.
    if (truth(arg_text)) {
        nb::object shown = value_text(val);
        bool several_lines = host::contains(shown, nb::str("\n"));
        head = arg_text + nb::str(several_lines ? " => (see following lines)\n" : " => ") + shown;
    } else {
        head = nb::str(val);
    }
    // These keys replace the record's own fields in logger_make_record; without them the record
    // would not name the chosen frame when `offset` is above 0. `filename` receives the code's
    // full path, where a record normally holds the base name.
    nb::dict extra;
    extra["filename"] = path;
    extra["funcName"] = function;
    extra["lineno"] = lineno;
    // The text is passed as the message without arguments, so percent signs in the value or in
    // source lines are not taken as format marks.
    self.attr("debug")(head + stack, "extra"_a = extra);
}

// Adds no host frame of its own, so `offset` is passed on unchanged and 0 still means the code
// that called debug_print.
nb::object module_debug_print(nb::handle val, nb::handle limit, nb::handle offset) {
    return global("getColorLogger")("__main__").attr("debug_print")(val, limit, offset);
}


// ------------------------------------------------------------ the bindings

namespace {

// The parameters stand in the same order as the handles of logger_debug_print, `self` included.
constexpr auto LOGGER_DEBUG_PRINT = host::signature(
    "CustomLogger.debug_print", {"self", {"val", "None"}, {"limit", "0"}, {"offset", "0"}},
    "When the logger takes debug records, logs `val` as 'argument text => value' with the caller's file, "
    "function and line; `limit` > 0 adds that many frames of the stack, `offset` looks that many frames further "
    "out for the caller.");
constexpr auto MAKE_RECORD = host::signature(
    "CustomLogger.makeRecord",
    {"self", "name", "level", "fn", "lno", "msg", "args", "exc_info", {"func", "None"}, {"extra", "None"},
     {"sinfo", "None"}},
    "A log record, with every key of `extra` set on it.");
constexpr auto MODULE_DEBUG_PRINT = host::signature(
    "debug_print", {{"val", "None"}, {"limit", "0"}, {"offset", "0"}},
    "debug_print of the colour logger '__main__': in debug mode, logs `val` as 'argument text => value' with "
    "the caller's place.");
// The names given here are also the ones the functions above ask global() for, such as
// colorizeHandler in colorize_logger. Renaming one means changing those look-ups too, or they
// raise NameError when called.
constexpr std::tuple COLORIZING_FUNCTIONS{
    host::def<colorize_handler>(host::signature(
        "colorizeHandler", {"handler", {"mode", "'auto'"}},
        "Gives the handler a ColorizingFormatter with the default formats, coloured by level when `mode` says so "
        "('auto': when colouring is on; a handler that already colours is left alone); returns the handler.")),
    host::def<check_logger_colorized>(
        host::signature("_checkLoggerColorized", {"logger"},
                        "Whether the logger or one of its ancestors has a handler with a ColorizingFormatter.")),
    host::def<colorize_logger>(host::signature(
        "colorizeLogger", {"logger", {"mode", "'auto'"}},
        "colorizeHandler on each handler of the logger (or of the logger of that name); returns the logger.")),
    host::def<colorize>(host::signature(
        "colorize", {"obj"}, "colorizeLogger for a logger, colorizeHandler for a handler, None for anything else.")),
    host::def<configure_logger>(host::signature(
        "configureLogger", {"logger", {"mode", "'auto'"}},
        "Sets the logger's level to `mode`, or for 'auto' to ERROR in quiet mode, else DEBUG in debug mode, else "
        "INFO; returns the logger.")),
};
constexpr std::tuple LOGGER_FUNCTIONS{
    host::def<get_logger>(host::signature("getLogger", {{"name", "None"}},
                                          "The host's logging.getLogger, with CustomLogger as the logger class.")),
    host::def<get_color_logger>(host::signature(
        "getColorLogger", {"name", {"level_mode", "'auto'"}, {"add_handler", "'auto'"}},
        "getLogger(name) with its level set by configureLogger(level_mode) and its handlers colourised; 'auto' adds "
        "a standard error handler unless the logger or an ancestor already colours, a handler adds that one, a false "
        "value none.")),
};

}  // namespace

// The namespace is filled before the class is made from it. Everything but the two methods comes
// from `host_logger`, including the `manager` that get_logger uses.
void register_custom_logger(nb::module_ &m, nb::handle host_logger) {
    nb::dict ns;
    ns["debug_print"] = host::method_function<LOGGER_DEBUG_PRINT, logger_debug_print>(m);
    ns["makeRecord"] = host::method_function<MAKE_RECORD, logger_make_record>(m);
    ns["__doc__"] = "The logger class of the package: a host Logger with debug_print.";
    host::make_class(m, "CustomLogger", nb::make_tuple(host_logger), ns);
}

void register_debug_print(nb::module_ &m) { host::add_function<MODULE_DEBUG_PRINT, module_debug_print>(m); }

// These functions look each other up when called, not here: colorizeLogger needs getLogger from
// LOGGER_FUNCTIONS only once it is given a name.
void register_colorizing_functions(nb::module_ &m) {
    host::add_functions<COLORIZING_FUNCTIONS>(m);
}

void register_logger_functions(nb::module_ &m) {
    host::add_functions<LOGGER_FUNCTIONS>(m);
}

}  // namespace korvo::logging_module
