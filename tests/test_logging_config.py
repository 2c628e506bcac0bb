import ctypes
import itertools
import logging
import os
import pickle
import sys

import pytest

import korvo
from korvo.common import environ
from korvo.common import logging as klogging

from helpers import capi_entry

SWITCH_VARIABLES = ["KORVO_DEBUG", "DEBUG", "KORVO_QUIET", "QUIET", "KORVO_COLOR", "COLOR"]
_names = itertools.count()


@pytest.fixture(autouse=True)
def switches(monkeypatch):
    for name in SWITCH_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch.setenv


@pytest.fixture(autouse=True)
def package_level():
    level = korvo.logger.level
    yield
    korvo.logger.setLevel(level)


@pytest.fixture
def logger():
    """A logger below the package logger; its level is reset afterwards."""
    made = logging.getLogger("korvo.test-config%d" % next(_names))
    yield made
    made.setLevel(logging.NOTSET)


@pytest.fixture
def main_logger():
    main = logging.getLogger("__main__")
    handlers, level = list(main.handlers), main.level
    yield
    main.handlers[:] = handlers
    main.setLevel(level)


def test_class_layout():
    cls = klogging.LoggingConfig
    assert cls.__bases__ == (environ.StackHolder,)
    assert cls.__module__ == "korvo.common.logging" and cls.__name__ == "LoggingConfig"
    for name in ["set_loggers", "set_debug", "unset_debug", "set_quiet", "unset_quiet", "__enter__", "__exit__",
                 "__reduce__", "__setstate__"]:
        assert name in vars(cls), name
    assert not hasattr(cls, "_reconfigureLogger") and not hasattr(cls, "loggers")
    assert not hasattr(cls, "__del__")


def test_constructor_makes_a_layer_on_the_stack(logger):
    before = len(environ.env_stack)
    layer = klogging.LoggingConfig(logger)
    assert layer.affect_system is True and layer.level == len(environ.env_stack) == before + 1
    assert layer.get("KORVO_DEBUG", None) is None


def test_debug_for_named_loggers_and_restore(main_logger):
    assert "KORVO_DEBUG" not in os.environ
    layer = klogging.using_config(["korvo", "__main__"], debug=True)
    main = logging.getLogger("__main__")
    assert os.environ["KORVO_DEBUG"] == "1" and layer.get("KORVO_DEBUG") == "1"
    assert korvo.logger.level == logging.DEBUG and main.level == logging.DEBUG
    with layer as entered:
        assert entered is layer
    assert "KORVO_DEBUG" not in os.environ
    assert korvo.logger.level == logging.INFO and main.level == logging.INFO


def test_quiet_alone(logger):
    with klogging.using_config(logger, quiet=True):
        assert os.environ["KORVO_QUIET"] == "1" and "KORVO_DEBUG" not in os.environ
        assert logger.level == logging.ERROR
    assert logger.level == logging.INFO


def test_quiet_wins_over_debug(logger):
    with klogging.using_config(logger, debug=True, quiet=True):
        assert logger.level == logging.ERROR
        assert os.environ["KORVO_DEBUG"] == "1" and os.environ["KORVO_QUIET"] == "1"


def test_debug_off_hides_the_fallback_variable_until_left(switches, logger):
    switches("DEBUG", "1")
    with klogging.using_config(logger, debug=False):
        assert os.environ["KORVO_DEBUG"] == "0" and logger.level == logging.INFO
    assert "KORVO_DEBUG" not in os.environ and logger.level == logging.DEBUG


@pytest.mark.parametrize("loggers", [None, [], ()])
def test_without_loggers_the_package_logger_follows(loggers):
    with klogging.using_config(loggers, debug=True):
        assert korvo.logger.level == logging.DEBUG
    assert korvo.logger.level == logging.INFO


def test_set_loggers_replaces_or_keeps(logger):
    other = logging.getLogger(logger.name + ".other")
    layer = klogging.LoggingConfig(logger)
    layer.set_loggers((other, "korvo"))
    for kept in [None, [], "", ()]:
        layer.set_loggers(kept)
    layer.set_debug()
    assert other.level == logging.DEBUG and korvo.logger.level == logging.DEBUG
    assert logger.level == logging.NOTSET
    layer.clear()
    other.setLevel(logging.NOTSET)


