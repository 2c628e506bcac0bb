"""korvo.smt.trans_models.filter and the korvo-filter command."""
import gzip
import io
import math
import os
import random
import re
import signal
import subprocess
import sys

import pytest
from helpers import console_script, interrupted_command

from korvo.smt.trans_models import filter as rule_filter
from korvo.smt.trans_models import records


class Sink(io.StringIO):
    """An output that counts its writes and remembers being closed."""

    def __init__(self):
        super().__init__()
        self.writes = 0
        self.was_closed = False

    def write(self, text):
        self.writes += 1
        return super().write(text)

    def close(self):
        self.was_closed = True


def travatar(src, egfp, counts="2 4 6", trg="t"):
    return f"{src} ||| {trg} ||| egfp={egfp} p=1 ||| {counts} ||| 0-0\n"


def run(lines, rules, nbest=0, record_class=records.TravatarRecord):
    sink = Sink()
    rule_filter.filterTable(list(lines), sink, rules, nbest, record_class)
    assert sink.was_closed
    return sink.getvalue().splitlines()


class HostTravatar(records.TravatarRecord):
    """Goes the host objects' way through the filter."""


@pytest.fixture(params=[records.TravatarRecord, HostTravatar], ids=["native", "host"])
def record_class(request):
    return request.param


def test_nbest_order(record_class):
    lines = [travatar("a", math.log(0.5), trg="1"), travatar("a", math.log(0.7), trg="2"),
             travatar("a", math.log(0.7), trg="3")]
    assert [l.split(" ||| ")[1] for l in run(lines, [], 2, record_class)] == ["3", "2"]
    assert [l.split(" ||| ")[1] for l in run(lines, [], 5, record_class)] == ["3", "2", "1"]
    for nbest in (0, -1):
        assert [l.split(" ||| ")[1] for l in run(lines, [], nbest, record_class)] == ["1", "2", "3"]


def test_nbest_order_of_near_ties(record_class):
    # e raised to values this close is one number, or two: ties keep the
    # later record first either way.
    values = [2e-17, 1e-17, 0.0, 3e-13, 1e-13, -1e-17, 3e-13, -0.5, -0.5000000000001]
    lines = [travatar("a", v, trg=str(i)) for i, v in enumerate(values)]
    expected = sorted(range(len(values)), key=lambda i: (-(math.e ** values[i]), -i))
    assert [int(l.split(" ||| ")[1]) for l in run(lines, [], len(values), record_class)] == expected


def test_runs_are_cut_separately(record_class):
    lines = [travatar("a", -1, trg="1"), travatar("a", -0.5, trg="2"), travatar("b", -1, trg="3"),
             travatar("a", -2, trg="4"), travatar("a", -3, trg="5")]
    assert [l.split(" ||| ")[1] for l in run(lines, [], 1, record_class)] == ["2", "3", "4"]
    # A run none of whose records holds writes nothing; its neighbours are written.
    lines = [travatar("a", -1, "5 5 5"), travatar("b", -1, "1 1 1"), travatar("c", -1, "5 5 5")]
    assert [l.split(" ||| ")[0] for l in run(lines, ["c.c > 2"], 0, record_class)] == ["a", "c"]


def test_records_are_written_in_their_own_form(record_class):
    out = run(["x ||| y ||| egfp=-0.5 glue=1 ||| 1 2 3 ||| 1-0 0-1\n"], ["c.c >= 1"], 0, record_class)
    assert out == ["x ||| y ||| egfp=-0.5 glue=1.0 ||| 1.0 2.0 3.0 ||| 0-1 1-0"]


def test_missing_egfp_fails_only_with_a_limit(record_class):
    lines = ["a ||| b ||| p=1 ||| 1 1 1 ||| \n"]
    assert len(run(lines, [], 0, record_class)) == 1
    with pytest.raises(KeyError, match="egfp"):
        run(lines, [], 1, record_class)


@pytest.mark.parametrize("rule, holds", [
    ("c.c > 0.1", True), ("c.c == 0.1", False), ("c.c<0.2", True), ("  c.c\t>  0.1 ", True),
    ("c.t == 3", True), ("c.t == 3.0", True), ("c.t >= 3", True), ("c.t == 3e0", True),
    ("c.t == 30000000000000000000000000000000000000000", False), ("c.s > -1", True),
    ("c.t <= +3.", True), ("c.t < .5e1", True), ("c.t > 1e400", False), ("c.t > -1e400", True),
])
def test_conditions(rule, holds):
    rec = records.TravatarRecord("a ||| b ||| p=1 ||| 0.1 1 3 ||| ")
    assert rule_filter.matchRules(rec, [rule]) is holds
    assert rule_filter.matchRules(rec, []) is True


