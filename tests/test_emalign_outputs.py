"""How the train and score commands of emalign end: a run's outputs are one
set, put in place once all are complete; a training run that learned
nothing writes nothing; each failure is one line that names its file; the
outputs' folders are checked before the work starts."""
import logging
import os
import random
import re
import resource
import signal
import subprocess
import sys

import numpy as np
import pytest

from korvo.smt.align import emalign

from test_emalign_commands import (  # noqa: F401  (fixtures)
    InterruptAtLastEntropy, command_line, interrupt_at, noisy_corpus, records, restore_levels, score, script,
    write_corpus)

OUTPUTS = {"trans": "trans", "align": "align", "-s": "scores", "-d": "decoded"}


def one_cpu():
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def two_cpus():
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:2]))


def long_corpus(directory, pairs=4000):
    """Pairs of 80 words from 60 a side: few table cells, but every pass
    over the corpus takes a moment, long enough to be interrupted in."""
    rng = random.Random(3)
    rows = []
    for _ in range(pairs):
        source = [rng.randrange(60) for _ in range(80)]
        target = [w if rng.random() < 0.7 else rng.randrange(60) for w in source]
        rows.append((" ".join(f"s{w}" for w in source), " ".join(f"t{w}" for w in target)))
    return write_corpus(directory, rows)


def old_outputs(directory, names=OUTPUTS.values()):
    for name in names:
        (directory / name).write_text(f"old {name}\n")


def assert_old_outputs(directory, names=OUTPUTS.values()):
    for name in names:
        assert (directory / name).read_text() == f"old {name}\n", name
    assert not [p.name for p in directory.iterdir() if p.name.startswith(".korvo-")]


def command_args(command, directory, src, trg, outputs, iterations=1):
    """The arguments of `command` writing `outputs` (option to path); the
    score command reads the tables trans and align of `directory`. A
    training of one iteration finds the scores and links in passes of their
    own; from two, on a corpus of many words, Model 2's last entropy pass
    keeps them."""
    if command == "korvo-emalign-train":
        return [src, trg, outputs["trans"], outputs["align"], "-s", outputs["-s"], "-d", outputs["-d"],
                "-I", str(iterations)]
    return [src, trg, directory / "trans", directory / "align", "-s", outputs["-s"], "-d", outputs["-d"]]


def signalled_run(args, cwd, marker, sig=signal.SIGINT):
    """Runs a command on one CPU and sends it `sig` as soon as its log shows
    a line holding `marker`; its exit status and its log."""
    env = {k: v for k, v in os.environ.items() if k not in ("KORVO_DEBUG", "KORVO_QUIET")}
    proc = subprocess.Popen([script(args[0]), *map(str, args[1:])], stderr=subprocess.PIPE, text=True, cwd=cwd,
                            env=env, preexec_fn=one_cpu)
    lines, sent = [], False
    for line in proc.stderr:
        lines.append(line)
        if not sent and marker in line:
            proc.send_signal(sig)
            sent = True
    assert sent, "".join(lines)
    return proc.wait(), "".join(lines)


def trained(directory, src, trg):
    proc = subprocess.run([script("korvo-emalign-train"), src, trg, "trans", "align", "-I", "1", "-q"],
                          capture_output=True, text=True, cwd=directory)
    assert proc.returncode == 0, proc.stderr
    return directory


@pytest.fixture(scope="module")
def long_tables(tmp_path_factory):
    """The long corpus and its tables trained for one iteration."""
    directory = tmp_path_factory.mktemp("long")
    return trained(directory, *long_corpus(directory))


@pytest.fixture(scope="module")
def small_tables(tmp_path_factory):
    directory = tmp_path_factory.mktemp("small")
    return trained(directory, *write_corpus(directory, noisy_corpus(5, 200, False)))


def copied(tables, directory):
    for path in tables.iterdir():
        (directory / path.name).write_bytes(path.read_bytes())
    return directory, directory / "c.src", directory / "c.trg"


@pytest.fixture
def long_run(tmp_path, long_tables):
    return copied(long_tables, tmp_path)


@pytest.fixture
def small_run(tmp_path, small_tables):
    return copied(small_tables, tmp_path)


