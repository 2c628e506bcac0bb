"""The examples of README.md, run as a reader runs them.

Each ```sh or ```python block is run in a fresh copy of examples/, out/ (its
.gitignore) and .gitignore, from the folder that holds them (as from the top
of a checkout). What it prints on standard output must be the ```text block
right under it, or nothing when no such block follows, and it must leave the
folder as it found it but for files that git ignores. ```sh install blocks
(installing the package) are left to .ci/run.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
RUNNABLE = {"sh", "python"}
KINDS = RUNNABLE | {"sh install", "text"}


def fenced_blocks(text):
    """(info string, body, line number, heading above) of every fenced block."""
    blocks, heading, lines = [], "", text.splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("#"):
            heading = line.lstrip("#").strip()
        if line.startswith("```"):
            start, info = i, line[3:].strip()
            i += 1
            while not lines[i].startswith("```"):
                i += 1
            blocks.append((info, "\n".join(lines[start + 1:i]) + "\n", start + 1, heading))
        i += 1
    return blocks


def examples():
    """(heading, line, kind, code, expected output) of every runnable block."""
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    found = []
    for k, (info, body, line, heading) in enumerate(blocks):
        if info not in RUNNABLE:
            continue
        following = blocks[k + 1] if k + 1 < len(blocks) else None
        expected = following[1] if following and following[0] == "text" else ""
        found.append((heading, line, info, body, expected))
    return found


def test_every_block_is_an_example_its_output_or_an_install_step():
    blocks = fenced_blocks(README.read_text(encoding="utf-8"))
    assert {info for info, *_ in blocks} <= KINDS, [(info, line) for info, _, line, _ in blocks if info not in KINDS]
    for k, (info, _, line, _) in enumerate(blocks):
        if info == "text":
            assert k > 0 and blocks[k - 1][0] in RUNNABLE, f"line {line}: an output block under no example"


def test_every_command_has_a_section_with_an_example():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    covered = {heading for heading, _, kind, code, _ in examples() if kind == "sh" and heading in code}
    assert covered >= set(scripts), sorted(set(scripts) - covered)


def test_the_readme_names_the_test_command_that_ci_runs():
    ci = [line for line in (ROOT / ".ci" / "run").read_text().splitlines() if line and not line.startswith("#")]
    assert f"`{ci[-1]}`" in README.read_text(encoding="utf-8")


def git(folder, *args):
    return subprocess.run(["git", "-C", str(folder), *args], check=True, capture_output=True, text=True).stdout


@pytest.fixture
def checkout(tmp_path):
    """The copy, every file of it in a git index."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    (tmp_path / "out").mkdir()
    shutil.copy(ROOT / "out" / ".gitignore", tmp_path / "out" / ".gitignore")
    shutil.copy(ROOT / ".gitignore", tmp_path / ".gitignore")
    git(tmp_path, "init", "-q")
    git(tmp_path, "add", "-A")
    return pathlib.Path(os.path.realpath(tmp_path))


def environment():
    env = {k: v for k, v in os.environ.items() if not k.startswith("KORVO_")}
    # The korvo-* commands of the interpreter under test come first.
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env["LC_ALL"] = "C.UTF-8"
    return env


@pytest.mark.parametrize("heading, line, kind, code, expected",
                         [pytest.param(*example, id=f"{example[0]}, line {example[1]}") for example in examples()])
def test_example(checkout, heading, line, kind, code, expected):
    argv = ["bash", "-e", "-c", code] if kind == "sh" else [sys.executable, "-c", code]
    run = subprocess.run(argv, cwd=checkout, env=environment(), capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, f"README line {line}:\n{run.stderr}"
    assert run.stdout == expected.replace("$PWD", str(checkout)), f"README line {line}"
    changed = git(checkout, "diff", "--name-only") + git(checkout, "ls-files", "--others", "--exclude-standard")
    assert changed == "", f"README line {line} leaves files that git does not ignore:\n{changed}"
