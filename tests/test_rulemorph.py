"""korvo.smt.trans_models.rulemorph and the korvo-rulemorph command."""
import gzip
import io
import logging
import os
import signal
import subprocess
import sys

import pytest
from helpers import console_script, interrupted_command, kept_records

from korvo.smt.trans_models import rulemorph


class Sink(io.StringIO):
    def __init__(self):
        super().__init__()
        self.was_closed = False

    def close(self):
        self.was_closed = True


def convert(lines, **options):
    sink = Sink()
    rulemorph.convertTravatarExtract(list(lines), sink, **options)
    assert sink.was_closed
    return sink.getvalue()


DOG = 'NP ( x0:DT "dog" ) ||| x0 "inu" ||| 2 ||| 1-1 0-0'
LIKES = 'S ( x0:NP VP ( x1:VB "likes" ) ) ||| x1 "ga" x0 "suki" ||| 3 ||| 3-2 0-10 2-1 ||| extra'


@pytest.mark.parametrize("options, line, expected", [
    ({}, '"a" x1:NP x0:VP ||| x0 x1 ||| 1 ||| 0-0', '"a" x0:NP x1:VP ||| x1 x0 ||| 1 ||| 0-0'),
    ({"sync": "scfg"}, DOG, 'NP ( x0:DT "dog" ) ||| x0:DT "inu" @ NP ||| 2 ||| 1-1 0-0'),
    ({"sync": "hiero"}, DOG, 'NP ( x0:DT "dog" ) ||| x0:X "inu" @ X ||| 2 ||| 1-1 0-0'),
    ({"sync": "tag"}, DOG, 'NP ( x0:DT "dog" ) ||| x0 "inu" @ NP ||| 2 ||| 1-1 0-0'),
    ({"flatten": "scfg"}, DOG, 'x0:DT "dog" @ NP ||| x0 "inu" ||| 2 ||| 1-1 0-0'),
    ({"flatten": "hiero"}, DOG, 'x0:X "dog" @ X ||| x0 "inu" ||| 2 ||| 1-1 0-0'),
    ({"flatten": "tag"}, DOG, 'x0:X "dog" @ NP ||| x0 "inu" ||| 2 ||| 1-1 0-0'),
    ({"reverse": True}, LIKES, 'x0 "ga" x1 "suki" ||| S ( x1:NP VP ( x0:VB "likes" ) ) ||| 3 ||| 1-2 10-0 2-3 ||| extra'),
    ({"sync": "scfg", "flatten": "scfg", "reverse": True, "no_unary": True}, LIKES,
     'x0:VB "ga" x1:NP "suki" @ S ||| x1:NP x0:VB "likes" @ S ||| 3 ||| 1-2 10-0 2-3 ||| extra'),
    ({"no_unary": True}, "x0:NP @ S ||| x0:NP @ S ||| 1 |||", None),
    ({"reverse": True, "no_unary": True}, '"a" x1:NP x0:VP ||| x0 x1 ||| 1 ||| 0-0', None),
    ({}, "a|||b|||c|||d", "a ||| b ||| c ||| d"),
    ({"reverse": True}, "a ||| b ||| any text ||| 03-1 03-1 1-2 |||  more  ", "b ||| a ||| any text ||| 1-3 2-1 ||| more"),
    ({"reverse": True}, "a ||| b ||| c |||", "b ||| a ||| c ||| "),
    ({"sync": "scfg"}, 'x0 "a" ||| x0 "b" @ X ||| 1 ||| 0-0', 'x0 "a" ||| x0 "b" @ X ||| 1 ||| 0-0'),
])
def test_worked_examples(options, line, expected):
    assert convert([line + "\n"], **options) == ("" if expected is None else expected + "\n")


