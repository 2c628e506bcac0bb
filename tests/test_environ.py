import contextlib
import gc
import logging
import os
import pickle
import sys
import types

import pytest

from korvo.backends import buildshim, logshim
from korvo.common import environ
from korvo.common.environ import StackHolder, get_env, push

from helpers import call_error, kept_records

CHECKSUM = 0x3B35C7C
A, B, C = "KORVO_TEST_ENV_A", "KORVO_TEST_ENV_B", "KORVO_TEST_ENV_C"


@pytest.fixture(autouse=True)
def restore_environment():
    saved = dict(os.environ)
    layers = len(environ.env_stack)
    yield
    gc.collect()
    # Layers stay on the stack for good; empty the ones this test left behind.
    for layer in environ.env_stack[layers:]:
        layer.clear()
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture
def env_log():
    """Records of the module logger, whatever handlers the package loggers have."""
    with kept_records(environ.logger) as handler:
        yield handler


def messages(log, level=logging.DEBUG):
    return [r.getMessage() for r in log.records if r.levelno == level]


def back_log(holder):
    return holder.__reduce__()[2][1]


@contextlib.contextmanager
def unraisable_reports():
    # Only copies of the report's parts: keeping the report itself would keep
    # its traceback, and with it the holder, alive.
    reports = []
    saved = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append(
        types.SimpleNamespace(exc_type=report.exc_type, message=str(report.exc_value), object=report.object)
    )
    try:
        yield reports
    finally:
        sys.unraisablehook = saved


def test_module_attributes():
    assert environ.__doc__ == "this module provides globally shared stack of environment"
    assert StackHolder.__doc__ == "Class to manage layer on the stack of environment variables"
    assert StackHolder.__module__ == "korvo.common.environ"
    assert environ.os is os
    assert environ.logging is logshim
    assert environ.buildshim is buildshim
    assert environ.logger is logging.getLogger("korvo.common.environ")
    assert type(environ.env_stack) is list
    assert StackHolder.set.__doc__.splitlines()[0] == "Set new configuration"
    assert "value of variable (must be string)" in StackHolder.set.__doc__
    assert StackHolder.get.__doc__.splitlines()[0] == "Get configuration"
    assert ":return: configured value" in StackHolder.get.__doc__


def test_constructor_pushes_a_dictionary_and_leaves_the_environment_alone():
    os.environ.pop(A, None)
    before = len(environ.env_stack)
    holder = StackHolder()
    assert holder.affect_system is True
    assert holder.level == before + 1 == len(environ.env_stack)
    assert environ.env_stack[-1] == {}
    assert A not in os.environ
    off = StackHolder(affect_system=0)
    assert off.affect_system is False and off.level == before + 2
    with pytest.raises(AttributeError):
        holder.level = 3
    with pytest.raises(AttributeError):
        holder.affect_system = False
    with pytest.raises(AttributeError):
        holder.anything = 1


def test_running_the_constructor_again_pushes_another_dictionary():
    holder = StackHolder(False)
    holder.set(A, "first")
    first = environ.env_stack[-1]
    holder.__init__()
    assert holder.affect_system is True
    assert holder.level == len(environ.env_stack)
    assert first == {A: "first"} and environ.env_stack[-1] == {}
    assert get_env(A) == "first"


def test_set_writes_through_and_clear_restores():
    os.environ.pop(A, None)
    os.environ[B] = "before"
    holder = StackHolder()
    holder.set(A, "one")
    holder.set(B, "two")
    holder.set(B, "three")
    assert (os.environ[A], os.environ[B]) == ("one", "three")
    assert holder.get(A) == "one" and holder.get(B) == "three"
    assert back_log(holder) == [(A, False, ""), (B, True, "before"), (B, True, "two")]
    assert holder.clear() is None
    assert A not in os.environ and os.environ[B] == "before"
    assert holder.get(A) == "" and back_log(holder) == []


def test_get_looks_at_its_own_layer_only():
    os.environ[A] = "system"
    older = StackHolder()
    older.set(B, "older")
    holder = StackHolder()
    assert holder.get(A) == "" and holder.get(B) == ""
    assert holder.get(B, "fallback") == "fallback" and holder.get(B, None) is None
    holder.set(B, "mine")
    assert holder.get(key=B, default=None) == "mine"


