import ast
import ctypes
import linecache
import logging
import os
import subprocess
import sys
import textwrap
import types

import pytest

from korvo.backends import buildshim
from korvo.common import logging as klogging

from helpers import Records, capi_entry

DATA = os.path.join(os.path.dirname(__file__), "data", "logging")
CALLS = os.path.join(DATA, "calls.py")
NO_CALLS = os.path.join(DATA, "no_calls.py")
LATIN1 = os.path.join(DATA, "latin1.py")
MISSING = os.path.join(DATA, "missing.py")
THIS_FILE = os.path.abspath(__file__)


OBJ, UINT = ctypes.py_object, ctypes.c_uint
get_cached_line = capi_entry(klogging, "_get_cached_line", OBJ, OBJ, UINT, OBJ, OBJ)
get_cached_calls = capi_entry(klogging, "_get_cached_calls", OBJ, OBJ, UINT, OBJ, OBJ)
get_call_key = capi_entry(klogging, "_get_call_key", OBJ, OBJ)
seek_args = capi_entry(klogging, "_seek_args", OBJ, OBJ, UINT, OBJ, OBJ)
parse_args = capi_entry(klogging, "_parse_args", OBJ, OBJ, OBJ, UINT, UINT)
seek_str = capi_entry(klogging, "_seek_str", OBJ, OBJ, UINT)
FALLBACK = object()


@pytest.fixture
def caches(monkeypatch):
    """Fresh, empty source caches for the test."""
    monkeypatch.setattr(klogging, "_cached_lines", {})
    monkeypatch.setattr(klogging, "_cached_calls", {})
    return klogging._cached_lines, klogging._cached_calls


@pytest.fixture
def debug_logger():
    """A logger at DEBUG whose records are kept; restored afterwards."""
    logger = klogging.getLogger("korvo-test.debug_print")
    handler = Records()
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    logger.propagate = False
    yield logger, handler
    logger.removeHandler(handler)
    logger.setLevel(logging.NOTSET)
    logger.propagate = True


@pytest.fixture
def locator_errors():
    """Records logged by the source locator."""
    logger = logging.getLogger("korvo.common.logging")
    handler = Records()
    logger.addHandler(handler)
    propagate, logger.propagate = logger.propagate, False
    yield handler.records
    logger.removeHandler(handler)
    logger.propagate = propagate


def scan(text, following=(), depth=0, offset=0):
    return parse_args(text, klogging._get_feeder(list(following), 1), offset, depth)


# Locating calls -------------------------------------------------------------

@pytest.mark.parametrize(
    "call",
    [
        ast.Call(func=ast.Name("f"), args=[], keywords=[], lineno=3, col_offset=8),
        # Any object with the two attributes.
        types.SimpleNamespace(lineno=3, col_offset=8),
    ],
)
def test_call_key_is_line_then_column(call):
    key = get_call_key(call)
    assert type(key) is tuple and key == (3, 8)


@pytest.mark.parametrize("missing", ["lineno", "col_offset"])
def test_call_key_of_a_call_without_a_position_is_the_hosts_error(missing):
    call = ast.Call(func=ast.Name("f"), args=[], keywords=[], lineno=3, col_offset=8)
    delattr(call, missing)
    with pytest.raises(AttributeError) as expected:
        (call.lineno, call.col_offset)
    with pytest.raises(AttributeError) as given:
        get_call_key(call)
    assert str(given.value) == str(expected.value)


def test_cached_line(caches):
    lines, _ = caches
    assert get_cached_line(CALLS, 1, FALLBACK, None) == "# Call positions for the caller source locator.\n"
    assert get_cached_line(CALLS, 12, FALLBACK, None) == "             3)\n"
    assert get_cached_line(CALLS, 0, FALLBACK, None) is FALLBACK
    assert get_cached_line(CALLS, 13, FALLBACK, None) is FALLBACK
    assert len(lines[CALLS]) == 12


def test_cached_line_reads_source_encoding(caches):
    assert get_cached_line(LATIN1, 2, None, None) == 'name = "caf\xe9"\n'
    assert seek_args(LATIN1, 3, None, None) == ["name", ' "caf\xe9"']


