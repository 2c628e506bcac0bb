import ctypes
import logging

import pytest

from korvo.backends import logshim
from korvo.common import colors
from korvo.common.colors import put_color

from helpers import capi_entry, capsule_name

ESC = "\x1b"
RED = ESC + "[31m"
CLEAR = ESC + "[0m"


def test_color_map_entries():
    assert colors.COLOR_MAP == {
        "clear": ESC + "[0m",
        "black": ESC + "[30m",
        "red": ESC + "[31m",
        "green": ESC + "[32m",
        "yellow": ESC + "[33m",
        "blue": ESC + "[34m",
        "purple": ESC + "[35m",
        "cyan": ESC + "[36m",
        "white": ESC + "[37m",
    }
    assert list(colors.COLOR_MAP) == ["clear", "black", "red", "green", "yellow", "blue", "purple", "cyan", "white"]


def test_module_logger_and_logging_shim():
    assert colors.logging is logshim
    assert colors.logger is logging.getLogger("korvo.common.colors")


@pytest.mark.parametrize(
    "args, expected",
    [
        (("text", "red"), RED + "text" + CLEAR),
        (("a  \t\nb", "red"), RED + "a" + CLEAR + "\n" + RED + "b" + CLEAR),
        (("a  \t\nb", "red", False), RED + "a  \t\nb" + CLEAR),
        (("line\n", "red"), RED + "line" + CLEAR + "\n" + RED + CLEAR),
        (("", "red"), RED + CLEAR),
        (("\n\n", "green"), "\n".join([ESC + "[32m" + CLEAR] * 3)),
        (("a\r\nb\r\n", "blue"), "\n".join([ESC + "[34ma" + CLEAR, ESC + "[34mb" + CLEAR, ESC + "[34m" + CLEAR])),
        (("  lead", "red"), RED + "  lead" + CLEAR),
        (("x\ny", "clear"), CLEAR + "x" + CLEAR + "\n" + CLEAR + "y" + CLEAR),
        ((42, "cyan"), ESC + "[36m42" + CLEAR),
        ((b"ab", "red"), RED + "b'ab'" + CLEAR),
        (("a \nb ", "red", 0), RED + "a \nb " + CLEAR),
        (("a \nb ", "red", ""), RED + "a \nb " + CLEAR),
        (("a \nb ", "red", [1]), RED + "a" + CLEAR + "\n" + RED + "b" + CLEAR),
    ],
)
def test_put_color(args, expected):
    assert put_color(*args) == expected


@pytest.mark.parametrize("color", [None, "RED", "Red", "orange", 5])
def test_no_color_returns_content_itself(color, monkeypatch):
    # Nor is the clear entry looked at then.
    monkeypatch.delitem(colors.COLOR_MAP, "clear")
    content = object()
    assert put_color(content, color) is content
    assert put_color(content, color=color, eachline=False) is content


def test_keywords_and_defaults():
    assert put_color(content="a ", color="red", eachline=True) == RED + "a" + CLEAR
    assert put_color("a ") == "a "


def reference_put_color(content, color=None, eachline=True):
    # COLOR_MAP as the module's own code finds it, at each call.
    color_map = eval("COLOR_MAP", vars(colors))
    sequence = color_map.get(color)
    if not sequence:
        return content
    if eachline:
        return "\n".join(str(sequence) + str(line.rstrip()) + str(color_map["clear"])
                         for line in str(content).split("\n"))
    return str(sequence) + str(content) + str(color_map["clear"])


# Trailing white space as the host's str.rstrip() knows it, and characters of
# every width; a stripped wide character must not leave the result in a wider
# representation than the characters it keeps (equality would fail).
@pytest.mark.parametrize(
    "text",
    [
        "plain",
        "tabs\t\x0b\x0c\x1c\x1d\x1e\x1f",
        "nbsp\xa0\x85",
        "ideographic space\u3000",
        "line separator\u2028\nnext\u2029",
        "caf\xe9 \nna\xefve\u3000",
        "wide \u4e2d\u6587 \n\U0001f600\t",
        "kept \U0001f600\u3000\n\u3000",
        "\u3000\n\xa0",
        "\x00nul\x00 ",
    ],
)
@pytest.mark.parametrize("eachline", [True, False])
def test_matches_host_text_operations(text, eachline):
    assert put_color(text, "yellow", eachline) == reference_put_color(text, "yellow", eachline)


