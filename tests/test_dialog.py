import io
import sys

import pytest

from korvo.common import dialog

QUESTION = "Do you want to continue? %s: "


@pytest.fixture
def console(monkeypatch):
    """Replaces the standard input with the given replies; returns the error stream."""

    def attach(replies):
        stderr = io.StringIO()
        monkeypatch.setattr(sys, "stdin", io.StringIO(replies))
        monkeypatch.setattr(sys, "stderr", stderr)
        return stderr

    return attach


@pytest.mark.parametrize(
    "default, hint",
    [("yes", "[Y/n]"), ("no", "[y/N]"), (None, "[y/n]"), ("y", "[y/n]"), ("n", "[y/n]"), ("Yes", "[y/n]"),
     (True, "[y/n]"), (False, "[y/n]")],
)
def test_get_yes_no_string(default, hint):
    assert dialog.get_yes_no_string(default) == hint
    assert dialog.get_yes_no_string(default=default) == hint


def test_get_yes_no_string_default():
    assert dialog.get_yes_no_string() == "[y/n]"


@pytest.mark.parametrize(
    "reply, default, answer",
    [
        ("y\n", None, True),
        ("  YES \n", None, True),
        ("Y", None, True),
        ("yes\n", "no", True),
        ("N\n", None, False),
        ("\tno\n", "yes", False),
        ("yep\n", None, None),
        ("1\n", None, None),
        ("\n", None, None),
        ("\n", "yes", True),
        ("  \t\n", "no", False),
        ("\n", "y", True),
        ("\n", "n", False),
        ("\n", "Yes", None),
        ("\n", True, None),
        ("", "yes", True),
        ("", None, None),
    ],
)
def test_get_answer(console, reply, default, answer):
    stderr = console(reply)
    assert dialog.get_answer(default) is answer
    assert stderr.getvalue() == ""


def test_get_answer_reads_one_line(console):
    console("maybe\nyes\n")
    assert dialog.get_answer() is None
    assert sys.stdin.read() == "yes\n"


@pytest.mark.parametrize(
    "replies, default, hint, questions",
    [
        ("y\n", None, "[y/n]", 1),
        ("what\n\n YES\n", None, "[y/n]", 3),
        ("\n", "yes", "[Y/n]", 1),
        ("", "y", "[y/n]", 1),
    ],
)
def test_ask_continue_yes(console, replies, default, hint, questions):
    stderr = console(replies)
    assert dialog.ask_continue(default) is None
    assert stderr.getvalue() == (QUESTION % hint) * questions


@pytest.mark.parametrize(
    "replies, default, hint, questions",
    [
        ("n\n", None, "[y/n]", 1),
        ("x\nno\n", "yes", "[Y/n]", 2),
        ("\n", "no", "[y/N]", 1),
        ("", "n", "[y/n]", 1),
        # At the end of the input with no deciding default the answer is no.
        ("", None, "[y/n]", 1),
        ("maybe\n\n", None, "[y/n]", 3),
        ("", "Yes", "[y/n]", 1),
        ("", True, "[y/n]", 1),
    ],
)
def test_ask_continue_no_exits_with_status_1(console, replies, default, hint, questions):
    stderr = console(replies)
    with pytest.raises(SystemExit) as info:
        dialog.ask_continue(default=default)
    assert info.value.code == 1
    assert stderr.getvalue() == (QUESTION % hint) * questions


def test_ask_continue_uses_module_functions(console, monkeypatch):
    stderr = console("")
    answers = iter([None, None, True])
    monkeypatch.setattr(dialog, "get_yes_no_string", lambda default: "<%s>" % default)
    monkeypatch.setattr(dialog, "get_answer", lambda default: next(answers))
    assert dialog.ask_continue("d") is None
    assert stderr.getvalue() == (QUESTION % "<d>") * 3


def test_ask_continue_if_exist_missing_path(console, tmp_path):
    stderr = console("n\n")
    assert dialog.ask_continue_if_exist(str(tmp_path / "absent")) is None
    assert stderr.getvalue() == ""
    assert sys.stdin.tell() == 0


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_ask_continue_if_exist_asks(console, tmp_path, kind):
    path = tmp_path / "out"
    if kind == "directory":
        path.mkdir()
    else:
        path.write_text("")
    stderr = console("sure\n?\ny\n")
    assert dialog.ask_continue_if_exist(str(path)) is None
    assert stderr.getvalue() == '"%s" is found. ' % path + (QUESTION % "[y/n]") * 3


def test_ask_continue_if_exist_no(console, tmp_path):
    stderr = console("\n")
    with pytest.raises(SystemExit) as info:
        dialog.ask_continue_if_exist(filepath=tmp_path, default="no")
    assert info.value.code == 1
    assert stderr.getvalue() == '"%s" is found. ' % tmp_path + QUESTION % "[y/N]"


def test_ask_continue_if_exist_uses_module_function(console, monkeypatch, tmp_path):
    stderr = console("")
    calls = []
    monkeypatch.setattr(dialog, "ask_continue", lambda default: calls.append(default) or "result")
    assert dialog.ask_continue_if_exist(tmp_path, "yes") == "result"
    assert calls == ["yes"]
    assert stderr.getvalue() == '"%s" is found. ' % tmp_path


def test_ask_continue_if_exist_bad_path_type(console):
    with pytest.raises(TypeError):
        dialog.ask_continue_if_exist([1, 2])


def host_functions():
    def get_answer(default=None):
        pass

    def ask_continue_if_exist(filepath, default=None):
        pass

    return get_answer, ask_continue_if_exist


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("get_answer", (1, 2), {}),
        ("get_answer", (), {"answer": 1}),
        ("ask_continue_if_exist", (), {}),
        ("ask_continue_if_exist", ("p",), {"filepath": "q"}),
        ("ask_continue_if_exist", ("p", None, None), {}),
    ],
)
def test_argument_errors_are_the_hosts(name, args, kwargs):
    host = {f.__name__: f for f in host_functions()}[name]
    with pytest.raises(TypeError) as expected:
        host(*args, **kwargs)
    with pytest.raises(TypeError) as given:
        getattr(dialog, name)(*args, **kwargs)
    assert str(given.value) == str(expected.value).replace("host_functions.<locals>.", "")


def test_end_of_real_standard_input(run_python):
    code = """
        from korvo.common import dialog
        dialog.ask_continue()
        print("continued")
        """
    proc = run_python(code, stdin="", check=False)
    assert proc.returncode == 1
    assert proc.stdout == ""
    assert proc.stderr == QUESTION % "[y/n]"
    proc = run_python(code, stdin="what\nyes\n")
    assert proc.stdout == "continued\n"
    assert proc.stderr == (QUESTION % "[y/n]") * 2