def test_missing_source(caches, locator_errors):
    lines, calls = caches
    assert get_cached_line(MISSING, 1, FALLBACK, None) is FALLBACK
    assert lines == {}
    with pytest.raises(FileNotFoundError):
        get_cached_calls(MISSING, 1, FALLBACK, None)
    assert calls == {}
    assert seek_args(MISSING, 1, FALLBACK, None) is FALLBACK
    [record] = locator_errors
    assert record.levelno == logging.ERROR and isinstance(record.msg, FileNotFoundError)
    assert record.exc_info[1] is record.msg


@pytest.mark.parametrize("lineno, where", [
    (5, (5, 4)),     # f, not g nested in it
    (6, (6, 4)),
    (7, (6, 4)),     # inside h, which started on line 6
    (9, (8, 6)),     # the last call before it: m, nested on k's first line
    (11, (10, 13)),  # every call starts before the line: the nearest earlier
])
def test_call_found_for_a_line(caches, lineno, where):
    call = get_cached_calls(CALLS, lineno, FALLBACK, None)
    assert (call.lineno, call.col_offset) == where


def test_call_cache_is_sorted_and_kept(caches):
    _, calls = caches
    get_cached_calls(CALLS, 5, None, None)
    assert [get_call_key(call) for call in calls[CALLS]] == [(5, 4), (5, 6), (6, 4), (8, 4), (8, 6), (10, 7),
                                                              (10, 13)]


@pytest.mark.parametrize("path, lineno", [(CALLS, 3), (NO_CALLS, 2)])
def test_no_call_gives_fallback(caches, path, lineno):
    assert get_cached_calls(path, lineno, FALLBACK, None) is FALLBACK


@pytest.mark.parametrize("lineno, args", [
    (5, ["g(x)", " 2"]),
    (7, ["a", " b"]),
    (9, ["a", " b"]),
    (11, ["1"]),
])
def test_seek_args(caches, lineno, args):
    lines, calls = caches
    assert seek_args(CALLS, lineno, FALLBACK, None) == args
    assert CALLS in lines and CALLS in calls


def test_seek_args_without_a_call_logs_and_gives_fallback(caches, locator_errors):
    assert seek_args(NO_CALLS, 2, FALLBACK, None) is FALLBACK
    [record] = locator_errors
    assert isinstance(record.msg, AttributeError) and record.exc_info is not None


def test_caches_are_read_once_and_looked_up_by_name(caches, tmp_path):
    source = tmp_path / "edited.py"
    source.write_text("first(1)\n")
    assert seek_args(str(source), 1, None, None) == ["1"]
    source.write_text("second(2, 3)\n")
    assert seek_args(str(source), 1, None, None) == ["1"]
    klogging._cached_lines = {}
    klogging._cached_calls = {}
    assert seek_args(str(source), 1, None, None) == ["2", " 3"]


def test_line_feeder():
    lines = ["a\n", "b\n", "c\n"]
    assert list(klogging._get_feeder(lines, 2)) == ["b\n", "c\n"]
    assert list(klogging._get_feeder(lines=lines, lineno=4)) == []
    feeder = klogging._get_feeder(lines, "two")
    with pytest.raises(TypeError):
        next(feeder)
    assert list(feeder) == []


# Splitting argument lists ---------------------------------------------------

@pytest.mark.parametrize("text, args", [
    ("dprint(x, y)", ["x", " y"]),
    ("dprint( a )", [" a "]),
    ("f(g(a, b), c)", ["g(a, b)", " c"]),
    ("f('a,(b', c)", ["'a,(b'", " c"]),
    ("f(val=x)", ["val=x"]),
    ("f()", []),
    ("f (x)", ["x", " "]),
    ('f("a\\"b", c)', ['"a\\"b"', " c"]),
    ("f(a,    b)", ["a", " b"]),
    ("f(a,\tb)", ["a", "\tb"]),
    ("f(x) # comment, (y)", ["x"]),
])
def test_parse_args_on_one_line(text, args):
    found, _ = scan(text)
    assert found == args