def test_get_env_walks_the_layers_newest_first():
    os.environ[A] = "system"
    os.environ.pop(B, None)
    assert get_env(A) == "system"
    assert get_env(A, "d", False) == "d"
    assert get_env(B) is None and get_env(B, "d") == "d" and get_env(key=B, default="d", system=True) == "d"
    older = StackHolder(False)
    older.set(A, "older")
    assert get_env(A) == "older"
    newer = StackHolder(False)
    newer.set(A, "")
    assert get_env(A) == "" and get_env(A, system=False) == ""
    newer.clear()
    assert get_env(A) == "older"
    older.clear()
    assert get_env(A) == "system"


def test_affect_system_off_keeps_the_environment():
    os.environ[A] = "system"
    holder = StackHolder(False)
    holder.set(A, "layer")
    assert os.environ[A] == "system" and holder.get(A) == "layer" and back_log(holder) == []
    holder.clear()
    assert os.environ[A] == "system" and holder.get(A) == ""


def test_unset_restores_one_name_only():
    os.environ[A] = "a0"
    os.environ.pop(B, None)
    holder = StackHolder()
    holder.set(A, "a1")
    holder.set(B, "b1")
    holder.set(A, "a2")
    holder.unset(A)
    assert os.environ[A] == "a0" and os.environ[B] == "b1"
    assert holder.get(A, None) is None and holder.get(B) == "b1"
    assert back_log(holder) == [(B, False, "")]
    holder.unset(C)
    assert C not in os.environ and os.environ[A] == "a0"
    holder.clear()
    assert B not in os.environ and os.environ[A] == "a0"


def test_layers_cleared_out_of_order_restore_their_own_records():
    os.environ.pop(A, None)
    older, newer = StackHolder(), StackHolder()
    older.set(A, "older")
    newer.set(A, "newer")
    older.clear()
    assert A not in os.environ
    newer.clear()
    assert os.environ[A] == "older"


@pytest.mark.parametrize("undo", ["clear", "unset"])
def test_removing_a_name_that_is_already_gone_logs_and_goes_on(env_log, undo):
    os.environ.pop(A, None)
    os.environ[B] = "b0"
    holder = StackHolder()
    holder.set(B, "b1")
    holder.set(A, "a1")
    del os.environ[A]
    if undo == "clear":
        holder.clear()
        assert os.environ[B] == "b0"
    else:
        holder.unset(A)
        assert back_log(holder) == [(B, True, "b0")]
    [error] = [r for r in env_log.records if r.levelno == logging.ERROR]
    assert isinstance(error.msg, KeyError) and error.msg.args == (A,)
    assert error.exc_info[1] is error.msg and error.exc_info[2] is not None


@pytest.mark.parametrize("os_stub", [None, types.SimpleNamespace(environ={})])
def test_restoring_needs_a_reachable_environment(env_log, monkeypatch, os_stub):
    os.environ.pop(A, None)
    os.environ[B] = "b0"
    holder = StackHolder()
    holder.set(A, "a1")
    holder.set(B, "b1")
    monkeypatch.setattr(environ, "os", os_stub)
    holder.clear()
    assert os.environ[A] == "a1" and os.environ[B] == "b1"
    assert os_stub is None or os_stub.environ == {}
    assert messages(env_log)[-2:] == [f"record back {B}='<2 chars>' to env", f"unset key from env: {A}"]
    assert back_log(holder) == []


def test_a_failed_restoring_write_stops_the_walk(monkeypatch):
    os.environ[A] = "a0"
    os.environ[B] = "b0"
    holder = StackHolder()
    holder.set(A, "a1")
    holder.set(B, "b1")

    class Refusing(dict):
        def __setitem__(self, key, value):
            raise OSError("refused")

    monkeypatch.setattr(environ, "os", types.SimpleNamespace(environ=Refusing(x="1")))
    with pytest.raises(OSError, match="refused"):
        holder.clear()
    assert back_log(holder) == [(A, True, "a0"), (B, True, "b0")]
    assert holder.get(A) == "a1"
    monkeypatch.undo()
    holder.clear()
    assert os.environ[A] == "a0" and os.environ[B] == "b0"