def test_a_set_is_one_element_and_cannot_be_recorded(logger):
    layer = klogging.LoggingConfig()
    with pytest.raises(TypeError, match="unhashable type: 'set'"):
        layer.set_loggers({logger})
    with pytest.raises(TypeError):
        layer.set_loggers()


def test_exception_in_the_block_still_restores(logger):
    with pytest.raises(RuntimeError):
        with klogging.using_config(logger, debug=True):
            raise RuntimeError("inside")
    assert "KORVO_DEBUG" not in os.environ and logger.level == logging.INFO


def test_unset_restores_the_variable_but_not_the_levels(logger):
    layer = klogging.using_config(logger, debug=True, quiet=False)
    layer.unset_debug()
    assert "KORVO_DEBUG" not in os.environ and logger.level == logging.DEBUG
    layer.unset_quiet()
    assert "KORVO_QUIET" not in os.environ
    assert layer.get("KORVO_DEBUG", None) is None
    layer.clear()


def test_host_subclass_overrides_set_and_unset(logger):
    calls = []

    class Recording(klogging.LoggingConfig):
        def set(self, key, value):
            calls.append(("set", key, value))
            super().set(key, value)

        def unset(self, key):
            calls.append(("unset", key))
            super().unset(key)

    layer = Recording(logger)
    layer.set_debug(0)
    layer.unset_debug()
    assert calls == [("set", "KORVO_DEBUG", "0"), ("unset", "KORVO_DEBUG")]
    assert logger.level == logging.INFO
    layer.clear()


