"""korvo.smt.trans_models.bridgerules and the korvo-bridgerules command."""
import gzip
import io
import os
import signal
import subprocess
import sys

import pytest
from helpers import console_script, interrupted_command

from korvo.smt.trans_models import bridgerules


def line(src):
    return f"{src} ||| t ||| p=1 ||| 1 1 1 ||| 0-0\n"


def glue(sources, progress=False):
    out = io.StringIO()
    bridgerules.bridgeRules([line(s) for s in sources], out, progress)
    return out.getvalue().splitlines()


LAST = "x0:X x1:X @ X ||| x0:X x1:X @ X ||| glue=1 unk=1"


def test_worked_example():
    out = glue(["x0:DT x1:NN @ NP", '"dog" @ NN', "x0:NP @ S", "x0:DT x1:NN @ NP"])
    assert sorted(out[:2]) == ["x0:NP @ S ||| x0:NP @ S ||| glue=1", "x0:X @ S ||| x0:X @ S ||| glue=1"]
    assert out[2:] == ["x0:X @ NN ||| x0:X @ NN ||| glue=1 unk=1", LAST]


@pytest.mark.parametrize("sources, heads, pos", [
    ([], ["X"], []),
    (["a b @ S", "a b @ X"], ["X"], []),
    (['"w" @ X', '"w" @ S'], ["X"], ["S"]),
    (['a b @ NN', '"w" @ NN'], ["NN", "X"], ["NN"]),
    (["x0:NP @ S", "a @ NN", '"w" x @ NN', '"a" "b" @ NN'], ["NN", "X"], []),
    (['"w"  @ NN', '"w" @  NN'], ["NN", "X"], []),
    (["a @ b @ C", "S ( x0:NP x1:VP )", "a", "a b"], ["C", "X"], []),
])
def test_labels(sources, heads, pos):
    out = glue(sources)
    assert out[-1] == LAST
    head_lines = [l for l in out[:-1] if l.endswith("||| glue=1")]
    pos_lines = [l for l in out[:-1] if l.endswith("unk=1")]
    assert sorted(l.split(" ")[0][3:] for l in head_lines) == heads
    assert sorted(l.split(" @ ")[1].split(" ")[0] for l in pos_lines) == pos
    assert out[:len(head_lines)] == head_lines


def test_paths_progress_and_errors(tmp_path):
    src = tmp_path / "rules.gz"
    with gzip.open(src, "wt") as f:
        f.write(line('"w" @ NN'))
    out = tmp_path / "glue.txt.gz"
    bridgerules.bridgeRules(str(src), str(out), progress=True)
    assert out.read_text().splitlines() == ["x0:X @ S ||| x0:X @ S ||| glue=1",
                                            "x0:X @ NN ||| x0:X @ NN ||| glue=1 unk=1", LAST]
    bad = tmp_path / "bad.txt"
    bad.write_text(line("a") + "\n")
    written = out.read_text()
    with pytest.raises(IndexError) as caught:
        bridgerules.bridgeRules(str(bad), str(out))
    assert str(caught.value).startswith(f"{bad}, line 2: ")
    # The output is replaced only by a complete one.
    assert out.read_text() == written
    assert sorted(p.name for p in tmp_path.iterdir()) == ["bad.txt", "glue.txt.gz", "rules.gz"]
    with pytest.raises(ValueError, match="is the input"):
        bridgerules.bridgeRules(str(bad), str(bad))
    assert bad.read_text().count("\n") == 2
    with pytest.raises(FileNotFoundError):
        bridgerules.bridgeRules(str(tmp_path / "missing"), str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    with pytest.raises(TypeError):
        bridgerules.bridgeRules("a")


def test_command(tmp_path):
    (tmp_path / "t.txt").write_text(line("x0:DT x1:NN @ NP"))
    exe = console_script("korvo-bridgerules")
    done = subprocess.run([exe, "t.txt", "g.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "g.txt").read_text().splitlines()[-1] == LAST
    usage = subprocess.run([exe, "t.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert usage.returncode == 2
    missing = subprocess.run([exe, "none.txt", "g.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert missing.returncode == 1 and "FileNotFoundError" in missing.stderr


def test_an_interrupted_run_leaves_the_output_as_it_was(tmp_path):
    (tmp_path / "g.txt").write_text("old\n")
    exe = console_script("korvo-bridgerules")
    done = interrupted_command([exe, "fifo", "g.txt"], tmp_path, "fifo", line("x0:DT x1:NN @ NP"))
    # Dead of the signal, as the shell that ran it sees it.
    assert done.returncode == -signal.SIGINT, done.stderr
    assert (tmp_path / "g.txt").read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "g.txt"]


@pytest.mark.parametrize("bad, reason", [
    ("a", "no target side field in the line 'a'"),
    ("a ||| b", "no third field in the line 'a ||| b'"),
])
def test_a_short_line_is_told_by_its_number_and_reason(tmp_path, bad, reason):
    (tmp_path / "t.txt").write_text(line("a @ NN") + bad + "\n")
    exe = console_script("korvo-bridgerules")
    done = subprocess.run([exe, "t.txt", "g.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.endswith(f"] IndexError: t.txt, line 2: {reason}\n"), done.stderr


def test_a_huge_malformed_line_is_cut_in_the_message(tmp_path):
    long_line = "a ||| b " + "\u00e9" * 5_000_000
    (tmp_path / "t.txt").write_text(line("a @ NN") + long_line + "\n")
    exe = console_script("korvo-bridgerules")
    done = subprocess.run([exe, "t.txt", "g.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert len(done.stderr) < 1000
    assert f"IndexError: t.txt, line 2: no third field in the line {long_line[:200]!r}\u2026" \
           f"[{len(long_line.encode()):,} bytes]\n" in done.stderr
    assert not (tmp_path / "g.txt").exists()
