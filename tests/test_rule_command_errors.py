"""A failure of korvo-filter, korvo-rulemorph or korvo-bridgerules that a line
of the table causes names the file and the line, from the command line and
from the Python functions."""
import gzip
import io
import subprocess

import pytest
from helpers import console_script

from korvo.smt.trans_models import bridgerules, records, rulemorph
from korvo.smt.trans_models import filter as rule_filter

TRAVATAR = "a ||| x ||| egfp=-1 p=1 ||| 1 1 1 ||| 0-0"
EXTRACT = '"a" x1:NP x0:VP ||| x0 x1 ||| 1 ||| 0-0'

# The commands, each with its options, the good line its table starts with
# and the table's file name.
COMMANDS = {
    "filter": (["korvo-filter", "c.t > 0"], TRAVATAR, "règles €.txt"),
    "filter-n": (["korvo-filter", "c.t > 0", "-n", "1"], TRAVATAR, "t.txt.gz"),
    "bridgerules": (["korvo-bridgerules"], TRAVATAR, "t.txt"),
    "rulemorph": (["korvo-rulemorph"], EXTRACT, "extrait é.txt"),
    "rulemorph-reverse": (["korvo-rulemorph", "--reverse"], EXTRACT, "x.txt"),
}

NEED_MORE = "need more than 1 value to unpack (in the features field '{}')"
# A bad line, and what each command that fails on it logs after the file
# and the line: (error type, message).
BAD_LINES = [
    ("b ||| y ||| egfp=1000 p=1 ||| 1 1 1 ||| 0-0", {
        command: ("OverflowError", "(34, 'Numerical result out of range') (in the features field 'egfp=1000 p=1')")
        for command in ("filter", "filter-n", "bridgerules")}),
    ("b ||| y ||| egfp=- p=1 ||| 1 1 1 ||| 0-0", {
        command: ("ValueError", "could not convert string to float: '-' (in the features field 'egfp=- p=1')")
        for command in ("filter", "filter-n", "bridgerules")}),
    ("ä ||| ü ||| egfp=-1 p=ß ||| 1 1 1 ||| 0-0", {
        command: ("ValueError", "could not convert string to float: 'ß' (in the features field 'egfp=-1 p=ß')")
        for command in ("filter", "filter-n", "bridgerules")}),
    ("c ||| d ||| c", {command: ("ValueError", NEED_MORE.format("c"))
                       for command in ("filter", "filter-n", "bridgerules")}),
    ("c ||| d ||| egfp=0.5", {command: ("IndexError", "no fourth field in the line 'c ||| d ||| egfp=0.5'")
                              for command in ("filter", "filter-n", "bridgerules")}),
    ("c ||| d", {command: ("IndexError", "no third field in the line 'c ||| d'")
                 for command in ("filter", "filter-n", "bridgerules")}),
    ("b ||| y ||| p=1 ||| 1 1 1e39 ||| 0-0", {
        command: ("ValueError", "cannot compare the count inf in rule 'c.t > 0'") for command in ("filter", "filter-n")}),
    ("a ||| z ||| p=1 ||| 1 1 1 ||| 0-0", {"filter-n": ("KeyError", "no feature 'egfp' for the n-best cut")}),
    ('"ä" x1 x0 ||| x5 "ö" ||| 1 ||| 0-0', {
        "filter": ("ValueError", NEED_MORE.format("1")),
        "rulemorph": ("KeyError", "target variable x5 has no source variable"),
        # Reversed, x1 of the new target side has none.
        "rulemorph-reverse": ("KeyError", "target variable x1 has no source variable")}),
    ('"a" x ||| c ||| d ||| 0-0', {
        "bridgerules": ("ValueError", NEED_MORE.format("d")),
        "rulemorph": ("IndexError", "source token 'x' has no variable number")}),
    ("a ||| b ||| c ||| 0--0", {
        "filter-n": ("ValueError", NEED_MORE.format("c")),
        "rulemorph-reverse": ("ValueError", "alignment point '0--0' is not i-j")}),
]


def write_table(path, lines):
    text = "".join(line + "\n" for line in lines)
    if path.suffix == ".gz":
        with gzip.open(path, "wt", encoding="utf-8") as f:
            f.write(text)
    else:
        path.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("bad, command, error", [
    pytest.param(bad, command, error, id=f"{i}-{command}")
    for i, (bad, failures) in enumerate(BAD_LINES) for command, error in failures.items()])
def test_the_command_names_the_file_and_the_line(tmp_path, bad, command, error):
    (exe, *options), good, name = COMMANDS[command]
    write_table(tmp_path / name, [good, good, bad, good])
    (tmp_path / "out.txt").write_text("old\n")
    done = subprocess.run([console_script(exe), name, "out.txt", *options], capture_output=True,
                          encoding="utf-8", errors="surrogateescape", cwd=tmp_path)
    kind, message = error
    assert done.returncode == 1, done.stderr
    assert done.stderr.endswith(f"] {kind}: {name}, line 3: {message}\n"), done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert (tmp_path / "out.txt").read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([name, "out.txt"])


class HostTravatar(records.TravatarRecord):
    """Goes the host objects' way through the filter."""


def filter_nbest(source, record_class=records.TravatarRecord):
    rule_filter.filterTable(source, io.StringIO(), [], 1, record_class)


def filter_nbest_host(source):
    filter_nbest(source, HostTravatar)


def convert(source):
    rulemorph.convertTravatarExtract(source, io.StringIO())


def bridge(source):
    bridgerules.bridgeRules(source, io.StringIO())


# A Python function, a table whose third line it fails on, the error.
FUNCTIONS = [
    (filter_nbest, [TRAVATAR, "b ||| y ||| egfp=1000 ||| 1 1 1 ||| 0-0"], OverflowError,
     "(34, 'Numerical result out of range') (in the features field 'egfp=1000')"),
    (filter_nbest, [TRAVATAR, "a ||| y ||| p=1 ||| 1 1 1 ||| 0-0"], KeyError, "no feature 'egfp' for the n-best cut"),
    (filter_nbest_host, [TRAVATAR, "a ||| y ||| p=1 ||| 1 1 1 ||| 0-0"], KeyError,
     "no feature 'egfp' for the n-best cut"),
    (filter_nbest_host, [TRAVATAR, "é ||| ü"], IndexError, "no third field in the line 'é ||| ü'"),
    (convert, [EXTRACT, "x1 x0 ||| x5 ||| 1 ||| 0-0"], KeyError, "target variable x5 has no source variable"),
    (bridge, [TRAVATAR, "b ||| y ||| egfp=- ||| 1 1 1 ||| 0-0"], ValueError,
     "could not convert string to float: '-' (in the features field 'egfp=-')"),
]


@pytest.mark.parametrize("function, lines, error, message",
                         [pytest.param(*case, id=f"{i}-{case[0].__name__}") for i, case in enumerate(FUNCTIONS)])
def test_the_functions_name_the_file_they_were_given(tmp_path, function, lines, error, message):
    path = tmp_path / "tablé.txt"
    write_table(path, [lines[0], *lines])
    with open(path, encoding="utf-8") as file:
        sources = [(str(path), f"{path}, "), (file, f"{file.name}, "),
                   # A list of lines has no name: its line is told alone.
                   (path.read_text(encoding="utf-8").splitlines(keepends=True), "")]
        for source, where in sources:
            with pytest.raises(error) as caught:
                function(source)
            assert caught.value.args == (f"{where}line 3: {message}",)