def test_failed_reapplication_is_reported_not_raised(capsys, monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    layer = klogging.LoggingConfig(7)
    assert layer.set_debug(True) is None
    assert os.environ["KORVO_DEBUG"] == "1"
    assert "AttributeError: 'int' object has no attribute 'setLevel'" in capsys.readouterr().err
    assert [(report.object, type(report.exc_value)) for report in reports] == [
        ("korvo.common.logging.LoggingConfig._reconfigureLogger", AttributeError)]
    reports.clear()  # the report's traceback holds this frame
    layer.clear()


def test_failed_reapplication_is_shown_through_the_exception_hook(capsys, monkeypatch):
    events = []
    monkeypatch.setattr(sys, "excepthook", lambda *error: events.append(("hook", error[0], str(error[1]))))
    monkeypatch.setattr(sys, "unraisablehook", lambda report: events.append(("ignored", report.object)))
    layer = klogging.LoggingConfig([5])
    layer.set_debug()
    assert events == [("hook", AttributeError, "'int' object has no attribute 'setLevel'"),
                      ("ignored", "korvo.common.logging.LoggingConfig._reconfigureLogger")]
    assert capsys.readouterr().err == ""
    layer.clear()


def test_package_without_logger_is_reported(run_python):
    proc = run_python("""
        import os
        import korvo
        from korvo.common import logging as klogging
        del korvo.logger
        layer = klogging.using_config(None, debug=True)
        assert os.environ["KORVO_DEBUG"] == "1"
        print("went on")
    """)
    assert proc.stdout == "went on\n"
    assert proc.stderr.count("AttributeError: module 'korvo' has no attribute 'logger'") == 2
    assert "Exception ignored in: 'korvo.common.logging.LoggingConfig._reconfigureLogger'" in proc.stderr


def test_configure_error_on_the_package_logger_is_logged_through_it(run_python):
    proc = run_python("""
        import korvo
        from korvo.common import logging as klogging
        def refuse(level):
            raise ValueError("no level for you")
        korvo.logger.setLevel = refuse
        klogging.using_config(None, debug=True)
    """)
    lines = proc.stderr.splitlines()
    assert lines[0].endswith(" korvo] no level for you")
    assert lines[-1] == "  ValueError: no level for you"
    assert "Exception ignored" not in proc.stderr


def test_c_level_using_config(logger):
    entry = capi_entry(klogging, "using_config", ctypes.py_object, ctypes.py_object, ctypes.c_void_p, ctypes.c_void_p)
    layer = entry(logger, None, None)
    assert isinstance(layer, klogging.LoggingConfig) and logger.level == logging.NOTSET
    true = ctypes.c_void_p(id(True))
    with entry(logger, true, None):
        assert logger.level == logging.DEBUG
    with pytest.raises(TypeError):
        entry({logger}, None, None)


def test_pickle_round_trip(logger):
    layer = klogging.using_config(logger, debug=True)
    copy = pickle.loads(pickle.dumps(layer))
    assert type(copy) is klogging.LoggingConfig
    assert copy.level == layer.level and copy.affect_system is True
    assert copy.get("KORVO_DEBUG") == "1"
    state = layer.__reduce__()
    assert state[0] is klogging._unpickle_LoggingConfig
    assert state[1] == (klogging.LoggingConfig, 0x49e71f6, None)
    assert state[2] == (True, [("KORVO_DEBUG", False, "")], {"KORVO_DEBUG": "1"}, layer.level, {logger})
    copy.__setstate__((False, None, None, 3, None))
    assert copy.__reduce__() == (klogging._unpickle_LoggingConfig,
                                 (klogging.LoggingConfig, 0x49e71f6, (False, None, None, 3, None)))
    copy.__setstate__((False, [], {}, 3, None))
    layer.clear()


def test_pickle_keeps_a_subclass_dictionary(logger):
    global Tagged

    class Tagged(klogging.LoggingConfig):
        pass

    layer = Tagged()
    layer.tag = "x"
    copy = pickle.loads(pickle.dumps(layer))
    assert type(copy) is Tagged and copy.tag == "x"


def test_subclass_state_carries_the_instance_dictionary_from_the_start():
    global Plain

    class Plain(klogging.LoggingConfig):
        pass

    layer = Plain()
    reduced = layer.__reduce__()
    vars(layer)
    assert layer.__reduce__() == reduced
    assert reduced[1] == (Plain, 0x49e71f6, None)
    assert reduced[2] == (True, [], {}, layer.level, None, {})
    assert type(pickle.loads(pickle.dumps(layer))) is Plain


def test_destroyed_subclass_layer_restores_the_environment():
    class Quiet(klogging.LoggingConfig):
        pass

    layer = Quiet()
    layer.set_quiet()
    assert os.environ["KORVO_QUIET"] == "1"
    del layer
    assert "KORVO_QUIET" not in os.environ


def test_unpickle_checks(logger):
    with pytest.raises(pickle.PickleError) as error:
        klogging._unpickle_LoggingConfig(klogging.LoggingConfig, 0x3b35c7c, None)
    assert str(error.value) == ("Incompatible checksums (62086268 vs 0x49e71f6 = "
                                "(affect_system, back_log, env_layer, level, loggers))")
    before = len(environ.env_stack)
    bare = klogging._unpickle_LoggingConfig(klogging.LoggingConfig, 77492726, None)
    assert len(environ.env_stack) == before and bare.level == 0 and bare.affect_system is False
    with pytest.raises(TypeError, match="^Expected tuple, got list$"):
        bare.__setstate__([True, None, None, 1, None])
    with pytest.raises(TypeError, match="^Expected set, got list$"):
        bare.__setstate__((True, None, None, 1, [logger]))
    assert bare.level == 0
    bare.__setstate__((False, [], {}, 0, None))
    with pytest.raises(TypeError):
        klogging._unpickle_LoggingConfig(environ.StackHolder, 0x49e71f6, None)


def test_restored_layer_applies_its_records_when_cleared():
    layer = klogging.LoggingConfig()
    layer.set_quiet()
    copy = pickle.loads(pickle.dumps(layer))
    layer.unset_quiet()
    os.environ["KORVO_QUIET"] = "1"
    copy.clear()
    assert "KORVO_QUIET" not in os.environ


def test_layers_are_collected_with_their_cycles(logger):
    import gc
    import weakref

    class Cyclic(klogging.LoggingConfig):
        pass

    layer = Cyclic(logger)
    layer.set_debug()
    layer.me = layer
    ref = weakref.ref(layer)
    del layer
    gc.collect()
    assert ref() is None
    assert "KORVO_DEBUG" not in os.environ