@pytest.mark.parametrize("first, following, args", [
    ("f(x,\n", ["      y)\n"], ["x", " y"]),
    ("f(g(a,\n", ["  b), c)\n"], ["g(a, b)", " c"]),
    ("f('''a\n", ["b''', c)\n"], ["'''a\n"]),
])
def test_parse_args_over_several_lines(first, following, args):
    found, _ = scan(first, following)
    assert found == args


def test_parse_args_positions_and_depths():
    assert scan("f(x, y)") == (["x", " y"], 1)
    assert scan("x, y) rest", depth=1) == (["x", " y"], 4)
    assert scan("a, (b)) c", depth=2) == ("a, (b))", 6)
    assert scan("zz(x)", offset=2) == (["x"], 2)


def test_parse_args_errors():
    with pytest.raises(Exception, match="^parse error, unexpected depth$") as error:
        scan("x) f(y)")
    assert type(error.value) is Exception
    with pytest.raises(StopIteration):
        scan("f(x,\n")


@pytest.mark.parametrize("text, offset, found", [
    ("'''x'''y", 0, ("'''x'''", 6)),
    ('"ab', 0, ('"ab', 3)),
    ("abc", 1, ("", 1)),
    ('x = "a\\"b" + c', 4, ('"a\\"b"', 9)),
    ('""""""', 0, ('""""""', 5)),
    ("'a\\", 0, ("'a\\", 3)),
])
def test_seek_str(text, offset, found):
    assert seek_str(text, offset) == found


def test_wrong_text_arguments_are_refused():
    with pytest.raises(TypeError, match="^Expected str, got bytes$"):
        parse_args(b"f(x)", iter([]), 0, 0)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        seek_str(5, 0)


# The debug printer ----------------------------------------------------------

@pytest.mark.parametrize("value, shown", [
    (3, "int(3)"),
    (True, "bool(True)"),
    (2.5, "float(2.5)"),
    ("abc", "abc"),
    ([1, 2], "[1, 2]"),
    (b"ab", "b'ab'"),
    (None, "None"),
])
def test_value_texts(debug_logger, value, shown):
    logger, records = debug_logger
    x = value
    assert logger.debug_print(x) is None
    assert records.messages == ["x => " + shown]


def test_value_over_several_lines(debug_logger):
    logger, records = debug_logger
    x = "one\ntwo"
    logger.debug_print(x)
    assert records.messages == ["x => (see following lines)\none\ntwo"]


def test_argument_texts(debug_logger):
    logger, records = debug_logger
    x, y = 3, 4
    logger.debug_print(val=x)
    logger.debug_print( x )
    logger.debug_print(max(x, y))
    logger.debug_print("a, (b" + str(x))
    logger.debug_print(x,
                       0)
    logger.debug_print(
        y)
    print(logger.debug_print(x))
    assert records.messages == [
        "val=x => int(3)",
        " x  => int(3)",
        "max(x, y) => int(4)",
        '"a, (b" + str(x) => a, (b3',
        "x => int(3)",
        " y => int(4)",
        "logger.debug_print(x) => int(3)",
    ]


def test_record_reports_the_caller(debug_logger):
    logger, records = debug_logger

    def helper(value):
        logger.debug_print(value, offset=1)
    x = 1
    logger.debug_print(x); line = sys._getframe().f_lineno
    helper(x + 1); helper_line = sys._getframe().f_lineno
    first, second = records.records
    assert (first.filename, first.funcName, first.lineno) == (THIS_FILE, "test_record_reports_the_caller", line)
    assert (second.filename, second.funcName, second.lineno) == (THIS_FILE, "test_record_reports_the_caller",
                                                                 helper_line)
    assert second.getMessage() == "x + 1 => int(2)"


@pytest.mark.parametrize("compiled", [False, True])
def test_no_frame_is_skipped_whatever_the_build(debug_logger, monkeypatch, compiled):
    monkeypatch.setattr(buildshim, "compiled", compiled)
    logger, records = debug_logger
    logger.debug_print(compiled); line = sys._getframe().f_lineno
    assert records.records[0].lineno == line
    assert records.messages == ["compiled => bool(%s)" % compiled]