# ---------------------------------------------------------------- nothing learned, nothing written

NOTHING_WRITTEN = "no iteration of the training finished, so nothing was written"


@pytest.mark.parametrize("logger, message, learned", [
    ("korvo.smt.align.emalign1", "start training IBM Model 1", False),
    ("korvo.smt.align.emalign1", "estimating word translation distribution", False),
    ("korvo.smt.align.emalign1", "step: 2 / 2", True),
    ("korvo.smt.align.emalign2", "start training IBM Model 2", True),
])
def test_train_interrupted_writes_only_what_an_iteration_learned(tmp_path, command_line, interrupt_at, records,
                                                                 logger, message, learned):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    old_outputs(tmp_path)
    interrupt_at(logger, message)
    command_line(src, trg, *(tmp_path / name for name in ["trans", "align"]), "-s", tmp_path / "scores",
                 "-d", tmp_path / "decoded", "-I", "2")
    with pytest.raises(SystemExit) as exit_info:
        emalign.main_train()
    assert exit_info.value.code == 130
    assert (NOTHING_WRITTEN in records.messages) == (not learned)
    assert ("forcing to dump alignments and scores" in records.messages) == learned
    if learned:
        assert all((tmp_path / name).read_text() != f"old {name}\n" for name in OUTPUTS.values())
    else:
        assert_old_outputs(tmp_path)


@pytest.mark.parametrize("limit", [1, 2])
def test_train_interrupted_as_model_1_logs_its_first_entropy_writes_that_iteration(tmp_path, command_line, records,
                                                                                   limit):
    # Ctrl-C while the line goes out: the log shows the iteration as done,
    # so it is. With one step, its entropy is found by Model 2's first pass.
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    old_outputs(tmp_path)
    logger = logging.getLogger("korvo.smt.align.emalign1")
    handler = InterruptAtLastEntropy(1)
    logger.addHandler(handler)
    command_line(src, trg, *(tmp_path / name for name in ["trans", "align"]), "-s", tmp_path / "scores",
                 "-d", tmp_path / "decoded", "-I", str(limit))
    try:
        with pytest.raises(SystemExit) as exit_info:
            emalign.main_train()
    finally:
        logger.removeHandler(handler)
    assert exit_info.value.code == 130
    messages = records.messages
    at = messages.index("interuppted by keyboard")
    assert messages[at - 2].startswith("entropy: ")
    assert messages[at - 1] == f"the tables hold the probabilities and counts of step 1 / {limit} of IBM Model 1"
    assert NOTHING_WRITTEN not in records.messages
    assert "forcing to dump alignments and scores" in records.messages
    assert all((tmp_path / name).read_text() != f"old {name}\n" for name in OUTPUTS.values())


def test_ctrl_c_before_the_first_iteration_keeps_the_old_tables(tmp_path):
    src, trg = long_corpus(tmp_path)
    old_outputs(tmp_path)
    status, log = signalled_run(["korvo-emalign-train", src, trg, "trans", "align", "-s", "scores", "-d", "decoded"],
                                tmp_path, "start training IBM Model 1")
    assert status == -signal.SIGINT
    assert [line.rsplit("] ", 1)[-1] for line in log.splitlines()[-2:]] == ["interuppted by keyboard", NOTHING_WRITTEN]
    assert "storing" not in log and "Traceback" not in log
    assert_old_outputs(tmp_path)