def test_skipped_lines_and_errors():
    assert convert(["", "\n", "  \n", "a\n", "a ||| b ||| c\n", DOG + "\n"]) == DOG + "\n"
    with pytest.raises(ValueError, match="^the input holds no rule: all its 5 lines have fewer than four fields$"):
        convert(["", "\n", "  \n", "a\n", "a ||| b ||| c\n"])
    with pytest.raises(ValueError, match="^line 2: "):
        convert(["a ||| b ||| c ||| 0-0\n", "a ||| b ||| c ||| 0-x\n"], reverse=True)
    with pytest.raises(IndexError, match="^line 1: "):
        convert(["a  b ||| c ||| d ||| e\n"])


@pytest.mark.parametrize("options, line, error, message", [
    ({}, '"a" x1 x0 ||| x5:NP "b" ||| 1 ||| 0-0', KeyError, "target variable x5 has no source variable"),
    ({"reverse": True}, "a ||| b ||| c ||| 0-0 9 1-1", ValueError, "alignment point '9' is not i-j"),
    ({"reverse": True}, "a ||| b ||| c ||| 0-0 9-x", ValueError, "alignment point '9-x' is not i-j"),
    ({"reverse": True}, "a ||| b ||| c ||| 1-2-3", ValueError, "alignment point '1-2-3' is not i-j"),
    ({}, "a  b ||| c ||| d ||| e", IndexError, "source side 'a  b' has an empty token"),
    ({}, '"a" x ||| c ||| d ||| e', IndexError, "source token 'x' has no variable number"),
    ({}, '"a" x1 x0 ||| x ||| d ||| e', IndexError, "target token 'x' has no variable number"),
    ({"sync": "scfg"}, 'NP ( x0:DT "dog" ) ||| x3 "inu" ||| 2 ||| 0-0', IndexError,
     "target variable x3 has no source variable"),
    ({"sync": "scfg"}, 'x0 x1 ||| NP ( x0:DT "dog" ) ||| 2 ||| 0-0', IndexError,
     "source variable x1 has no target variable"),
    ({"flatten": "tag"}, 'NP ( x0:DT  "dog" ) ||| x0 "inu" ||| 2 ||| 0-0', IndexError,
     "source side 'NP ( x0:DT  \"dog\" )' has an empty token"),
    ({"flatten": "scfg"}, 'x0 "inu" ||| NP (  x0:DT "dog" ) ||| 2 ||| 0-0', IndexError,
     "target side 'NP (  x0:DT \"dog\" )' has an empty token"),
])
def test_a_faulty_rule_is_told_by_line_and_fault(options, line, error, message):
    with pytest.raises(error) as caught:
        convert(["a ||| b ||| c ||| 0-0\n", line + "\n"], **options)
    assert caught.value.args == ("line 2: " + message,)
    assert type(caught.value.__cause__) is error


