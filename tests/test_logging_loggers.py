import io
import itertools
import logging
import re

import pytest

import korvo
from korvo.common import logging as klogging

from helpers import capsule_name

YELLOW, RED, CYAN, RESET = "\x1b[33m", "\x1b[31m", "\x1b[36m", "\x1b[0m"
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
SWITCH_VARIABLES = ["KORVO_DEBUG", "DEBUG", "KORVO_QUIET", "QUIET", "KORVO_COLOR", "COLOR"]
_names = itertools.count()


@pytest.fixture
def switches(monkeypatch):
    for name in SWITCH_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch.setenv


@pytest.fixture
def fresh_name():
    """Unique logger names; their handlers and levels are reset afterwards."""
    made = []

    def make(prefix="korvo-test"):
        name = "{}{}".format(prefix, next(_names))
        made.append(name)
        return name

    yield make
    for name in made:
        for logger_name in [n for n in logging.Logger.manager.loggerDict if n == name or n.startswith(name + ".")]:
            logger = logging.getLogger(logger_name)
            if isinstance(logger, logging.Logger):
                for handler in list(logger.handlers):
                    logger.removeHandler(handler)
                logger.setLevel(logging.NOTSET)
                logger.propagate = True


@pytest.fixture
def restore_root():
    root = logging.getLogger()
    handlers, level = list(root.handlers), root.level
    yield root
    root.handlers[:] = handlers
    root.setLevel(level)


def stream_logger(name, mode="auto"):
    """A logger writing through a colourised handler into a text buffer."""
    buffer = io.StringIO()
    logger = klogging.getLogger(name)
    logger.propagate = False
    logger.addHandler(klogging.colorizeHandler(logging.StreamHandler(buffer), mode))
    return logger, buffer


def test_module_namespace_in_load_order():
    # The module runs its statements, and so binds its names, in this order.
    names = [name for name in vars(klogging) if not name.startswith("__")]
    assert names == [
        "LoggingConfig", "ast", "codecs", "inspect", "os", "re", "sys", "traceback", "_buildshim", "logging",
        "environ", "validation", "put_color", "compat", "MethodType", "logger", "get_debug_status",
        "get_color_status", "get_quiet_status", "FilterCondition", "getLevelString", "ColorizingFormatter",
        "CustomLogger", "debug_print", "DEFAULT_DATE_FORMAT", "DEFAULT_FORMAT", "DEFAULT_DEBUG_FORMAT",
        "DEFAULT_INFO_FORMAT", "DEFAULT_WARNING_FORMAT", "DEFAULT_ERROR_FORMAT", "DEFAULT_CRITICAL_FORMAT",
        "DEFAULT_DEBUG_COLOR", "DEFAULT_INFO_COLOR", "DEFAULT_WARNING_COLOR", "DEFAULT_ERROR_COLOR",
        "DEFAULT_CRITICAL_COLOR", "colorizeHandler", "_checkLoggerColorized", "colorizeLogger", "colorize",
        "configureLogger", "_cached_lines", "_cached_calls", "_get_feeder", "getLogger", "getColorLogger",
        "using_config", "NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler",
        "FileHandler", "_unpickle_LoggingConfig",
    ]


def test_module_bindings():
    from korvo.backends import buildshim, logshim
    from korvo.common import colors, compat, environ, validation
    assert klogging.logging is logshim and klogging._buildshim is buildshim
    assert (klogging.environ, klogging.validation, klogging.compat) == (environ, validation, compat)
    assert klogging.put_color is colors.put_color and klogging.MethodType is compat.MethodType
    assert klogging.logger is logging.getLogger("korvo.common.logging")
    assert klogging.logger.handlers == [] and klogging.logger.level == logging.NOTSET
    for name in ["NOTSET", "INFO", "DEBUG", "WARNING", "ERROR", "CRITICAL", "Filter", "StreamHandler",
                 "FileHandler"]:
        assert getattr(klogging, name) is getattr(logging, name)


