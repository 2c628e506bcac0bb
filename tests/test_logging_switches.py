import sys

import pytest

from korvo.common import environ
from korvo.common import logging as klogging

SWITCH_VARIABLES = ["KORVO_DEBUG", "DEBUG", "KORVO_QUIET", "QUIET", "KORVO_COLOR", "COLOR"]


class Terminal:
    def __init__(self, answer):
        self.answer = answer

    def isatty(self):
        return self.answer

    def write(self, text):
        return len(text)

    def flush(self):
        pass


@pytest.fixture
def switches(monkeypatch):
    """Clears the six switch variables; returns a setter for them."""
    for name in SWITCH_VARIABLES:
        monkeypatch.delenv(name, raising=False)

    def set_variables(**values):
        for name, value in values.items():
            if value is not None:
                monkeypatch.setenv(name, value)

    return set_variables


@pytest.mark.parametrize("primary, fallback, expected", [
    (None, None, False),
    ("0", "1", False),
    ("", "1", True),
    (None, "off", False),
    (None, "FALSE", False),
    (None, "Off", False),
    (None, "no", True),
    (None, "2", True),
    (None, " 1", True),
    ("1", None, True),
    ("Yes", "0", True),
])
def test_debug_switch(switches, primary, fallback, expected):
    switches(KORVO_DEBUG=primary, DEBUG=fallback)
    assert klogging.get_debug_status() is expected


@pytest.mark.parametrize("primary, fallback, expected", [
    (None, None, False),
    (None, "TRUE", True),
    (None, "1", True),
    (None, "yes", False),
    (None, "on", False),
    (None, "off", False),
    (None, " 1", False),
    ("0", "1", False),
    ("1", None, True),
    ("", "true", True),
])
def test_quiet_switch(switches, primary, fallback, expected):
    switches(KORVO_QUIET=primary, QUIET=fallback)
    assert klogging.get_quiet_status() is expected


@pytest.mark.parametrize("primary, fallback, tty, expected", [
    (None, None, True, True),
    (None, None, False, False),
    (None, "Always", False, True),
    (None, "FORCE", False, True),
    (None, "on", False, True),
    (None, "1", False, True),
    (None, "AUTO", True, True),
    (None, "AUTO", False, False),
    ("", "auto", True, True),
    (None, "maybe", True, False),
    (None, " 1", True, False),
    ("off", "force", True, False),
    ("0", None, True, False),
    ("", "on", False, True),
])
def test_color_switch(switches, monkeypatch, primary, fallback, tty, expected):
    switches(KORVO_COLOR=primary, COLOR=fallback)
    monkeypatch.setattr(sys, "stderr", Terminal(tty))
    assert klogging.get_color_status() is expected


def test_color_switch_returns_what_the_terminal_test_answers(switches, monkeypatch):
    answer = object()
    monkeypatch.setattr(sys, "stderr", Terminal(answer))
    assert klogging.get_color_status() is answer


@pytest.mark.parametrize("stream", ["missing", None, object()])
def test_color_switch_without_usable_stderr_means_no_terminal(switches, monkeypatch, stream):
    if stream == "missing":
        monkeypatch.delattr(sys, "stderr")
    else:
        monkeypatch.setattr(sys, "stderr", stream)
    assert klogging.get_color_status() is False


@pytest.fixture
def layers():
    """Pushes environment layers; clears them afterwards."""
    made = []

    def push(**values):
        layer = environ.push(**values)
        made.append(layer)
        return layer

    yield push
    for layer in reversed(made):
        layer.clear()


def test_newer_layer_wins_over_older_layer_and_process_environment(switches, layers):
    switches(KORVO_DEBUG="1")
    layers(KORVO_DEBUG="1")
    assert klogging.get_debug_status() is True
    newer = layers(KORVO_DEBUG="0")
    assert klogging.get_debug_status() is False
    newer.clear()
    assert klogging.get_debug_status() is True


def test_layer_holding_empty_primary_lets_fallback_decide(switches, layers):
    switches(KORVO_QUIET="0", QUIET="1")
    assert klogging.get_quiet_status() is False
    layers(KORVO_QUIET="")
    assert klogging.get_quiet_status() is True


def host_reader():
    pass


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"env": "KORVO_DEBUG"})])
@pytest.mark.parametrize("reader", ["get_debug_status", "get_quiet_status", "get_color_status"])
def test_switch_readers_take_no_arguments(reader, args, kwargs):
    with pytest.raises(TypeError) as expected:
        host_reader(*args, **kwargs)
    with pytest.raises(TypeError) as given:
        getattr(klogging, reader)(*args, **kwargs)
    assert str(given.value) == str(expected.value).replace("host_reader", reader)