def test_with_block_clears_and_lets_exceptions_through():
    os.environ.pop(A, None)
    holder = StackHolder()
    with pytest.raises(ZeroDivisionError):
        with holder as entered:
            assert entered is holder
            holder.set(A, "inside")
            1 / 0
    assert A not in os.environ and holder.get(A) == ""
    assert holder.__exit__(None, None, None) is None


def test_lifecycle_messages(env_log):
    holder = StackHolder()
    with holder:
        pass
    del holder
    assert messages(env_log) == [
        "initializing environ stack",
        "entering environ stack",
        "exiting from environ stack",
        "deallocating environ stack",
    ]


@pytest.mark.parametrize("name", ["KORVO_DEBUG", "DEBUG", "KORVO_QUIET", "QUIET", "KORVO_COLOR", "COLOR"])
def test_switch_values_are_logged_as_they_are(env_log, name):
    os.environ[name] = "before"
    holder = StackHolder()
    holder.set(name, "on")
    holder.clear()
    assert messages(env_log)[-2:] == [f"setting {name}='on' in env", f"record back {name}='before' to env"]


def test_other_values_are_masked(env_log):
    os.environ[A] = "old secret"
    os.environ.pop(B, None)
    holder = StackHolder()
    holder.set(A, "s3cr3t-t0k3n")
    holder.set(B, "x")
    with pytest.raises(TypeError):
        holder.set(C, None)
    holder.clear()
    assert messages(env_log)[-5:] == [
        f"setting {A}='<12 chars>' in env",
        f"setting {B}='<1 char>' in env",
        f"setting {C}='None' in env",
        f"unset key from env: {B}",
        f"record back {A}='<10 chars>' to env",
    ]
    assert not any("s3cr3t" in m or "old secret" in m for m in messages(env_log))


def test_push_sets_keywords_as_text():
    os.environ.pop(A, None)
    layer = push(**{A: 5, B: "b"})
    assert type(layer) is StackHolder and layer.affect_system is True
    assert os.environ[A] == "5" and get_env(A) == "5" and layer.get(B) == "b"
    empty = push()
    assert type(empty) is StackHolder and empty.affect_system is True and empty.get(A) == ""
    assert empty.level == len(environ.env_stack)
    del layer
    assert A not in os.environ


def test_push_uses_the_class_and_its_set():
    calls = []

    class Recording(StackHolder):
        def set(self, key, value):
            calls.append((key, value))
            super().set(key, value)

    assert type(push(Recording)) is Recording
    layer = push(Class=Recording, **{B: None, A: 1.5})
    assert type(layer) is Recording and calls == [(B, "None"), (A, "1.5")] and layer.get(A) == "1.5"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: push(StackHolder, StackHolder), "push() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: push(StackHolder, Class=StackHolder), "push() got multiple values for argument 'Class'"),
        (lambda: get_env(), "get_env() missing 1 required positional argument: 'key'"),
        (lambda: get_env(A, None, True, 1), "get_env() takes from 1 to 3 positional arguments but 4 were given"),
        (lambda: get_env(A, value=1), "get_env() got an unexpected keyword argument 'value'"),
        (lambda: environ._safe_debug_print(), "_safe_debug_print() missing 1 required positional argument: 'msg'"),
        (
            lambda: environ._unpickle_StackHolder(StackHolder),
            "_unpickle_StackHolder() missing 2 required positional arguments: 'checksum' and 'state'",
        ),
    ],
)
def test_module_function_call_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# Plain methods of the signatures of StackHolder's, in a class of that name.
HOST_METHODS = """
class StackHolder:
    def get(self, key, default=""):
        pass

    def set(self, key, value):
        pass
"""


@pytest.mark.parametrize(
    "method, args, kwargs",
    [
        ("get", (), {}),
        ("get", (A, "", ""), {}),
        ("get", (A,), {"key": A}),
        ("get", (), {"default": ""}),
        ("set", (A,), {}),
        ("set", (), {}),
        ("set", (A, "v"), {"val": "v"}),
    ],
)
def test_method_call_errors_are_the_hosts(method, args, kwargs):
    namespace = {}
    exec(HOST_METHODS, namespace)
    expected = call_error(getattr(namespace["StackHolder"](), method), *args, **kwargs)
    assert call_error(getattr(StackHolder(False), method), *args, **kwargs) == expected