def test_source_caches_start_empty(run_python):
    run_python("""
        from korvo.common import logging as klogging
        assert klogging._cached_lines == {} and klogging._cached_calls == {}
    """)


def test_defaults():
    assert klogging.DEFAULT_DATE_FORMAT == "%Y/%m/%d %H:%M:%S"
    assert klogging.DEFAULT_FORMAT == "[%(asctime)s %(name)s] %(message)s"
    assert klogging.DEFAULT_DEBUG_FORMAT == (
        "[%(asctime)s %(name)s %(filename)s:%(funcName)s:%(lineno)s] %(message)s")
    for level in ["INFO", "WARNING", "ERROR", "CRITICAL"]:
        assert getattr(klogging, "DEFAULT_%s_FORMAT" % level) == klogging.DEFAULT_FORMAT
    colours = {level: getattr(klogging, "DEFAULT_%s_COLOR" % level)
               for level in ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]}
    assert colours == {"DEBUG": "yellow", "INFO": "cyan", "WARNING": "yellow", "ERROR": "yellow",
                       "CRITICAL": "red"}


def test_custom_logger_class():
    cls = klogging.CustomLogger
    assert cls.__bases__ == (logging.Logger,)
    assert (cls.__module__, cls.__qualname__) == ("korvo.common.logging", "CustomLogger")
    # The class defines its two methods in this order.
    assert [name for name in vars(cls) if not name.startswith("__")] == ["debug_print", "makeRecord"]


def test_package_logger_is_colourised():
    assert korvo.logger is logging.getLogger("korvo")
    assert isinstance(korvo.logger, klogging.CustomLogger)
    assert klogging._checkLoggerColorized(korvo.logger)


def test_get_logger_installs_the_logger_class(fresh_name):
    name = fresh_name()
    logger = klogging.getLogger(name)
    assert type(logger) is klogging.CustomLogger
    assert (logger.name, logger.level, logger.handlers, logger.propagate) == (name, logging.NOTSET, [], True)
    assert logging.Logger.manager.loggerClass is klogging.CustomLogger
    assert type(logging.getLogger(fresh_name())) is klogging.CustomLogger
    assert klogging.getLogger(name) is logger


def test_get_logger_without_a_name_fails():
    with pytest.raises(TypeError, match="A logger name must be a string"):
        klogging.getLogger()
    with pytest.raises(TypeError, match="A logger name must be a string"):
        klogging.getLogger(None)


def test_loggers_built_before_the_first_get_logger_keep_their_class(run_python):
    run_python("""
        import logging
        early = logging.getLogger("early")
        assert type(early) is logging.Logger
        from korvo.common import logging as klogging
        assert klogging.getLogger("early") is early
        assert not hasattr(early, "debug_print")
        assert type(logging.getLogger("later")) is klogging.CustomLogger
    """)


def test_color_logger_attaches_one_handler_and_sets_the_level(switches, fresh_name):
    switches("KORVO_DEBUG", "1")
    logger = klogging.getColorLogger(fresh_name("standalone"))
    assert len(logger.handlers) == 1 and type(logger.handlers[0]) is logging.StreamHandler
    handler = logger.handlers[0]
    assert isinstance(handler.formatter, klogging.ColorizingFormatter)
    assert logger.level == logging.DEBUG
    formatter = handler.formatter
    logger.setLevel(logging.WARNING)
    assert klogging.getColorLogger(logger.name) is logger
    assert logger.handlers == [handler] and handler.formatter is formatter and logger.level == logging.WARNING


def test_color_logger_below_a_colourised_one_gets_nothing(switches, fresh_name):
    parent = klogging.getColorLogger(fresh_name("standalone"))
    child = klogging.getColorLogger(parent.name + ".child")
    assert child.handlers == [] and child.level == logging.NOTSET
    assert child.getEffectiveLevel() == parent.level
    module_logger = klogging.getColorLogger("korvo." + fresh_name())
    assert module_logger.handlers == [] and module_logger.level == logging.NOTSET


