"""An input cut short while a command reads it (or, for korvo-dealout,
changed between its two readings) fails the run: one line naming the file,
in tar's words, status 1, the old outputs kept and no temporary folder left.

Each command is stopped (SIGSTOP) while it has read part of the input, as
its descriptor's position in /proc/<pid>/fdinfo shows, the file is changed
behind that position, and the command goes on (SIGCONT)."""
import contextlib
import os
import signal
import subprocess
import time
import typing

import pytest

from helpers import console_script

CHANGED = "file changed as we read it"
OLD = "old output\n"


def descriptors_on(pid, path):
    """The descriptors of process `pid` open on `path`."""
    found = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            if os.readlink(f"/proc/{pid}/fd/{fd}") == path:
                found.append(fd)
    return found


def position(pid, fd):
    """The file position of descriptor `fd` of process `pid`, None once it is closed."""
    try:
        with open(f"/proc/{pid}/fdinfo/{fd}") as info:
            return int(info.readline().split()[1])
    except FileNotFoundError:
        return None


def writing_outputs(pid):
    """Whether process `pid` has a file open in an output's temporary folder."""
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(FileNotFoundError):
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
    return any("/.korvo-" in link for link in links)


def wait_stopped(pid):
    """Waits until process `pid` is stopped, its system calls done."""
    while True:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] == "T":
                return
        time.sleep(0.0002)


@contextlib.contextmanager
def one_cpu_with(pid):
    """This process and process `pid` (its threads to come too) on one CPU,
    `pid` at the lowest priority: whenever this process wakes, the other
    waits, so that what this process sees of it holds until it acts."""
    mine = os.sched_getaffinity(0)
    cpu = {min(mine)}
    os.sched_setaffinity(0, cpu)
    try:
        os.sched_setaffinity(pid, cpu)
        os.setpriority(os.PRIO_PROCESS, pid, 19)
        yield
    finally:
        os.sched_setaffinity(0, mine)


def stop_reading(process, path, during=None):
    """Stops `process` (SIGSTOP) once it has read past the first block of
    the regular file `path` (past the bytes a gzip probe takes) and no
    further than half of it (while `during(pid)` holds too); returns the
    position it has reached then. The process runs a fraction of a
    millisecond between two looks, a block or two of its reading at most."""
    size = os.path.getsize(path)
    pid = process.pid
    with one_cpu_with(pid):
        while process.poll() is None:
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                for fd in descriptors_on(pid, path):
                    at = position(pid, fd)
                    if at is not None and 4096 <= at <= size // 2 and (during is None or during(pid)):
                        process.send_signal(signal.SIGSTOP)
                        wait_stopped(pid)
                        at = position(pid, fd)
                        assert at is not None and 0 < at < size
                        return at
            time.sleep(0.0002)
    raise AssertionError(f"the command ended before it was seen reading {path}: {process.communicate()}")


def lines(count, pattern):
    """`count` lines of `pattern`, numbered."""
    return "".join(pattern.format(i=i, j=i % 97) for i in range(count))


def cut(path, at):
    """Cuts the file at the position its reader has reached."""
    os.truncate(path, at)


def join_two_lines(path, at):
    """Joins two lines past the reader's position into one: the same size,
    a line fewer."""
    with open(path, "r+b") as file:
        file.seek(at)
        newline = at + file.read().index(b"\n")
        file.seek(newline)
        file.write(b" ")


SENTENCE = "sentence {i} of the corpus with a few more words {j} in it\n"
RULE = "x{i} y{j} ||| a{i} b{j} ||| p=0.5 q=0.25 ||| 1 1 1 ||| 0-0 1-1\n"
TABLE = "w{i}\tv{j}\t0.5\n"

DEALOUT = ["-I", "in.en", "in.kv", "-S", "en", "kv", "-T", "train", "dev", "-s", "0.9", "*", "--ids", "-R", "1", "-q"]
DEALT = ["train.en", "train.kv", "train.ids", "dev.en", "dev.kv", "dev.ids"]
CORPUS = {"in.en": (80000, SENTENCE), "in.kv": (80000, SENTENCE)}
RULES = {"rules": (60000, RULE)}
SCORE = ["in.en", "in.kv", "table", "-s", "scores"]
SCRUB = (["in.en", "in.kv", "clean"], ["in.clean.en", "in.clean.kv"])


class Case(typing.NamedTuple):
    command: str
    files: dict  # name: (lines, their pattern)
    changed: str  # the input changed while it is read
    args: list
    outputs: list  # old ones are laid down first
    # The change waits for the outputs to be open: dealout's second reading
    # of its inputs, which divides them.
    dividing: bool = False
    change: typing.Callable = cut


CASES = {
    "dealout, counting": Case("korvo-dealout", CORPUS, "in.en", DEALOUT, DEALT),
    "dealout, dividing": Case("korvo-dealout", CORPUS, "in.kv", DEALOUT, DEALT, dividing=True),
    "dealout, dividing, a line fewer": Case("korvo-dealout", CORPUS, "in.kv", DEALOUT, DEALT, dividing=True,
                                            change=join_two_lines),
    "rulemorph": Case("korvo-rulemorph", RULES, "rules", ["rules", "out"], ["out"]),
    "rulemorph --progress": Case("korvo-rulemorph", RULES, "rules", ["--progress", "rules", "out"], ["out"]),
    "filter": Case("korvo-filter", RULES, "rules", ["rules", "out", "c.s >= 0"], ["out"]),
    "bridgerules": Case("korvo-bridgerules", RULES, "rules", ["rules", "out"], ["out"]),
    "emalign train": Case("korvo-emalign-train", CORPUS, "in.en", ["in.en", "in.kv", "trans", "-I", "1"], ["trans"]),
    "emalign score, corpus": Case("korvo-emalign-score", {**CORPUS, "table": (10, TABLE)}, "in.kv", SCORE,
                                  ["scores"]),
    "emalign score, table": Case("korvo-emalign-score", {"in.en": (10, SENTENCE), "in.kv": (10, SENTENCE),
                                                         "table": (300000, TABLE)}, "table", SCORE, ["scores"]),
    "scrub, first input": Case("korvo-scrub", CORPUS, "in.en", *SCRUB),
    "scrub, second input": Case("korvo-scrub", CORPUS, "in.kv", *SCRUB),
}


@pytest.mark.parametrize("case", CASES)
def test_an_input_changed_while_read_fails_the_run_naming_it(tmp_path, case):
    case = CASES[case]
    for name, (count, pattern) in case.files.items():
        (tmp_path / name).write_text(lines(count, pattern))
    for name in case.outputs:
        (tmp_path / name).write_text(OLD)
    process = subprocess.Popen([console_script(case.command), *case.args], cwd=tmp_path, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        changed = tmp_path / case.changed
        case.change(changed, stop_reading(process, str(changed), writing_outputs if case.dividing else None))
    finally:
        process.send_signal(signal.SIGCONT)
        _, stderr = process.communicate(timeout=120)
    assert process.returncode == 1, stderr
    told = [line for line in stderr.splitlines() if CHANGED in line]
    assert len(told) == 1 and told[0].endswith(f"{CHANGED}: '{case.changed}'"), stderr
    assert stderr.splitlines()[-1] == told[0], stderr
    for name in case.outputs:
        assert (tmp_path / name).read_text() == OLD, name
    assert not list(tmp_path.rglob(".korvo-*"))