def test_get_and_set_by_keyword():
    holder = StackHolder(False)
    holder.set(value="v", key=A)
    assert holder.get(key=A) == "v"
    assert holder.get(default="d", key=B) == "d"
    assert holder.get(B) == ""


TEXT_ERROR = "Argument '{}' has incorrect type (expected str, got {})"


class Text(str):
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda h: h.set(1, "v"), TEXT_ERROR.format("key", "int")),
        (lambda h: h.set(A, b"v"), TEXT_ERROR.format("value", "bytes")),
        (lambda h: h.set(Text(A), "v"), TEXT_ERROR.format("key", "Text")),
        (lambda h: h.get(A, 0), TEXT_ERROR.format("default", "int")),
        (lambda h: h.get(1.0), TEXT_ERROR.format("key", "float")),
        (lambda h: h.unset([A]), TEXT_ERROR.format("key", "list")),
    ],
)
def test_text_arguments_are_checked_first(env_log, call, message):
    os.environ.pop(A, None)
    holder = StackHolder()
    with pytest.raises(TypeError) as error:
        call(holder)
    assert str(error.value) == message
    assert A not in os.environ and back_log(holder) == [] and messages(env_log)[-1] == "initializing environ stack"


@pytest.mark.parametrize(
    "key, value, error",
    [
        (A, None, TypeError),
        (A, "nul\0byte", ValueError),
        ("KORVO=TEST", "v", ValueError),
        (None, "v", TypeError),
    ],
)
def test_a_value_the_environment_refuses_leaves_no_record(key, value, error):
    os.environ[A] = "before"
    holder = StackHolder()
    holder.set(A, "kept")
    with pytest.raises(error) as raised:
        holder.set(key, value)
    with pytest.raises(error) as host:
        os.environ[key] = value
    assert str(raised.value) == str(host.value)
    assert back_log(holder) == [(A, True, "before")] and holder.get(A) == "kept"
    holder.clear()
    assert os.environ[A] == "before"


def test_none_passes_the_checks_when_the_environment_is_not_touched():
    holder = StackHolder(False)
    holder.set(None, None)
    assert holder.get(None) is None and get_env(None, "d", False) is None
    holder.unset(None)
    assert holder.get(None, "gone") == "gone"


def test_get_refuses_a_stored_value_that_is_not_text():
    holder = StackHolder(False)
    holder.__setstate__((False, [], {A: 5}, 1))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        holder.get(A)


@pytest.mark.parametrize("call", ['holder.get("A")', 'holder.set("A", "2")', 'holder.unset("A")'])
def test_layer_replaced_while_it_is_searched(run_python, call):
    # A restored key compares through host code, which gives the holder
    # another layer: the layer being searched lives on until the call ends.
    proc = run_python(f"""
        from korvo.common.environ import StackHolder

        events = []

        class Key(str):
            __hash__ = str.__hash__

            def __eq__(self, other):
                if not events:
                    holder.__setstate__((False, None, {{}}, 0))
                    events.append("compared")
                return str.__eq__(self, other)

        class Witness:
            def __del__(self):
                events.append("released")

        holder = StackHolder(False)
        holder.__setstate__((False, None, {{Key("A"): "1", "B": Witness()}}, 0))
        {call}
        print(events)
    """)
    assert proc.stdout.strip() == "['compared', 'released']"


def test_a_holder_that_was_never_constructed(run_python):
    proc = run_python(
        """
        import os
        from korvo.common.environ import StackHolder
        h = StackHolder.__new__(StackHolder)
        assert (h.level, h.affect_system) == (0, False)
        for call, error in [(lambda: h.get("X"), AttributeError), (lambda: h.set("X", "v"), TypeError),
                            (lambda: h.unset("X"), TypeError), (h.clear, AttributeError)]:
            try:
                call()
            except error:
                pass
            else:
                raise AssertionError(call)
        assert "X" not in os.environ
        del h
        print("done")
        """
    )
    assert proc.stdout == "done\n"
    assert "Exception ignored in: 'korvo.common.environ.StackHolder.__dealloc__'" in proc.stderr
    assert "AttributeError: 'NoneType' object has no attribute 'clear'" in proc.stderr