def test_wide_color_entries(monkeypatch):
    monkeypatch.setitem(colors.COLOR_MAP, "wide", "<\u4e2d>")
    monkeypatch.setitem(colors.COLOR_MAP, "clear", "</\U0001f600>")
    assert put_color("a \nb", "wide") == "<\u4e2d>a</\U0001f600>\n<\u4e2d>b</\U0001f600>"


def test_color_map_changes_take_effect(monkeypatch):
    monkeypatch.setitem(colors.COLOR_MAP, "pink", "<p>")
    monkeypatch.setitem(colors.COLOR_MAP, "clear", "</>")
    monkeypatch.setitem(colors.COLOR_MAP, "number", 7)
    monkeypatch.setitem(colors.COLOR_MAP, "empty", "")
    monkeypatch.delitem(colors.COLOR_MAP, "red")
    assert put_color("x", "pink") == "<p>x</>"
    assert put_color("x", "number") == "7x</>"
    assert put_color("x", "empty") == "x"
    assert put_color("x", "red") == "x"


def test_entries_shown_by_their_text_form(monkeypatch):
    class Blank:
        def __str__(self):
            return ""

    monkeypatch.setitem(colors.COLOR_MAP, "blank", Blank())
    monkeypatch.setitem(colors.COLOR_MAP, "clear", Blank())
    assert put_color("\na \n\nb", "blank") == "\na\n\nb"
    assert put_color("a \n", "blank", False) == "a \n"


def test_color_map_rebound(monkeypatch):
    monkeypatch.setattr(colors, "COLOR_MAP", {"red": "[", "clear": "]"})
    assert put_color("x", "red") == "[x]"


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "change, content, color",
    [
        (lambda patch: patch.delitem(colors.COLOR_MAP, "clear"), "x", "red"),
        (lambda patch: patch.delattr(colors, "COLOR_MAP"), "x", "red"),
        (None, "x", ["red"]),
        (None, Unprintable(), "red"),
    ],
    ids=["no clear entry", "no color map", "unhashable color", "content without text"],
)
@pytest.mark.parametrize("eachline", [True, False])
def test_errors_are_those_of_the_host_operations(monkeypatch, change, content, color, eachline):
    if change:
        change(monkeypatch)
    with pytest.raises(Exception) as expected:
        reference_put_color(content, color, eachline)
    with pytest.raises(Exception) as given:
        put_color(content, color, eachline)
    assert type(given.value) is type(expected.value)
    assert given.value.args == expected.value.args


def host_signature(content, color=None, eachline=True):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2, 3, 4), {}), (("x",), {"colour": "red"}), (("x", "red"), {"color": "red"}), ((), {"color": "red"})],
)
def test_argument_errors_are_the_hosts(args, kwargs):
    with pytest.raises(TypeError) as expected:
        host_signature(*args, **kwargs)
    with pytest.raises(TypeError) as given:
        put_color(*args, **kwargs)
    assert str(given.value) == str(expected.value).replace("host_signature", "put_color")


def test_c_level_entry():
    assert capsule_name(colors.__capi__["put_color"]) == "PyObject *(PyObject *, PyObject *, PyObject *)"
    entry = capi_entry(colors, "put_color", ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
    red, false = "red", False
    assert entry("a \nb", id(red), None) == RED + "a" + CLEAR + "\n" + RED + "b" + CLEAR
    assert entry("a \nb", id(red), id(false)) == RED + "a \nb" + CLEAR
    content = object()
    assert entry(content, None, None) is content
    unhashable = ["red"]
    with pytest.raises(TypeError, match="unhashable"):
        entry("x", id(unhashable), None)


def test_load_fails_without_logging_shim(run_python):
    proc = run_python(
        """
        import sys
        sys.modules["korvo.backends.logshim"] = None
        try:
            import korvo.common.colors
        except ImportError:
            print("refused")
        """
    )
    assert proc.stdout == "refused\n"


def test_each_loaded_module_reads_its_own_table(run_python):
    proc = run_python(
        """
        import importlib, sys
        first = importlib.import_module("korvo.common.colors")
        del sys.modules["korvo.common.colors"]
        second = importlib.import_module("korvo.common.colors")
        assert second is not first
        second.COLOR_MAP["red"] = "<red>"
        print(repr(first.put_color("x", "red")), repr(second.put_color("x", "red")))
        """
    )
    assert proc.stdout == repr(RED + "x" + CLEAR) + " " + repr("<red>x" + CLEAR) + "\n"