MEMORY_SHORT = """
import logging, resource, sys
from korvo.smt.align import emalign

class Short(logging.Handler):
    # Leaves the training, once its tables are set up, less memory than its
    # count table needs.
    def emit(self, record):
        if record.getMessage() == "start training IBM Model 1":
            with open("/proc/self/status") as status:
                size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
            resource.setrlimit(resource.RLIMIT_AS, (size + (20 << 20), resource.RLIM_INFINITY))

logging.getLogger("korvo.smt.align.emalign1").addHandler(Short())
emalign.main_train()
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs")
def test_train_out_of_memory_before_the_first_iteration_names_the_table_and_writes_nothing(tmp_path):
    # 3000 pairs of 40 words of their own: 4.92 million co-occurring cells,
    # a count table of some 40 MB. On two CPUs the count tables are tables
    # of their own (on one they lie beside the values, made with them).
    rows = [(" ".join(f"s{k}_{i}" for i in range(40)), " ".join(f"t{k}_{i}" for i in range(40)))
            for k in range(3000)]
    src, trg = write_corpus(tmp_path, rows)
    old_outputs(tmp_path)
    # One malloc arena: a thread's arena reserves 64 MB of address space it
    # may not use yet, room the cap would leave to the count table.
    env = {k: v for k, v in os.environ.items() if k not in ("KORVO_DEBUG", "KORVO_QUIET")}
    env["MALLOC_ARENA_MAX"] = "1"
    proc = subprocess.run([sys.executable, "-c", MEMORY_SHORT, src, trg, "trans", "align", "-s", "scores",
                           "-d", "decoded"], capture_output=True, text=True, cwd=tmp_path, env=env,
                          preexec_fn=two_cpus)
    assert proc.returncode == 1, proc.stderr
    log = proc.stderr.splitlines()
    cells = int(re.search(r"held: ([\d,]+) \[co-occurring pairs\]", proc.stderr)[1].replace(",", ""))
    rows = int(re.search(r"source vocabulary size: ([\d,]+)", proc.stderr)[1].replace(",", ""))
    assert log[-2].endswith(f"] MemoryError: cannot allocate the translation count table: {(cells + rows) * 8} bytes")
    assert log[-1].endswith("] " + NOTHING_WRITTEN)
    assert_old_outputs(tmp_path)


# ---------------------------------------------------------------- one set of outputs

@pytest.mark.parametrize("command, marker", [
    ("korvo-emalign-score", "calculating and storing alignment scores"),
    ("korvo-emalign-score", "decoding and storing alignment"),
    ("korvo-emalign-train", "decoding and storing alignment"),
])
def test_ctrl_c_while_the_outputs_are_written_replaces_none(long_run, command, marker):
    directory, src, trg = long_run
    outputs = {option: f"new {name}" for option, name in OUTPUTS.items()}
    old_outputs(directory, outputs.values())
    status, log = signalled_run([command, *command_args(command, directory, src, trg, outputs)], directory, marker)
    assert status == -signal.SIGINT
    assert log.splitlines()[-1].endswith("] interrupted")
    assert "Exception ignored" not in log and "Traceback" not in log
    assert_old_outputs(directory, outputs.values())


# ---------------------------------------------------------------- failures in one line

FULL = "OSError: [Errno 28] No space left on device: '/dev/full'"


@pytest.mark.parametrize("command, full, iterations", [
    ("korvo-emalign-train", "trans", 1),
    ("korvo-emalign-train", "align", 1),
    ("korvo-emalign-train", "-s", 1),
    ("korvo-emalign-train", "-d", 1),
    ("korvo-emalign-train", "-s", 2),
    ("korvo-emalign-train", "-d", 2),
    ("korvo-emalign-score", "-s", 1),
    ("korvo-emalign-score", "-d", 1),
])
def test_a_full_device_is_one_line_naming_it_and_replaces_nothing(small_run, command, full, iterations):
    directory, src, trg = small_run
    if iterations > 1:
        src, trg = write_corpus(directory, noisy_corpus(5, 200, False, 400, 300), "wide")
    outputs = {option: f"new {name}" for option, name in OUTPUTS.items()}
    old_outputs(directory, outputs.values())
    outputs[full] = "/dev/full"
    args = command_args(command, directory, src, trg, outputs, iterations)
    proc = subprocess.run([script(command), *map(str, args)],
                          capture_output=True, text=True, cwd=directory)
    assert proc.returncode == 1
    failures = [line for line in proc.stderr.splitlines() if "Error" in line]
    assert len(failures) == 1 and failures[0] == proc.stderr.splitlines()[-1]
    assert failures[0].endswith("] " + FULL)
    assert_old_outputs(directory, [name for option, name in outputs.items() if name != "/dev/full"])


def test_a_file_size_limit_names_the_gzip_table(long_run):
    directory, src, trg = long_run
    old_outputs(directory, ["new.gz"])

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))

    proc = subprocess.run([script("korvo-emalign-train"), src, trg, "new.gz", "-I", "1", "-t", "-1", "-q"],
                          capture_output=True, text=True, cwd=directory, preexec_fn=limited)
    assert proc.returncode == 1
    assert proc.stderr.splitlines() == [proc.stderr.splitlines()[0]]
    assert proc.stderr.rstrip("\n").endswith("] OSError: [Errno 27] File too large: 'new.gz'")
    assert_old_outputs(directory, ["new.gz"])


@pytest.mark.parametrize("table", ["missing.gz", "missing"])
def test_score_with_a_missing_table_is_one_line(tmp_path, table):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    proc = subprocess.run([script("korvo-emalign-score"), src, trg, table, "-s", "scores"], capture_output=True,
                          text=True, cwd=tmp_path)
    assert proc.returncode == 1
    assert [line for line in proc.stderr.splitlines() if "Error" in line or line.startswith(" ")] == [
        proc.stderr.splitlines()[-1]]
    assert proc.stderr.splitlines()[-1].endswith(f"] FileNotFoundError: [Errno 2] No such file or directory: "
                                                 f"'{table}'")


# ---------------------------------------------------------------- outputs checked first

@pytest.mark.parametrize("command, output, place, reason", [
    ("korvo-emalign-train", "trans", "no/t", "FileNotFoundError: [Errno 2] No such file or directory"),
    ("korvo-emalign-train", "align", "no/a", "FileNotFoundError: [Errno 2] No such file or directory"),
    ("korvo-emalign-train", "-s", "no/s", "FileNotFoundError: [Errno 2] No such file or directory"),
    ("korvo-emalign-train", "-d", "c.src/d", "NotADirectoryError: [Errno 20] Not a directory"),
    ("korvo-emalign-score", "-s", "c.src/s", "NotADirectoryError: [Errno 20] Not a directory"),
    ("korvo-emalign-score", "-d", "no/d", "FileNotFoundError: [Errno 2] No such file or directory"),
])
def test_an_output_that_cannot_be_placed_fails_before_anything_is_read(tmp_path, command, output, place, reason):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    (tmp_path / "trans").write_text("a\tx\t0.5\n")
    (tmp_path / "align").write_text("1\t1\t1\t1\t0.5\n")
    outputs = {option: f"new {name}" for option, name in OUTPUTS.items()}
    old_outputs(tmp_path, outputs.values())
    outputs[output] = place
    args = command_args(command, tmp_path, "c.src", "c.trg", outputs)
    proc = subprocess.run([script(command), *map(str, args)], capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 1
    assert "loading files" not in proc.stderr
    assert proc.stderr.splitlines()[-1].endswith(f"] {reason}: '{place}'")
    assert_old_outputs(tmp_path, [name for name in outputs.values() if name != place])


# ---------------------------------------------------------------- what the scores hide

def test_score_counts_the_pairs_scored_inf(tmp_path, records):
    src, trg = write_corpus(tmp_path, [("a", "x"), ("a", "y"), ("b", "y"), ("a", "y")])
    # Row "a" and the empty word give x all they hold: y has nothing left
    # but under b, whose row the table does not name.
    (tmp_path / "trans").write_text("a\tx\t1.0\n__NULL__\tx\t1.0\n")
    assert score(tmp_path, src, trg, tmp_path / "trans", decode_align=None) is True
    scores = (tmp_path / "scores").read_text().splitlines()
    assert [s == "inf" for s in scores] == [False, True, False, True]
    warnings = [r.getMessage() for r in records.records if r.levelno == logging.WARNING]
    assert warnings == ["2 of 4 sentence pairs scored inf (a word with no probability left in the tables), "
                        "the first on line 2"]
    records.records.clear()
    (tmp_path / "trans").write_text("a\tx\t0.5\n")
    assert score(tmp_path, src, trg, tmp_path / "trans", decode_align=None) is True
    assert np.isfinite(np.array([float(s) for s in (tmp_path / "scores").read_text().split()])).all()
    assert not [r for r in records.records if r.levelno == logging.WARNING]
