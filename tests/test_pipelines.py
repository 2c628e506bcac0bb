"""Every command that writes standard output, in a real shell, when that
output goes away: a pipe whose reader leaves (`| head`), a full device
(`>/dev/full`), a closed descriptor (`>&-`). The shell reads the statuses
from PIPESTATUS."""
import hashlib
import os
import shlex
import shutil
import subprocess
import sys

import pytest

BIN = os.path.dirname(sys.executable)
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")
OLD = b"old\n"
SIGPIPE_STATUS = 141


def script(name):
    return shlex.quote(os.path.join(BIN, name))


def program(module, entry="main"):
    """A host program that calls the command's entry itself."""
    code = (f"import sys; from {module} import {entry}; "
            f"sys.argv[1:] = open(sys.argv.pop(1)).read().split(); {entry}()")
    return f"{shlex.quote(sys.executable)} -c {shlex.quote(code)}"


# Each command: its shell words ({d}: the shared inputs' folder), the name
# its error gives standard output, and the outputs besides standard output
# (present before the run, to be left as they were).
COMMANDS = {
    "langsniff": (f"{script('korvo-langsniff')} $(cat {{d}}/paths)", "<stdout>", []),
    # A line shorter than the stream's buffer waits there for the flush.
    "langsniff-short": (f"{script('korvo-langsniff')} a.en b.kv", "<stdout>", []),
    "fullpath": (f"{script('korvo-fullpath')} $(cat {{d}}/paths)", "<stdout>", []),
    "filter": (f"{script('korvo-filter')} {{d}}/table /dev/stdout 'c.c > 0'", "/dev/stdout", []),
    "rulemorph": (f"{script('korvo-rulemorph')} {{d}}/extract /dev/stdout", "/dev/stdout", []),
    "bridgerules": (f"{script('korvo-bridgerules')} {{d}}/labels /dev/stdout", "/dev/stdout", []),
    "emalign-train": (f"{script('korvo-emalign-train')} {{d}}/c.en {{d}}/c.kv trans.gz align.gz -I 1 -q -s /dev/stdout",
                      "/dev/stdout", ["trans.gz", "align.gz"]),
    "emalign-score": (f"{script('korvo-emalign-score')} {{d}}/c.en {{d}}/c.kv {{d}}/trans.gz {{d}}/align.gz "
                      "-q -s /dev/stdout -d links", "/dev/stdout", ["links"]),
    "emalign-score-links": (f"{script('korvo-emalign-score')} {{d}}/c.en {{d}}/c.kv {{d}}/trans.gz {{d}}/align.gz "
                            "-q -d /dev/stdout -s scores", "/dev/stdout", ["scores"]),
    "dealout": (f"{script('korvo-dealout')} -I {{d}}/lines -P /dev/ -T stdout -s '*'", "/dev/stdout", []),
    "fanout": (f"{script('korvo-fanout')} -I {{d}}/lines -i 0 -c 3 -t work cat", "/dev/stdout", []),
    # A program's interpreter cannot die of the signal it handles: it exits
    # with the status the signal stands for.
    "langsniff-program": (f"{program('korvo.commands.langsniff')} {{d}}/paths", "<stdout>", []),
}

CASES = {
    # how the command's standard output is given, and what ends the run
    "closed pipe": ("{command} 2>err | head -c 10 >/dev/null", None),
    "full": ("{command} >/dev/full 2>err", "No space left on device"),
    "closed": ("{command} >&- 2>err", "Bad file descriptor"),
}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Inputs whose outputs are much larger than a pipe's buffer, and the
    checksums of every file there; each case reads a copy."""
    d = tmp_path_factory.mktemp("inputs")
    (d / "paths").write_text(" ".join(f"part{i}.en" for i in range(30000)))
    with open(os.path.join(EXAMPLES, "rule-table.txt")) as f:
        (d / "table").write_text(f.read() * 300)
    with open(os.path.join(EXAMPLES, "extract.txt")) as f:
        (d / "extract").write_text(f.read() * 1000)
    (d / "labels").write_text("".join(f'"w{i}" @ L{i} ||| "v" @ L{i} ||| p=1 ||| 1 1 1 ||| 0-0\n' for i in range(10000)))
    (d / "lines").write_text("".join(f"{i}\n" for i in range(30000)))
    for side in ("en", "kv"):
        with open(os.path.join(EXAMPLES, f"corpus.{side}")) as f:
            (d / f"c.{side}").write_text(f.read() * 10)
    subprocess.run([os.path.join(BIN, "korvo-emalign-train"), "c.en", "c.kv", "trans.gz", "align.gz", "-I", "1", "-q"],
                   cwd=d, check=True)
    return d, {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in d.iterdir()}


def run_case(tmp_path, inputs, name, case):
    d = tmp_path / "inputs"
    shutil.copytree(inputs[0], d)
    words, _, outputs = COMMANDS[name]
    line = CASES[case][0].format(command=words.format(d=shlex.quote(str(d))))
    for output in outputs:
        (tmp_path / output).write_bytes(OLD)
    # Standard output buffered, as the interpreter has it by default.
    env = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
    shell = subprocess.run(["bash", "-c", line + '; echo "${PIPESTATUS[@]}"'], cwd=tmp_path, capture_output=True,
                           env=dict(env, KORVO_QUIET="1"), timeout=120)
    return int(shell.stdout.split()[0]), (tmp_path / "err").read_text()


SKIPPED = {
    ("langsniff-short", "closed pipe"): "a short line can be written whole before its reader goes",
    ("langsniff-program", "closed"): "a program's closed standard output is the program's own: print writes nothing",
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("name", list(COMMANDS))
def test_standard_output_that_goes_away(tmp_path, inputs, name, case):
    if (name, case) in SKIPPED:
        pytest.skip(SKIPPED[name, case])
    status, err = run_case(tmp_path, inputs, name, case)
    reason = CASES[case][1]
    if reason is None:
        # As a writer to a closed pipe that does not ignore SIGPIPE: not a word.
        assert (status, err) == (SIGPIPE_STATUS, "")
    else:
        assert status == 1, err
        assert len(err.splitlines()) == 1, err
        assert reason in err and repr(COMMANDS[name][1]) in err, err
    for output in COMMANDS[name][2]:
        assert (tmp_path / output).read_bytes() == OLD, output
    assert [p.name for p in tmp_path.rglob(".korvo-*")] == []
    d = tmp_path / "inputs"
    assert {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in d.iterdir()} == inputs[1]