def test_level_counts_constructor_runs_in_the_process(run_python):
    proc = run_python(
        """
        from korvo.common.environ import StackHolder, env_stack
        first = StackHolder()
        assert first.level == 1
        del first
        StackHolder()
        third = StackHolder()
        print(third.level, len(env_stack))
        """
    )
    assert proc.stdout == "3 3\n"


def test_python_override_of_clear_runs_on_exit_and_destruction():
    os.environ.pop(A, None)
    calls = []

    class Counting(StackHolder):
        def clear(self):
            calls.append(os.environ.get(A))
            super().clear()

    holder = Counting()
    holder.set(A, "one")
    with holder:
        pass
    assert calls == ["one"] and A not in os.environ
    holder.set(A, "two")
    del holder
    assert calls == ["one", "two"] and A not in os.environ


def test_cycle_collector_still_restores_the_environment():
    os.environ.pop(A, None)
    os.environ.pop(B, None)

    class Node(StackHolder):
        pass

    node = Node()
    node.set(A, "in a cycle")
    node.me = node
    base = StackHolder()
    base.set(B, "in a cycle")
    # The layer's own dictionary refers back to the holder.
    base.__setstate__((True, back_log(base), {"self": base}, base.level))
    assert gc.is_tracked(base)
    del node, base
    assert os.environ[A] == os.environ[B] == "in a cycle"
    gc.collect()
    assert A not in os.environ and B not in os.environ


def test_destruction_is_no_method_and_runs_a_subclass_del_first():
    assert not hasattr(StackHolder, "__del__")
    os.environ.pop(A, None)
    seen = []

    class Own(StackHolder):
        def __del__(self):
            seen.append(os.environ.get(A))

    holder = Own()
    holder.set(A, "v")
    del holder
    assert seen == ["v"] and A not in os.environ


def test_errors_in_destruction_are_reported(capsys):
    os.environ.pop(A, None)

    class Failing(StackHolder):
        def clear(self):
            super().clear()
            raise RuntimeError("clear failed")

    holder = Failing()
    holder.set(A, "v")
    with unraisable_reports() as reports:
        del holder
    assert A not in os.environ
    [report] = reports
    assert report.exc_type is RuntimeError and report.message == "clear failed"
    assert report.object == "korvo.common.environ.StackHolder.__dealloc__"
    assert "RuntimeError: clear failed" in capsys.readouterr().err


def test_ignored_errors_are_shown_through_the_exception_hook(run_python):
    proc = run_python(
        """
        import sys
        from korvo.common.environ import StackHolder

        class Exiting(StackHolder):
            def clear(self):
                raise SystemExit(3)

        def hook(*error):
            print("hook", *error[:2])
            raise SystemExit(4)

        sys.excepthook = hook
        holder = Exiting()
        del holder
        del sys.excepthook
        holder = Exiting()
        del holder
        print("went on")
        """
    )
    assert proc.stdout == "hook <class 'SystemExit'> 3\nwent on\n"
    ignored = "Exception ignored in: 'korvo.common.environ.StackHolder.__dealloc__'"
    expected = ["Error in sys.excepthook:", "SystemExit: 4", "\nOriginal exception was:\n", "SystemExit: 3",
                ignored, "SystemExit: 3", "sys.excepthook is missing\n", "SystemExit: 3", ignored, "SystemExit: 3"]
    at = 0
    for text in expected:
        at = proc.stderr.index(text, at) + len(text)
    assert "SystemExit" not in proc.stderr[at:]


@pytest.mark.parametrize("failure", [ValueError, KeyboardInterrupt])
def test_safe_debug_print_ignores_logger_errors_only(monkeypatch, failure):
    def debug(msg):
        raise failure(msg)

    monkeypatch.setattr(environ, "logger", types.SimpleNamespace(debug=debug))
    if failure is KeyboardInterrupt:
        with pytest.raises(KeyboardInterrupt):
            environ._safe_debug_print("m")
    else:
        assert environ._safe_debug_print("m") is None
        holder = StackHolder()
        with pytest.raises(ValueError, match="entering environ stack"):
            holder.__enter__()