def test_plain_root_handler_does_not_count(switches, fresh_name, restore_root):
    restore_root.addHandler(logging.StreamHandler(io.StringIO()))
    logger = klogging.getColorLogger(fresh_name("standalone"))
    assert len(logger.handlers) == 1
    assert not isinstance(restore_root.handlers[-1].formatter, klogging.ColorizingFormatter)


def test_explicit_level_mode_is_applied_once(switches, fresh_name):
    switches("KORVO_QUIET", "1")
    logger = klogging.getColorLogger(fresh_name("standalone"), level_mode="DEBUG")
    assert len(logger.handlers) == 1 and logger.level == logging.DEBUG
    with pytest.raises(ValueError):
        klogging.getColorLogger(fresh_name("standalone"), "debug")


@pytest.mark.parametrize("add_handler", [None, False, ""])
def test_no_handler_wanted(switches, fresh_name, add_handler):
    logger = klogging.getLogger(fresh_name("standalone"))
    plain = logging.StreamHandler(io.StringIO())
    logger.addHandler(plain)
    assert klogging.getColorLogger(logger.name, add_handler=add_handler) is logger
    assert logger.handlers == [plain] and logger.level == logging.NOTSET
    assert isinstance(plain.formatter, klogging.ColorizingFormatter)


def test_given_handler_is_attached_once(switches, fresh_name):
    handler = logging.StreamHandler(io.StringIO())
    logger = klogging.getColorLogger(fresh_name("standalone"), "auto", handler)
    assert logger.handlers == [handler] and logger.level == logging.INFO
    logger.setLevel(logging.WARNING)
    klogging.getColorLogger(logger.name, add_handler=handler)
    assert logger.handlers == [handler] and logger.level == logging.WARNING


def test_configure_logger(switches, fresh_name):
    logger = klogging.getLogger(fresh_name())
    assert klogging.configureLogger(None) is None
    assert klogging.configureLogger(logger, 10) is logger and logger.level == 10
    assert klogging.configureLogger(logger, mode="ERROR").level == logging.ERROR
    assert klogging.configureLogger(logger).level == logging.INFO
    switches("DEBUG", "1")
    assert klogging.configureLogger(logger).level == logging.DEBUG
    switches("QUIET", "true")
    assert klogging.configureLogger(logger).level == logging.ERROR
    with pytest.raises(ValueError):
        klogging.configureLogger(logger, "debug")
    with pytest.raises(TypeError):
        klogging.configureLogger(logger, [10])
    assert logger.level == logging.ERROR
    with pytest.raises(AttributeError):
        klogging.configureLogger(object())


def test_check_logger_colorized_walks_the_whole_parent_chain(fresh_name):
    assert klogging._checkLoggerColorized(None) is False
    top = fresh_name()
    grandparent = klogging.getLogger(top)
    parent = klogging.getLogger(top + ".parent")
    child = klogging.getLogger(top + ".parent.child")
    parent.propagate = False
    assert klogging._checkLoggerColorized(child) is False
    grandparent.addHandler(klogging.colorizeHandler(logging.StreamHandler(io.StringIO())))
    assert klogging._checkLoggerColorized(child) is True
    with pytest.raises(AttributeError):
        klogging._checkLoggerColorized(object())


