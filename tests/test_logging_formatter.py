import logging
import sys

import pytest

from korvo.common import logging as klogging

YELLOW, RED, CYAN, BLUE, RESET = "\x1b[33m", "\x1b[31m", "\x1b[36m", "\x1b[34m", "\x1b[0m"


def record(level=logging.INFO, msg="hello", exc_info=None, sinfo=None):
    return logging.LogRecord("korvo.test", level, "/src/mod.py", 7, msg, (), exc_info, "func", sinfo)


def failure():
    try:
        raise ValueError("bad value")
    except ValueError:
        return sys.exc_info()


def test_formatter_is_a_host_formatter_class():
    cls = klogging.ColorizingFormatter
    assert cls.__bases__ == (logging.Formatter,)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("korvo.common.logging", "ColorizingFormatter",
                                                                  "ColorizingFormatter")
    methods = ["__init__", "addFormatRule", "_setColorizedFormat", "_colorizeText", "format", "formatStack",
               "formatException", "setColor", "setColors", "setLevelFormat", "setLevelColor"]
    # The class defines its methods in this order.
    assert [name for name in vars(cls) if name in methods] == methods


def test_new_formatter_formats_with_its_constructor_format_and_no_colour():
    formatter = klogging.ColorizingFormatter("%(levelname)s:%(message)s", "%Y")
    assert formatter._format_rules == [] and formatter._colors == {}
    assert formatter._default_fmt == "%(levelname)s:%(message)s"
    assert formatter.datefmt == "%Y"
    assert formatter.format(record(logging.ERROR)) == "ERROR:hello"


def test_default_format_is_the_host_default_without_a_format():
    assert klogging.ColorizingFormatter()._default_fmt == logging.Formatter()._fmt
    assert klogging.ColorizingFormatter("")._default_fmt == logging.Formatter()._fmt


def test_newest_matching_rule_decides_and_stays_in_force():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setLevelFormat(logging.INFO, "old %(message)s")
    formatter.setLevelFormat("INFO", "new %(message)s")
    assert formatter.format(record()) == "new hello"
    assert formatter._fmt == formatter._style._fmt == "new %(message)s"
    assert formatter.format(record(logging.DEBUG)) == "hello"
    assert formatter._fmt == formatter._style._fmt == "%(message)s"


def test_matching_rule_without_format_gives_the_default_format():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setLevelFormat(logging.INFO, "rule %(message)s")
    formatter.addFormatRule(klogging.FilterCondition(level=logging.INFO))
    assert formatter._format_rules[0][1] is None
    assert formatter.format(record()) == "hello"


def test_any_filter_object_can_be_a_rule():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.addFormatRule(logging.Filter("korvo"), "korvo says %(message)s")
    assert formatter.format(record()) == "korvo says hello"


@pytest.mark.parametrize("level, applies", [(logging.WARNING, True), ("WARNING", True), ("warning", False)])
def test_level_format_name_test_is_case_sensitive(level, applies):
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setLevelFormat(level, "W %(message)s")
    assert formatter.format(record(logging.WARNING)) == ("W hello" if applies else "hello")


def test_level_colour_keys_are_lower_case_on_both_sides():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setLevelColor("warning", "YELLOW")
    assert formatter._colors == {"warning": "yellow"}
    assert formatter.format(record(logging.WARNING)) == YELLOW + "hello" + RESET


def test_unnamed_level_colour_uses_the_generic_level_name():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setLevelColor(25, "red")
    assert formatter._colors == {"level 25": "red"}
    assert formatter.format(record(25)) == RED + "hello" + RESET


def test_colour_keywords_drop_every_color_prefix():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColors(color_info="Cyan", COLOR_Debug="blue", warning="red")
    formatter.setColor("colorcolor_ERROR", "yellow")
    assert formatter._colors == {"info": "cyan", "debug": "blue", "warning": "red", "colorerror": "yellow"}
    formatter.setColor(b"COLOR_info", None)
    formatter.setColor("stack", None)
    assert "info" not in formatter._colors


def test_colours_are_stored_untested_and_only_known_names_colour():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColors(info="magenta", default="blue", warning="")
    assert formatter.format(record(logging.INFO)) == "hello"
    assert formatter.format(record(logging.WARNING)) == BLUE + "hello" + RESET
    assert formatter.format(record(logging.ERROR)) == BLUE + "hello" + RESET


def test_record_without_colour_comes_back_as_the_host_formats_it():
    formatter = klogging.ColorizingFormatter("[%(asctime)s] %(message)s", "%Y")
    formatter.setColor("info", "cyan")
    rec = record(logging.ERROR, msg="a\nb  ")
    assert formatter.format(rec) == logging.Formatter("[%(asctime)s] %(message)s", "%Y").format(rec)


def test_coloured_lines_are_coloured_one_by_one():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColor("info", "cyan")
    assert formatter.format(record(msg="one  \ntwo")) == CYAN + "one" + RESET + "\n" + CYAN + "two" + RESET


def test_uncoloured_exception_text_is_indented_and_trimmed():
    formatter = klogging.ColorizingFormatter("%(message)s")
    text = formatter.formatException(failure())
    assert not text.endswith("\n")
    lines = text.split("\n")
    assert lines[0] == "  Traceback (most recent call last):"
    assert lines[-1] == "  ValueError: bad value"
    assert all(line.startswith("  ") for line in lines)


@pytest.mark.parametrize("colors, expected", [
    ({"error": "yellow"}, YELLOW),
    ({"exception": "red", "error": "yellow"}, RED),
    ({"default": "blue"}, None),
])
def test_exception_colour_falls_back_to_error_only(colors, expected):
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColors(**colors)
    for line in formatter.formatException(failure()).split("\n"):
        assert line.startswith(expected + "  ") if expected else line.startswith("  ")