def test_integer_values_compare_exactly():
    rec = records.TravatarRecord()
    rec.counts = records.CoOccurrence(16777217, 1e20, 0)
    assert rule_filter.matchRules(rec, ["c.s == 16777216"])
    assert rule_filter.matchRules(rec, ["c.t == 100000002004087734272"])
    assert rule_filter.matchRules(rec, ["c.t > 100000002004087734271", "c.t < 100000002004087734273"])
    assert not rule_filter.matchRules(rec, ["c.t == 100000000000000000000"])


@pytest.mark.parametrize("rule", ["c.c != 1", "c.c > 1 and c.s > 2", "C.C > 1", "c.c > c.s", "c.c > 1_0",
                                  "c.c > inf", "c.c >", "c.c > 1e", "c.c => 1", "c.c > 0x1"])
def test_malformed_conditions_fail_when_reached(rule):
    rec = records.TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| ")
    with pytest.raises(ValueError, match="invalid rule") as info:
        rule_filter.matchRules(rec, [rule])
    assert repr(rule) in str(info.value)
    assert rule_filter.matchRules(rec, ["c.c > 5", rule]) is False
    assert run([travatar("a", -1, "1 1 1")], ["c.c > 5", rule]) == []


def test_non_finite_counts_cannot_be_compared():
    rec = records.TravatarRecord()
    rec.counts = records.CoOccurrence(math.inf, 1, 1)
    with pytest.raises(ValueError):
        rule_filter.matchRules(rec, ["c.s > 1"])
    assert rule_filter.matchRules(rec, ["c.t > 0"])


def test_counts_without_three_numbers_are_zero(record_class):
    assert run(["a ||| b ||| egfp=0 ||| 1 2 ||| \n"], ["c.c > 0"], 0, record_class) == []


def test_nan_egfp_sorts_last():
    class Rec:
        def __init__(self, egfp, name):
            self.features = {"egfp": egfp}
            self.name = name

        def to_str(self):
            return self.name

    sink = Sink()
    rule_filter.saveRecords(sink, [Rec(math.nan, "nan"), Rec(0.5, "half"), Rec(1, "one")], 3)
    assert sink.getvalue() == "one\nhalf\nnan\n"
    assert sink.writes == 6


def test_moses_tables():
    lines = ["das ||| the ||| 0.5 0.25 0.8 0.4 ||| 0-0 ||| 10 16 8\n",
             "das ||| a ||| 0.5 0.25 0.9 0.4 ||| 0-0 ||| 10 16 2\n"]
    sink = Sink()
    rule_filter.filterMosesTable(lines, sink, ["c.c > 4"], 0)
    assert sink.getvalue() == "das ||| the ||| 0.5 0.25 0.8 0.4 ||| 0-0 ||| 10.0 16.0 8.0\n"
    sink = Sink()
    rule_filter.filterTable(lines, sink, [], 1)
    assert sink.getvalue().startswith("das ||| a |||")


def test_bad_lines_name_their_number(record_class, tmp_path):
    lines = [travatar("a", -1), travatar("b", -1), "\n", travatar("c", -1)]
    sink = Sink()
    with pytest.raises(IndexError, match="^line 3: "):
        rule_filter.filterTable(lines, sink, [], 0, record_class)
    # The runs finished before the bad line are in a caller's sink.
    assert sink.getvalue() == "".join(records.TravatarRecord(l).to_str() + "\n" for l in lines[:1])
    # An output file is replaced only by a complete one.
    out = tmp_path / "out.txt"
    out.write_text("old\n")
    with pytest.raises(IndexError, match="^line 3: "):
        rule_filter.filterTable(lines, str(out), [], 0, record_class)
    assert out.read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.txt"]


def table_lines(raw):
    """The text lines a reader of `raw` hands out."""
    text = raw.decode("utf-8", "backslashreplace")
    return [line + "\n" for line in text.split("\n")[:-1]] + ([text.rsplit("\n", 1)[-1]] if not text.endswith("\n") else [])