@pytest.mark.parametrize("mode, coloured", [
    ("on", True), (True, True), (1, True), ("force", True), ("always", True), ("TRUE", True), ("Force", True),
    ("off", False), (False, False), (0, False), (None, False), ("yes", False), ("AUTO", False), ("auto ", False),
])
def test_colorize_handler_modes(switches, mode, coloured):
    switches("KORVO_COLOR", "0" if coloured else "1")
    handler = logging.StreamHandler(io.StringIO())
    old = klogging.ColorizingFormatter()
    handler.setFormatter(old)
    assert klogging.colorizeHandler(handler, mode) is handler
    formatter = handler.formatter
    assert formatter is not old and isinstance(formatter, klogging.ColorizingFormatter)
    assert formatter._default_fmt == klogging.DEFAULT_FORMAT and formatter.datefmt == klogging.DEFAULT_DATE_FORMAT
    assert [(rule.rules, fmt) for rule, fmt in formatter._format_rules] == [
        ({"level": logging.CRITICAL}, klogging.DEFAULT_CRITICAL_FORMAT),
        ({"level": logging.ERROR}, klogging.DEFAULT_ERROR_FORMAT),
        ({"level": logging.WARNING}, klogging.DEFAULT_WARNING_FORMAT),
        ({"level": logging.INFO}, klogging.DEFAULT_INFO_FORMAT),
        ({"level": logging.DEBUG}, klogging.DEFAULT_DEBUG_FORMAT),
    ]
    expected = {"debug": "yellow", "info": "cyan", "warning": "yellow", "error": "yellow", "critical": "red"}
    assert formatter._colors == (expected if coloured else {})


def test_auto_mode_keeps_a_colourising_formatter_and_replaces_others(switches):
    handler = logging.StreamHandler(io.StringIO())
    kept = klogging.ColorizingFormatter("%(message)s")
    kept.setColor("info", "red")
    handler.setFormatter(kept)
    assert klogging.colorizeHandler(handler) is handler and handler.formatter is kept
    handler.setFormatter(logging.Formatter("%(message)s"))
    klogging.colorizeHandler(handler, "auto")
    assert isinstance(handler.formatter, klogging.ColorizingFormatter)
    assert handler.formatter._default_fmt == klogging.DEFAULT_FORMAT


def test_auto_mode_follows_the_colour_switch(switches):
    switches("COLOR", "always")
    handler = klogging.colorizeHandler(logging.StreamHandler(io.StringIO()))
    assert handler.formatter._colors["critical"] == "red"


def test_colorize_handler_reads_the_defaults_at_each_call(monkeypatch):
    monkeypatch.setattr(klogging, "DEFAULT_INFO_FORMAT", "changed %(message)s")
    monkeypatch.setattr(klogging, "DEFAULT_INFO_COLOR", "red")
    handler = klogging.colorizeHandler(logging.StreamHandler(io.StringIO()), "on")
    rec = logging.LogRecord("x", logging.INFO, "p", 1, "m", (), None)
    assert handler.format(rec) == RED + "changed m" + RESET


def test_colorize_handler_errors():
    with pytest.raises(AttributeError):
        klogging.colorizeHandler(object())
    with pytest.raises(AttributeError):
        klogging.colorizeHandler(object(), "on")


def test_line_formats(fresh_name):
    logger, buffer = stream_logger(fresh_name(), "off")
    logger.setLevel(1)
    logger.info("info %s", "line")
    logger.debug("debug line")
    logger.log(15, "between")
    logger.critical("critical line")
    lines = buffer.getvalue().splitlines()
    name = re.escape(logger.name)
    assert re.fullmatch(r"\[%s %s\] info line" % (STAMP, name), lines[0])
    assert re.fullmatch(r"\[%s %s test_logging_loggers.py:test_line_formats:\d+\] debug line" % (STAMP, name),
                        lines[1])
    assert re.fullmatch(r"\[%s %s\] between" % (STAMP, name), lines[2])
    assert re.fullmatch(r"\[%s %s\] critical line" % (STAMP, name), lines[3])


def test_coloured_lines(fresh_name):
    logger, buffer = stream_logger(fresh_name(), "on")
    logger.setLevel(1)
    logger.info("i")
    logger.error("e")
    logger.critical("c")
    logger.log(15, "between")
    lines = buffer.getvalue().splitlines()
    assert lines[0].startswith(CYAN + "[") and lines[0].endswith("] i" + RESET)
    assert lines[1].startswith(YELLOW + "[") and lines[1].endswith("] e" + RESET)
    assert lines[2].startswith(RED + "[") and lines[2].endswith("] c" + RESET)
    assert "\x1b[" not in lines[3]