def test_the_command_tells_a_key_fault_as_a_sentence(tmp_path):
    (tmp_path / "x.txt").write_text('"a" x1 x0 ||| x5 ||| 1 ||| 0-0\n')
    done = subprocess.run([rulemorph_exe(), "x.txt", "y.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.endswith("] KeyError: x.txt, line 1: target variable x5 has no source variable\n")


def test_paths(tmp_path):
    src = tmp_path / "extract.gz"
    with gzip.open(src, "wt") as f:
        f.write(DOG + "\n" + LIKES + "\n")
    out = tmp_path / "out.gz"
    rulemorph.convertTravatarExtract(str(src), str(out), "scfg", None, False, False, True)
    with gzip.open(out, "rt") as f:
        assert f.read().splitlines()[0] == 'NP ( x0:DT "dog" ) ||| x0:DT "inu" @ NP ||| 2 ||| 1-1 0-0'
    with pytest.raises(ValueError, match="is the input"):
        rulemorph.convertTravatarExtract(str(src), str(src))
    with pytest.raises(FileNotFoundError):
        rulemorph.convertTravatarExtract(str(tmp_path / "none"), str(tmp_path / "never"))
    assert not (tmp_path / "never").exists()
    assert rulemorph.CONVERT_OPTIONS == ["scfg", "hiero", "tag"]


def test_command(tmp_path):
    (tmp_path / "x.txt").write_text(DOG + "\n")
    exe = console_script("korvo-rulemorph")
    done = subprocess.run([exe, "x.txt", "y.txt", "--flatten", "hiero", "--no-unary"], capture_output=True,
                          text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "y.txt").read_text() == 'x0:X "dog" @ X ||| x0 "inu" ||| 2 ||| 1-1 0-0\n'
    usage = subprocess.run([exe, "x.txt", "y.txt", "--sync", "other"], capture_output=True, text=True, cwd=tmp_path)
    assert usage.returncode == 2 and "invalid choice" in usage.stderr


@pytest.mark.parametrize("lines, options, told", [
    ([DOG, "", "a ||| b", DOG, "  "], {}, ["skipped 3 lines of fewer than four fields, the first at line 2"]),
    (["x", DOG], {}, ["skipped 1 line of fewer than four fields, the first at line 1"]),
    # Rules dropped by --no-unary are what was asked for, not skipped lines.
    ([DOG, "x0:NP @ S ||| x0:NP @ S ||| 1 |||"], {"no_unary": True}, []),
])
def test_skipped_lines_are_told_at_the_end(lines, options, told):
    logger = logging.getLogger("korvo.smt.trans_models.rulemorph")
    with kept_records(logger) as handler:
        convert([line + "\n" for line in lines], **options)
    assert handler.messages == told
    assert [r.levelno for r in handler.records] == [logging.WARNING] * len(told)


def rulemorph_exe():
    return console_script("korvo-rulemorph")


@pytest.mark.parametrize(
    "content, message",
    [
        ("w1 w2 w3\n" * 400, "'x.txt' holds no rule: all its 400 lines have fewer than four fields"),
        ("a ||| b ||| c", "'x.txt' holds no rule: its one line has fewer than four fields"),
        ("\n  \n", "'x.txt' holds no rule: all its 2 lines have fewer than four fields"),
    ],
    ids=["corpus", "one short line", "blank lines"],
)
def test_an_input_without_a_rule_line_fails_and_leaves_the_output(tmp_path, content, message):
    (tmp_path / "x.txt").write_text(content)
    (tmp_path / "y.txt").write_text("old\n")
    done = subprocess.run([rulemorph_exe(), "x.txt", "y.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines() == [done.stderr.splitlines()[0].partition("]")[0] + f"] ValueError: {message}"]
    assert (tmp_path / "y.txt").read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.txt", "y.txt"]


def test_an_empty_input_gives_an_empty_output(tmp_path):
    (tmp_path / "x.txt").write_text("")
    (tmp_path / "y.txt").write_text("old\n")
    done = subprocess.run([rulemorph_exe(), "x.txt", "y.txt"], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert (tmp_path / "y.txt").read_text() == ""


@pytest.mark.parametrize("out", ["y.txt", "y.txt.gz"])
def test_a_failed_run_leaves_the_output_as_it_was(tmp_path, out):
    (tmp_path / "x.txt").write_text(DOG + "\n" + "a  b ||| c ||| d ||| e\n")
    (tmp_path / out).write_bytes(b"old\n")
    done = subprocess.run([rulemorph_exe(), "x.txt", out], capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 1 and "x.txt, line 2: " in done.stderr
    assert (tmp_path / out).read_bytes() == b"old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["x.txt", out])


def test_an_interrupted_run_leaves_the_output_as_it_was(tmp_path):
    (tmp_path / "y.txt").write_text("old\n")
    done = interrupted_command([rulemorph_exe(), "fifo", "y.txt"], tmp_path, "fifo", DOG + "\n")
    # Dead of the signal, as the shell that ran it sees it.
    assert done.returncode == -signal.SIGINT, done.stderr
    assert (tmp_path / "y.txt").read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "y.txt"]