@pytest.mark.parametrize("nbest", [0, 3])
@pytest.mark.parametrize("bad_at", [None, 41000])
def test_table_files_read_as_their_lines(tmp_path, bad_at, nbest):
    # Several megabytes, so that lines straddle the blocks a file is read in
    # and the blocks are filtered a batch at a time; one line longer than a
    # block; a kept line whose feature is written with a warning; bytes that
    # are not UTF-8; no line end at the end of the file.
    rng = random.Random(5)
    lines = [travatar(f"s{i // 7}", -rng.random() * 5, f"{rng.randint(1, 5)} {rng.randint(1, 9)} 3",
                      trg=f"t{i} na\u00efve") for i in range(60000)]
    lines[5000] = travatar("s714", -1.0, "2 2 2", trg="x" * (1 << 21))
    lines[23000] = travatar("s3285", -800, "2 2 2")
    if bad_at is not None:
        lines[bad_at] = "s5857 ||| t ||| egfp=-1 ||| 2 2 2\n"
    raw = "".join(lines).encode() + b"z ||| \xff\xfe ||| egfp=-1 ||| 2 2 2 ||| 0-0"
    (tmp_path / "t.txt").write_bytes(raw)
    outputs = []
    for source in (str(tmp_path / "t.txt"), table_lines(raw)):
        out = tmp_path / f"out{len(outputs)}.txt"
        # A path names the file; lines have no name.
        where = re.escape(f"{source}, ") if isinstance(source, str) else ""
        if bad_at is None:
            rule_filter.filterTable(source, str(out), ["c.c > 1"], nbest, records.TravatarRecord)
            outputs.append(out.read_bytes())
        else:
            with pytest.raises(IndexError, match=f"^{where}line {bad_at + 1}: "):
                rule_filter.filterTable(source, str(out), ["c.c > 1"], nbest, records.TravatarRecord)
            assert not out.exists()
            sink = Sink()
            with pytest.raises(IndexError, match=f"^{where}line {bad_at + 1}: "):
                rule_filter.filterTable(source, sink, ["c.c > 1"], nbest, records.TravatarRecord)
            outputs.append(sink.getvalue().encode("utf-8", "surrogateescape"))
    assert outputs[0] == outputs[1]
    assert outputs[0].count(b"\n") > 15000 if bad_at else b"z ||| \\xff\\xfe |||" in outputs[0]
    assert bad_at or nbest or b"egfp=-744.440072" in outputs[0]


def test_files_and_same_file_refusal(tmp_path):
    src = tmp_path / "table.txt"
    src.write_text(travatar("a", -1) + travatar("b", -2))
    out = tmp_path / "out.txt.gz"
    rule_filter.filterTravatarTable(str(src), str(out), ["c.c > 0"], 0, progress=True)
    with gzip.open(out, "rt") as f:
        assert f.read().count("\n") == 2
    header = out.read_bytes()
    assert header[3] & 0x08 and header[10:header.index(b"\0", 10)] == b"out.txt"  # the name gunzip -N restores
    assert sorted(os.listdir(tmp_path)) == ["out.txt.gz", "table.txt"]
    link = tmp_path / "link.txt"
    os.symlink(src, link)
    os.link(src, tmp_path / "hard.txt")
    for target in (src, link, tmp_path / "hard.txt"):
        with pytest.raises(ValueError, match="is the input"):
            rule_filter.filterTravatarTable(str(src), str(target), [], 0)
    assert src.read_text().count("\n") == 2
    empty = tmp_path / "empty.txt"
    empty.write_text("")
    rule_filter.filterTravatarTable(str(empty), str(tmp_path / "none.txt"), ["c.c > 0"], 0)
    assert (tmp_path / "none.txt").read_text() == ""


def command(*args, cwd):
    exe = console_script("korvo-filter")
    return subprocess.run([exe, *args], capture_output=True, text=True, cwd=cwd)