def test_pickle_round_trip_keeps_the_fields_but_not_the_stack_place():
    os.environ.pop(A, None)
    holder = StackHolder()
    holder.set(A, "pickled")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        copy = pickle.loads(pickle.dumps(holder, protocol))
        assert type(copy) is StackHolder
        assert (copy.level, copy.affect_system, copy.get(A)) == (holder.level, True, "pickled")
        assert back_log(copy) == [(A, False, "")]
        assert all(layer is not copy.__reduce__()[2][2] for layer in environ.env_stack)
        copy.clear()
        assert A not in os.environ
        os.environ[A] = "pickled"
    holder.clear()


def test_reduce_forms():
    holder = StackHolder(False)
    function, args, state = holder.__reduce__()
    assert function is environ._unpickle_StackHolder
    assert args == (StackHolder, CHECKSUM, None) and state == (False, [], {}, holder.level)
    with unraisable_reports() as reports:
        bare = StackHolder.__new__(StackHolder)
        assert bare.__reduce__() == (environ._unpickle_StackHolder, (StackHolder, CHECKSUM, (False, None, None, 0)))
        assert type(pickle.loads(pickle.dumps(bare))) is StackHolder
        del bare
    # Never constructed: nothing to restore, and nothing to clear either.
    assert [r.exc_type for r in reports] == [AttributeError, AttributeError]


class Annotated(StackHolder):
    pass


def test_pickle_keeps_the_instance_dictionary_of_a_subclass():
    holder = Annotated(False)
    holder.note = "kept"
    holder.set(A, "v")
    state = holder.__reduce__()[2]
    assert len(state) == 5 and state[4] == {"note": "kept"}
    copy = pickle.loads(pickle.dumps(holder))
    assert type(copy) is Annotated and copy.note == "kept" and copy.get(A) == "v"


def test_subclass_state_carries_the_instance_dictionary_from_the_start():
    with unraisable_reports():
        holder = Annotated.__new__(Annotated)
        reduced = holder.__reduce__()
        vars(holder)
        assert holder.__reduce__() == reduced
        assert reduced == (environ._unpickle_StackHolder, (Annotated, CHECKSUM, None), (False, None, None, 0, {}))
        del holder
    holder = Annotated(False)
    assert holder.__reduce__()[2] == (False, [], {}, holder.level, {})
    assert type(pickle.loads(pickle.dumps(holder))) is Annotated


def test_unpickled_holder_restores_its_records_when_destroyed():
    os.environ[A] = "written elsewhere"
    copy = environ._unpickle_StackHolder(StackHolder, CHECKSUM, (True, [(A, False, "")], {A: "x"}, 7))
    assert (copy.level, copy.affect_system, copy.get(A)) == (7, True, "x")
    del copy
    assert A not in os.environ


@pytest.mark.parametrize("checksum", [0, "0x3b35c7c", 0x3B35C7D])
def test_unpickle_checks_the_checksum(checksum):
    with pytest.raises(pickle.PickleError) as error:
        environ._unpickle_StackHolder(StackHolder, checksum, None)
    assert str(error.value) == (
        f"Incompatible checksums ({checksum} vs 0x3b35c7c = (affect_system, back_log, env_layer, level))"
    )


@pytest.mark.parametrize(
    "state, error, message",
    [
        ([True, [], {}, 1], TypeError, "Expected tuple, got list"),
        ((True, (), {}, 1), TypeError, "Expected list, got tuple"),
        ((True, [], [], 1), TypeError, "Expected dict, got list"),
        ((True, [], {}, 1.0), TypeError, "'float' object cannot be interpreted as an integer"),
        ((True, [], {}, 2**40), OverflowError, None),
        ((True, [], {}), IndexError, None),
    ],
)
def test_state_is_checked_before_use(state, error, message):
    holder = StackHolder(False)
    holder.set(A, "kept")
    with pytest.raises(error) as raised:
        holder.__setstate__(state)
    if message:
        assert str(raised.value) == message
    assert holder.get(A) == "kept" and holder.affect_system is False
    with unraisable_reports():
        with pytest.raises(error):
            environ._unpickle_StackHolder(StackHolder, CHECKSUM, state)


def test_unpickle_needs_a_stack_holder_class():
    with pytest.raises(TypeError, match="is not a subtype of StackHolder"):
        environ._unpickle_StackHolder(dict, CHECKSUM, None)
    with unraisable_reports():
        assert type(environ._unpickle_StackHolder(Annotated, CHECKSUM, None)) is Annotated
