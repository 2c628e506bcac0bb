"""korvo-langsniff, korvo-fullpath and korvo-awaitpath."""
import os
import subprocess
import sys
import time

import pytest

from helpers import Records, console_script, kept_records
from korvo.commands import awaitpath, fullpath, langsniff


@pytest.mark.parametrize(
    "path, code",
    [
        ("corpus.en", "en"), ("corpus.EN", "en"), ("train.ja.txt", "ja"), ("a.en.gz", "gz"),
        ("test.de-en", "UNK"), ("README", "UNK"), ("EN", "en"), ("", "UNK"), ("x.", "UNK"), (".en", "en"),
        ("/data/en/train", "UNK"), ("data.de/train", "UNK"), ("fr.d/x", "fr"), ("model.01", "01"),
        ("corpus.日本", "日本"),
    ],
)
def test_langsniff_from_file_name(path, code):
    assert langsniff.langsniffFromFileName(path) == code
    assert langsniff.langsniffFromFileName(filepath=path) == code


def test_langsniff_refuses_bytes_as_the_split_does():
    with pytest.raises(TypeError, match="a bytes-like object is required, not 'str'"):
        langsniff.langsniffFromFileName(b"a.en")


def test_langsniff_prints_one_line(capsys):
    langsniff.cmdLangsniff(["a.en", "b.fr", "c", "a.en"])
    assert capsys.readouterr().out == "en fr UNK en\n"
    langsniff.printLangCodeList(iter(["x.DE"]))
    assert capsys.readouterr().out == "de\n"


@pytest.mark.parametrize(
    "path, absolute",
    [
        (".", "/tmp"), ("", "/tmp"), ("a//b/./c/", "/tmp/a/b/c"), ("x/../../y", "/y"), ("/a//b/../c/", "/a/c"),
        ("/..", "/"), ("//x", "//x"), ("///x", "/x"), ("~/x", "/tmp/~/x"), ("a b", "/tmp/a b"),
    ],
)
def test_fullpath(path, absolute, capsys, monkeypatch):
    monkeypatch.chdir("/tmp")
    fullpath.printFullpathList([path])
    assert capsys.readouterr().out == absolute + "\n"


def test_fullpath_command_and_module_os(capsys, monkeypatch):
    monkeypatch.chdir("/tmp")
    fullpath.cmdFullpath(["a", "/b"])
    assert capsys.readouterr().out == "/tmp/a /b\n"

    class FakePath:
        @staticmethod
        def abspath(p):
            return "<" + p + ">"

    class FakeOs:
        path = FakePath

    monkeypatch.setattr(fullpath, "os", FakeOs)
    fullpath.printFullpathList(["q"])
    assert capsys.readouterr().out == "<q>\n"


@pytest.mark.parametrize(
    "module, script, description, help_text",
    [
        (langsniff, "korvo-langsniff", "Guess the language codes from given files", "path of file to guess the language code"),
        (fullpath, "korvo-fullpath", "Get absolute paths of given files or directories", "path of file to get the absolute paths"),
    ],
)
def test_console_scripts_and_usage(module, script, description, help_text):
    path = console_script(script)
    run = subprocess.run([path, "--help"], capture_output=True, text=True)
    assert run.returncode == 0
    assert description in run.stdout and help_text in run.stdout
    assert f"usage: {script} [-h] filepath [filepath ...]" in run.stdout
    run = subprocess.run([path], capture_output=True, text=True)
    assert run.returncode == 2 and "the following arguments are required: filepath" in run.stderr
    run = subprocess.run([path, "--bogus", "x"], capture_output=True, text=True)
    assert run.returncode == 2
    run = subprocess.run([path, "p.ja", "q.en"], capture_output=True, text=True, cwd="/tmp")
    assert run.returncode == 0 and run.stdout.count("\n") == 1


def test_module_names():
    import argparse
    assert langsniff.argparse is argparse and langsniff.sys is sys
    assert fullpath.os is os and fullpath.argparse is argparse
    from korvo.common import files, logging as korvo_logging
    assert awaitpath.awaitpath is files.awaitpath and awaitpath.logging is korvo_logging
    assert awaitpath.logger.name == "korvo.commands.awaitpath"


@pytest.fixture
def file_records():
    from korvo.common import files
    with kept_records(files.logger) as handler:
        yield handler


def test_awaitpath_present_paths(tmp_path, file_records):
    present = tmp_path / "here"
    present.write_text("x")
    awaitpath.cmd_awaitpath([str(present), str(tmp_path)])
    assert file_records.messages == [f"file exists: {present}", f"file exists: {tmp_path}"]
    file_records.records.clear()
    awaitpath.cmd_awaitpath(["-q", str(present)])
    assert file_records.messages == []


def test_awaitpath_times_out_then_goes_on(tmp_path, file_records):
    present = tmp_path / "here"
    present.write_text("x")
    missing = tmp_path / "missing"
    start = time.monotonic()
    assert awaitpath.cmd_awaitpath(["-t", "0.3", "-i", "0.1", str(missing), str(present)]) is None
    assert time.monotonic() - start >= 0.3
    assert file_records.messages == [
        f"waiting for file: {missing}",
        f"waiting file ({missing}) was timed out (0.3 seconds)",
        f"file exists: {present}",
    ]


def test_awaitpath_debug_logs_options_and_restores_switches(tmp_path, monkeypatch):
    monkeypatch.delenv("KORVO_DEBUG", raising=False)
    monkeypatch.delenv("KORVO_QUIET", raising=False)
    handler = Records()
    awaitpath.logger.addHandler(handler)
    try:
        awaitpath.cmd_awaitpath(["-D", str(tmp_path)])
        awaitpath.cmd_awaitpath(["-D", "-q", str(tmp_path)])
    finally:
        awaitpath.logger.removeHandler(handler)
    assert len(handler.messages) == 1 and handler.messages[0].startswith("Namespace(")
    assert "KORVO_DEBUG" not in os.environ and "KORVO_QUIET" not in os.environ


def test_awaitpath_exit_status(tmp_path):
    run = subprocess.run([console_script("korvo-awaitpath"), "-q", "-t", "0.2", "-i", "0.05", str(tmp_path / "no"), str(tmp_path)],
                         capture_output=True, text=True)
    assert run.returncode == 1 and run.stderr == ""
    run = subprocess.run([console_script("korvo-awaitpath"), str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 0 and "file exists" in run.stderr
    run = subprocess.run([console_script("korvo-awaitpath"), "-t", "x", str(tmp_path)], capture_output=True, text=True)
    assert run.returncode == 2 and "invalid float value: 'x'" in run.stderr


def test_awaitpath_waits_for_a_path_made_later(tmp_path):
    late = tmp_path / "late"
    proc = subprocess.Popen([console_script("korvo-awaitpath"), "-i", "0.05", str(late)], stderr=subprocess.PIPE, text=True)
    assert "waiting for file: " in proc.stderr.readline()
    assert proc.poll() is None
    late.write_text("")
    assert proc.wait(timeout=10) == 0
    assert "file exists: " in proc.stderr.read()