@pytest.mark.parametrize("colors, expected", [
    ({"debug": "yellow"}, YELLOW + "  frame one" + RESET + "\n" + YELLOW + "  frame two" + RESET),
    ({"stack": "red", "debug": "yellow"}, RED + "  frame one" + RESET + "\n" + RED + "  frame two" + RESET),
    ({"default": "blue"}, "  frame one\n  frame two"),
])
def test_stack_colour_falls_back_to_debug_never_default(colors, expected):
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColors(**colors)
    assert formatter.formatStack("frame one\nframe two \n\n") == expected


def test_exception_lines_carry_the_level_colour_then_their_own():
    formatter = klogging.ColorizingFormatter("%(message)s")
    formatter.setColors(error="yellow", exception="red")
    lines = formatter.format(record(logging.ERROR, exc_info=failure())).split("\n")
    assert lines[0] == YELLOW + "hello" + RESET
    assert lines[-1] == YELLOW + RED + "  ValueError: bad value" + RESET + RESET


def test_formatting_leaves_the_cached_exception_text_alone():
    coloured = klogging.ColorizingFormatter("%(message)s")
    coloured.setColors(error="yellow")
    rec = record(logging.ERROR, exc_info=failure())
    assert "\x1b[" in coloured.format(rec)
    assert rec.exc_text is None
    plain = logging.Formatter("%(message)s").format(rec)
    assert "\x1b[" not in plain
    rec.exc_text = "cached text"
    assert coloured.format(rec).endswith("cached text" + RESET)
    assert rec.exc_text == "cached text"


def test_stack_information_is_appended_indented():
    formatter = klogging.ColorizingFormatter("%(message)s")
    assert formatter.format(record(sinfo="Stack (most recent call last):\n  here")) == (
        "hello\n  Stack (most recent call last):\n    here")


def test_filter_condition():
    anything = klogging.FilterCondition()
    assert anything.rules == {} and anything.filter(record(logging.CRITICAL)) is True
    by_number = klogging.FilterCondition(level=10, other="ignored")
    assert by_number.rules == {"level": 10, "other": "ignored"}
    renamed = record(10)
    renamed.levelname = "TRACE"
    assert by_number.filter(renamed) is True
    assert by_number.filter(record(20)) is False
    by_name = klogging.FilterCondition(level="INFO")
    assert by_name.filter(record(20)) is True and by_name.filter(record(10)) is False
    assert isinstance(anything, logging.Filter) and anything.name == ""
    with pytest.raises(TypeError):
        klogging.FilterCondition(10)


def test_get_level_string():
    assert klogging.getLevelString(logging.INFO) == "INFO"
    assert klogging.getLevelString(True) == logging.getLevelName(True)
    assert klogging.getLevelString(33) == "Level 33"
    text = "whatever it says"
    assert klogging.getLevelString(text) is text


@pytest.mark.parametrize("call, message", [
    (lambda f: klogging.getLevelString(None), "Invalid type of argument `level` is given: expected int or str, "
                                              "but given NoneType"),
    (lambda f: klogging.getLevelString(1.5), "Invalid type of argument `level` is given: expected int or str, "
                                             "but given float"),
    (lambda f: f.setLevelFormat(b"INFO", "x"), "Invalid type of argument `level` is given: expected int or str, "
                                               "but given bytes"),
    (lambda f: f.setLevelColor(None, "red"), "Invalid type of argument `level` is given: expected int or str, "
                                             "but given NoneType"),
    (lambda f: f.setColor(1, "red"), "Invalid type of argument `keyword` is given: expected str or bytes, "
                                     "but given int"),
    (lambda f: f.setColor("info", 1), "Invalid type of argument `color_name` is given: expected str, "
                                      "but given int"),
])
def test_wrong_argument_types(call, message):
    formatter = klogging.ColorizingFormatter()
    with pytest.raises(TypeError) as error:
        call(formatter)
    assert str(error.value) == message
    assert formatter._colors == {} and formatter._format_rules == []


def test_set_colors_stops_at_the_first_failure():
    formatter = klogging.ColorizingFormatter()
    with pytest.raises(TypeError):
        formatter.setColors(info="red", debug=3, error="blue")
    assert formatter._colors == {"info": "red"}


def test_unpacking_errors():
    formatter = klogging.ColorizingFormatter()
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        formatter.formatException(failure()[:2])
    formatter._format_rules.append([klogging.FilterCondition(), "x", "y"])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        formatter.format(record())


def test_format_goes_through_the_build_shim_declaration(run_python):
    run_python("""
        import sys, types
        declared = []
        accelerator = types.ModuleType("korvo.backends.accelerator")
        def declare(**kw):
            declared.append(kw)
            return lambda func: ("declared", func)
        accelerator.locals = declare
        sys.modules["korvo.backends.accelerator"] = accelerator
        from korvo.common import logging as klogging
        assert declared == [{"text": str}], declared
        kept = klogging.ColorizingFormatter.__dict__["format"]
        assert kept[0] == "declared" and kept[1].__name__ == "format"
    """)


def test_overridden_methods_are_honoured():
    class Shouting(klogging.ColorizingFormatter):
        def _colorizeText(self, record, text):
            return text.upper()

    class Never(klogging.FilterCondition):
        def filter(self, record):
            return False

    formatter = Shouting("%(message)s")
    formatter.addFormatRule(Never(), "never %(message)s")
    assert formatter.format(record()) == "HELLO"
    chosen = []
    formatter._setColorizedFormat = lambda fmt, rec: chosen.append(fmt)
    formatter.format(record())
    assert chosen == ["%(message)s"]