def test_command(tmp_path):
    (tmp_path / "t.txt").write_text(travatar("a", -0.5, "2 4 6", "1") + travatar("a", -0.2, "1 4 6", "2")
                                    + travatar("a", -0.1, "3 4 6", "3") + travatar("b", -1, "0.1 4 6"))
    with gzip.open(tmp_path / "t.txt.gz", "wt") as f:
        f.write((tmp_path / "t.txt").read_text())
    done = command("t.txt.gz", "out.txt", "c.c > 1", "c.s >= 2", "-n", "1", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out.txt").read_text() == "a ||| 3 ||| egfp=-0.1 p=1 ||| 3.0 4.0 6.0 ||| 0-0\n"
    usage = command("t.txt", "out.txt", cwd=tmp_path)
    assert usage.returncode == 2 and "usage:" in usage.stderr
    same = command("t.txt", "t.txt", "c.c > 1", cwd=tmp_path)
    assert same.returncode == 1 and "is the input" in same.stderr
    assert (tmp_path / "t.txt").read_text().count("\n") == 4
    bad = command("t.txt", "out.txt", "c.c ! 1", cwd=tmp_path)
    assert bad.returncode == 1 and "invalid rule" in bad.stderr
    helped = command("--help", cwd=tmp_path)
    assert "each rule should be as '{varname} {<,<=,==,>=,>} {value}'" in helped.stdout
    assert "korvo-filter model/rule-table.gz model/filtered-table.gz 'c.c > 1'" in helped.stdout


@pytest.mark.parametrize("args", [
    ["t.txt", "out.txt", "c.c > 0"],      # a malformed line midway
    ["t.txx", "out.txt", "c.c > 0"],      # a mistyped input
    ["t.txt", "out.txt.gz", "c.c > 0"],
])
def test_a_failed_run_leaves_the_output_as_it_was(tmp_path, args):
    (tmp_path / "t.txt").write_text(travatar("a", -1) * 3 + "b ||| c ||| egfp=-1 ||| 1 1 1\n" + travatar("c", -1))
    out = tmp_path / args[1]
    out.write_bytes(b"old\n")
    done = command(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert out.read_bytes() == b"old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["t.txt", args[1]])


def test_an_interrupted_run_leaves_the_output_as_it_was(tmp_path):
    (tmp_path / "out.txt").write_text("old\n")
    exe = console_script("korvo-filter")
    done = interrupted_command([exe, "fifo", "out.txt", "c.c > 0"], tmp_path, "fifo", travatar("a", -1))
    # Dead of the signal, as the shell that ran it sees it.
    assert done.returncode == -signal.SIGINT, done.stderr
    assert (tmp_path / "out.txt").read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["fifo", "out.txt"]


@pytest.mark.parametrize("bad, reason", [
    ("a", "no target side field in the line 'a'"),
    ("a ||| b", "no third field in the line 'a ||| b'"),
    ("a ||| b ||| egfp=-1 ||| 1 1 1", "no fifth field in the line 'a ||| b ||| egfp=-1 ||| 1 1 1'"),
])
def test_a_short_line_is_told_by_its_number_and_reason(tmp_path, bad, reason):
    (tmp_path / "t.txt").write_text(travatar("a", -1) + bad + "\n")
    done = command("t.txt", "out.txt", "c.c > 0", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.endswith(f"] IndexError: t.txt, line 2: {reason}\n"), done.stderr


def test_a_huge_malformed_line_is_cut_in_the_message(tmp_path):
    long_line = "a ||| b " + "\u00e9" * 5_000_000
    (tmp_path / "t.txt").write_text(travatar("a", -1) + long_line + "\n")
    done = command("t.txt", "out.txt", "c.c > 0", cwd=tmp_path)
    assert done.returncode == 1
    assert len(done.stderr) < 1000
    assert f"IndexError: t.txt, line 2: no third field in the line {long_line[:200]!r}\u2026" \
           f"[{len(long_line.encode()):,} bytes]\n" in done.stderr


def test_filter_table_signature():
    import inspect
    signature = inspect.signature(rule_filter.filterTable)
    assert list(signature.parameters) == ["srcFile", "saveFile", "rules", "nbest", "RecordClass"]
    assert signature.parameters["RecordClass"].default is records.MosesRecord
    assert rule_filter.filterTable.__module__ == "korvo.smt.trans_models.filter"
    with pytest.raises(TypeError, match=r"^filterTable\(\) missing 1 required positional argument: 'nbest'$"):
        rule_filter.filterTable([], Sink(), [])
    with pytest.raises(TypeError, match="unexpected keyword argument 'progress'"):
        rule_filter.filterTable([], Sink(), [], 0, progress=True)