def test_stack_lines(debug_logger):
    logger, records = debug_logger

    def inner():
        logger.debug_print(5, limit=2)
    inner(); outer_line = sys._getframe().f_lineno
    inner_line = inner.__code__.co_firstlineno + 1
    assert records.messages == [
        "5 => int(5)\n  file:%s, line:%d, func:test_stack_lines, code:inner(); outer_line = sys._getframe().f_lineno"
        "\n  file:%s, line:%d, func:inner, code:logger.debug_print(5, limit=2)"
        % (THIS_FILE, outer_line, THIS_FILE, inner_line)
    ]


def run_source(source, filename, namespace):
    exec(compile(textwrap.dedent(source), filename, "exec"), namespace)


@pytest.fixture
def cached_source():
    """Puts source texts into linecache only (no file on disk), as an
    interactive cell does; removed afterwards."""
    names = []

    def cache(filename, source):
        linecache.cache[filename] = (len(source), None, source.splitlines(True), filename)
        names.append(filename)

    yield cache
    for filename in names:
        linecache.cache.pop(filename, None)


def test_source_known_to_linecache_only(debug_logger, caches, cached_source):
    logger, records = debug_logger
    filename = "<korvo virtual cell>"
    source = textwrap.dedent("""\
        # header

        def probe(w):
            log.debug_print(w)
            log.debug_print(
                v,
                offset=0)
            return w + 1

        v = 2
        top = probe(4)
        log.debug_print(top)
    """)
    cached_source(filename, source)
    run_source(source, filename, {"log": logger})
    assert records.messages == ["w => int(4)", " v => int(2)", "top => int(5)"]
    assert [record.lineno for record in records.records] == [4, 5, 12]
    lines, _ = caches
    assert lines[filename] == source.splitlines(True)


def test_line_outside_the_known_source_gives_the_value_alone(debug_logger, caches, cached_source,
                                                           locator_errors):
    logger, records = debug_logger
    filename = "<korvo changed cell>"
    cached_source(filename, "log.debug_print(a)\n")
    run_source("a = 1\nb = 2\nlog.debug_print(b)\n", filename, {"log": logger})
    assert records.messages == ["2"]
    [error] = locator_errors
    assert error.levelno == logging.ERROR and error.exc_info is not None


def test_without_source_the_value_alone_is_logged(debug_logger, caches, locator_errors):
    logger, records = debug_logger
    run_source("value = 8\nlogger.debug_print(value)\n", "<no source here>", {"logger": logger})
    assert records.messages == ["8"]
    [error] = locator_errors
    assert error.levelno == logging.ERROR and error.exc_info is not None


def test_disabled_debug_reads_no_source(debug_logger, caches):
    logger, records = debug_logger
    lines, calls = caches
    logger.setLevel(logging.INFO)
    x = 1
    assert logger.debug_print(x) is None
    logger.setLevel(logging.NOTSET)
    logger.parent.setLevel(logging.INFO)
    try:
        assert logger.debug_print(x) is None
    finally:
        logger.parent.setLevel(logging.NOTSET)
    assert records.records == [] and lines == {} and calls == {}


def test_printer_argument_errors(debug_logger):
    logger, records = debug_logger
    with pytest.raises(ValueError):
        logger.debug_print(1, offset=10 ** 6)
    with pytest.raises(TypeError):
        logger.debug_print(1, limit="2")
    with pytest.raises(TypeError, match=r"^CustomLogger.debug_print\(\) got an unexpected keyword argument 'x'$"):
        logger.debug_print(x=1)
    assert records.records == []


def test_module_level_printer_logs_through_main(tmp_path):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent("""\
        import logging
        from korvo.common import logging as klogging

        def work():
            answer = 42
            klogging.debug_print(answer)

        main = klogging.getColorLogger("__main__", level_mode="DEBUG")
        work()
        klogging.debug_print("top")
        print(main.handlers)
    """))
    env = dict(os.environ, COLOR="0")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stderr.splitlines()
    assert len(lines) == 2, proc.stderr
    assert lines[0].endswith(" __main__ %s:work:6] answer => int(42)" % script)
    assert lines[1].endswith(' __main__ %s:<module>:10] "top" => top' % script)
    assert "StreamHandler" in proc.stdout