def test_colorize_logger(fresh_name):
    name = fresh_name()
    parent = klogging.getLogger(name)
    plain = logging.StreamHandler(io.StringIO())
    parent.addHandler(plain)
    unknown = name + ".unregistered"
    child = klogging.colorizeLogger(unknown)
    assert child is logging.getLogger(unknown) and child.handlers == []
    assert plain.formatter is None
    assert klogging.colorizeLogger(parent, "off") is parent
    assert isinstance(plain.formatter, klogging.ColorizingFormatter)
    with pytest.raises(AttributeError):
        klogging.colorizeLogger(b"name")


def test_colorize(fresh_name):
    logger = klogging.getLogger(fresh_name())
    handler = logging.StreamHandler(io.StringIO())
    logger.addHandler(handler)
    assert klogging.colorize(logger.name) is None and handler.formatter is None
    assert klogging.colorize(logger) is logger and isinstance(handler.formatter, klogging.ColorizingFormatter)
    other = logging.StreamHandler(io.StringIO())
    assert klogging.colorize(other) is other and isinstance(other.formatter, klogging.ColorizingFormatter)
    assert klogging.colorize(3) is None


def test_make_record_takes_any_extra_key_and_the_record_class(fresh_name):
    logger, buffer = stream_logger(fresh_name(), "off")
    previous = logging.getLogRecordFactory()
    logging.setLogRecordFactory(lambda *args, **kwargs: pytest.fail("factory used"))
    try:
        logger.info("m", extra={"filename": "elsewhere.py", "custom": 1})
    finally:
        logging.setLogRecordFactory(previous)
    record = logger.makeRecord("n", logging.DEBUG, "f.py", 3, "msg", (), None, "fn", {"lineno": 99, "message": "x"})
    assert type(record) is logging.LogRecord and record.lineno == 99 and record.message == "x"
    assert record.funcName == "fn" and record.stack_info is None


def test_package_logger_lines_are_printed_once(run_python):
    code = """
        import logging
        from korvo.common import logging as klogging
        module_logger = klogging.getColorLogger("korvo.common.somemodule")
        other = klogging.getLogger("korvo.common.other")
        module_logger.info("first")
        other.warning("second")
        module_logger.debug("hidden")
    """
    proc = run_python(code, env={name: "" for name in SWITCH_VARIABLES})
    lines = proc.stderr.splitlines()
    assert len(lines) == 2, proc.stderr
    assert re.fullmatch(r"\[%s korvo.common.somemodule\] first" % STAMP, lines[0])
    assert re.fullmatch(r"\[%s korvo.common.other\] second" % STAMP, lines[1])
    proc = run_python(code, env=dict({name: "" for name in SWITCH_VARIABLES}, KORVO_DEBUG="1", COLOR="force"))
    lines = proc.stderr.splitlines()
    assert len(lines) == 3, proc.stderr
    assert lines[0].startswith(CYAN + "[") and lines[0].endswith(" korvo.common.somemodule] first" + RESET)
    assert re.fullmatch(re.escape(YELLOW) + r"\[%s korvo.common.somemodule <string>:<module>:8\] hidden"
                        % STAMP + re.escape(RESET), lines[2])


def test_c_level_table():
    lookup = "PyObject *(PyObject *, unsigned int, PyObject *, PyObject *)"
    assert {name: capsule_name(capsule) for name, capsule in klogging.__capi__.items()} == {
        "using_config": "PyObject *(PyObject *, PyObject *, PyObject *)",
        "_get_cached_line": lookup,
        "_get_cached_calls": lookup,
        "_get_call_key": "PyObject *(PyObject *)",
        "_seek_args": lookup,
        "_parse_args": "PyObject *(PyObject *, PyObject *, unsigned int, unsigned int)",
        "_seek_str": "PyObject *(PyObject *, unsigned int)",
    }
