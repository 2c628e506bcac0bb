import errno
import hashlib
import inspect
import json
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import time

import pytest

from korvo.commands import fanout
from korvo.common.config import Config

from helpers import console_script

SCRIPT = console_script("korvo-fanout")
# Bytes a text-mode copy would change: CR LF, a lone CR, invalid UTF-8, no final LF.
AWKWARD = b"a\r\nb\rc\n\xff\xfe\n\nd\ne\nf\ng\nh\ni\nlast"


def proc_stat(pid):
    """The fields of /proc/`pid`/stat after the command name: state, parent, group, ..."""
    return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()


def still_running(pid):
    """Whether `pid` runs (a zombie waiting for its reaper does not)."""
    try:
        return proc_stat(pid)[0] != "Z"
    except FileNotFoundError:
        return False


def descendants(pid):
    """The processes below `pid`, with their argument lists."""
    parents = {}
    for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
        try:
            parents[int(stat.parent.name)] = int(proc_stat(stat.parent.name)[1])
        except (OSError, IndexError):
            continue
    below, found = {pid}, {}
    for _ in range(8):
        for child, parent in parents.items():
            if parent in below and child not in below:
                below.add(child)
                try:
                    found[child] = pathlib.Path(f"/proc/{child}/cmdline").read_bytes().split(b"\0")[:-1]
                except OSError:
                    pass
    return found


def stray_outputs(folder):
    """Temporary outputs left beside the output (none may outlive a run)."""
    return list(pathlib.Path(folder).glob(".korvo-*"))


def run(args, cwd, **kwargs):
    return subprocess.run([SCRIPT, *args], cwd=cwd, capture_output=True, **kwargs)


def files_cut_at(size):
    """A preexec_fn: no file of the child grows beyond `size` bytes, as on a full disk."""
    def limit():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.RLIM_INFINITY))
    return limit


@pytest.mark.parametrize("splitsize", [None, 1, 3, 100])
def test_output_is_byte_identical_to_a_single_run(tmp_path, splitsize):
    (tmp_path / "in.txt").write_bytes(AWKWARD)
    (tmp_path / "out.txt").write_bytes(b"an older output, longer than the new one " * 100)
    args = ["-I", "in.txt", "-O", "out.txt", "-i", "0", "-n", "3", "sed 's/^/>/'"]
    if splitsize:
        args += ["-s", str(splitsize)]
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr
    single = subprocess.run(["sed", "s/^/>/"], input=AWKWARD, capture_output=True).stdout
    assert (tmp_path / "out.txt").read_bytes() == single
    assert stray_outputs(tmp_path) == []
    saved = json.loads((tmp_path / "tmp-out.txt" / "config.json").read_text())
    assert saved["lineCount"] == 11
    assert not (tmp_path / "tmp-out.txt" / "tmp.buffer").exists()


def test_standard_streams_are_the_defaults(tmp_path):
    result = run(["-i", "0", "-c", "2", "tr a-z A-Z"], tmp_path, input=b"x\ny\nz\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"X\nY\nZ\n"
    assert (tmp_path / "tmp-stdout" / "split.1.in").read_bytes() == b"x\ny\n"


@pytest.mark.parametrize(
    "lines, splitsize, chunks, threads, sizes",
    [
        (10, None, None, 4, [3, 3, 3, 1]),
        (10, None, 3, 4, [4, 4, 2]),
        (5, None, 4, 4, [2, 2, 1]),
        (3, None, 8, 4, [1, 1, 1]),
        (10, 4, 2, 4, [4, 4, 2]),
        (100, None, 12, 4, [9] * 11 + [1]),
    ],
)
def test_piece_arithmetic(tmp_path, lines, splitsize, chunks, threads, sizes):
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(lines)))
    fanout.fanout(command="cat", inPath=str(tmp_path / "in"), outPath=str(tmp_path / "out"),
                  tmpdir=str(tmp_path / "w"), splitSize=splitsize, numChunks=chunks, threads=threads,
                  interval=0)
    digits = len(str(len(sizes)))
    got = [len((tmp_path / "w" / f"split.{str(n).zfill(digits)}.in").read_text().splitlines())
           for n in range(1, len(sizes) + 1)]
    assert got == sizes
    assert not (tmp_path / "w" / f"split.{str(len(sizes) + 1).zfill(digits)}.in").exists()
    assert (tmp_path / "out").read_text() == (tmp_path / "in").read_text()


@pytest.mark.parametrize(
    "args, expected",
    [((7, 3), "007"), ((123, 2), "123"), ((5, 3, "ab"), "abab5"), ((0, 0), "0")],
)
def test_int2str(args, expected):
    assert fanout.int2str(*args) == expected


def test_claims(tmp_path):
    conf = Config(tmpdir=str(tmp_path), interval=0)
    me = fanout.getCurrentWorkerID()
    assert me == f"{os.uname().nodename}:{os.getpid()}"
    assert fanout.checkPhase(conf, "split") == "none"
    assert fanout.reportInit(conf, "split") is True
    assert (tmp_path / "report.split.begin").read_text() == me
    assert fanout.checkPhase(conf, "split") == "started"
    # A claim already written is lost at once, whoever wrote it.
    assert fanout.reportInit(conf, "split") is False
    assert fanout.reportDone(conf, "split") is True
    assert fanout.reportDone(conf, "split") is False
    assert fanout.checkPhase(conf, "split") == "finished"
    assert fanout.waitPhaseDone(conf, "split") is True
    (tmp_path / "report.cmd.1.begin").write_text(me + "\n")
    assert fanout.checkPhaseCharge(conf, "cmd.1") is False
    assert fanout.report(str(tmp_path), "x") is False
    assert fanout.report(str(tmp_path / "empty"), "") is True
    assert (tmp_path / "empty").read_text() == ""
    # A symlink standing in place of a claim is not followed.
    target = tmp_path / "elsewhere"
    (tmp_path / "report.concat.begin").symlink_to(target)
    assert fanout.reportInit(conf, "concat") is False
    assert not target.exists()
    assert fanout.getSplitPrefix(conf) == f"{tmp_path}/split"


def test_wait_for_a_dead_owner_on_this_host_ends(tmp_path):
    conf = Config(tmpdir=str(tmp_path), interval=0)
    dead = subprocess.Popen(["true"])
    dead.wait()
    (tmp_path / "report.split.begin").write_text(f"{os.uname().nodename}:{dead.pid}")
    with pytest.raises(RuntimeError, match="no longer runs"):
        fanout.waitPhaseDone(conf, "split")


@pytest.mark.parametrize("claimant", ["zombie", "another program", "started after the claim"])
def test_a_claimant_that_has_ended_is_seen_as_ended(tmp_path, claimant):
    (tmp_path / "in").write_text("a\nb\n")
    work = tmp_path / "tmp-out"
    claim = work / "report.split.begin"
    if claimant == "zombie":
        # A split's owner held up by its input stream, killed and not reaped.
        process = subprocess.Popen([SCRIPT, "-O", "out", "-i", "0", "cat"], cwd=tmp_path, stdin=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
        while not claim.exists():
            time.sleep(0.01)
        process.kill()
        while still_running(process.pid):
            time.sleep(0.01)
    else:
        # A process ID taken again: by a sleep, or by a process of the
        # command that started after the claim was written.
        command = (["sleep", "60"] if claimant == "another program" else
                   [sys.executable, "-c", "import sys, korvo.commands.fanout; print(); sys.stdin.read()"])
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        if claimant != "another program":
            process.stdout.readline()
        work.mkdir()
        claim.write_text(f"{os.uname().nodename}:{process.pid}")
        if claimant == "started after the claim":
            an_hour_ago = time.time() - 3600
            os.utime(claim, (an_hour_ago, an_hour_ago))
    try:
        result = run(["-I", "in", "-O", "out", "-i", "0", "cat"], tmp_path, timeout=30)
    finally:
        process.kill()
        process.communicate()
    assert result.returncode == 1
    assert f"was claimed by {os.uname().nodename}:{process.pid}, which no longer runs".encode() in result.stderr
    assert f"rm -r '{work}'".encode() in result.stderr


@pytest.mark.parametrize(
    "command, status",
    [("if grep -q 5; then exit 3; fi", "exit 3"), ("grep -q 5 && kill -9 $$; cat", "signal 9")],
)
def test_failed_or_killed_piece_leaves_the_output_untouched(tmp_path, command, status):
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(10)))
    (tmp_path / "out").write_text("precious\n")
    result = run(["-I", "in", "-O", "out", "-s", "3", "-i", "0", command], tmp_path)
    assert result.returncode == 1
    assert (tmp_path / "out").read_text() == "precious\n"
    work = tmp_path / "tmp-out"
    failed = (work / "report.cmd.2.failed").read_text()
    assert failed.endswith(" " + status)
    assert (work / "report.cmd.2.done").exists()
    assert "piece 2 failed" in (work / "report.concat.failed").read_text()
    assert not (work / "report.concat.done").exists()
    assert b"failed" in result.stderr
    assert stray_outputs(tmp_path) == []


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE])
def test_a_piece_whose_input_was_cut_short_fails(tmp_path, signum):
    # Far beyond a pipe's room: the piece's cat is still writing when it is
    # stopped, and the command, which reads only then, ends well. A SIGPIPE
    # sent while the command still reads is no closed pipe.
    (tmp_path / "in").write_bytes(b"".join(b"%07d\n" % i for i in range(400000)))
    go = tmp_path / "go"
    command = f"while [ ! -e '{go}' ]; do sleep 0.01; done; cat"
    args = ["-I", "in", "-O", "out", "-c", "2", "-n", "2", "-i", "0", command]
    proc = subprocess.Popen([SCRIPT, *args], cwd=tmp_path, stderr=subprocess.PIPE)
    deadline = time.time() + 30
    feeders = []
    while len(feeders) < 2 and time.time() < deadline:
        feeders = [pid for pid, argv in descendants(proc.pid).items() if argv[:2] == [b"cat", b"--"]]
        time.sleep(0.02)
    os.kill(min(feeders), signum)
    go.touch()
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1, err
    assert not (tmp_path / "out").exists()
    work = tmp_path / "tmp-out"
    failed = list(work.glob("report.cmd.*.failed"))
    assert len(failed) == 1 and failed[0].read_text().endswith(f" cat signal {signum}")
    assert f"was cut short: cat signal {signum}".encode() in err
    # The log still shows each piece's whole pipeline.
    assert f"Executing: cat -- '{work}/split.1.in' | {{ {command}\n}} > '{work}/split.1.out'".encode() in err
    # A re-run finds the failure, not a finished run.
    again = run(args, tmp_path, timeout=60)
    assert again.returncode == 1 and b"failed" in again.stderr
    assert not (tmp_path / "out").exists()


def test_a_command_that_stops_reading_early_ends_its_piece_well(tmp_path):
    # Far beyond a pipe's room: each piece's cat meets the closed pipe.
    (tmp_path / "in").write_bytes(b"".join(b"%07d\n" % i for i in range(400000)))
    result = run(["-I", "in", "-O", "out", "-c", "2", "-i", "0", "head -n 5"], tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_bytes() == b"".join(b"%07d\n" % i for i in [*range(5), *range(200000, 200005)])
    assert not list((tmp_path / "tmp-out").glob("report.*.failed"))


@pytest.mark.parametrize(
    "signum, group_setup",
    [
        (signal.SIGINT, ""),
        (signal.SIGTERM, ""),
        (signal.SIGHUP, ""),
        # The command's group ignores SIGTERM, so only the grace's SIGKILL ends it.
        (signal.SIGTERM, "trap '' TERM; "),
    ],
)
def test_a_stopped_run_takes_its_children_along_and_a_rerun_completes(tmp_path, signum, group_setup):
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(4)))
    marker = tmp_path / "started"
    command = f"if [ ! -e {marker} ]; then {group_setup}sleep 60 & echo $! > {marker}; wait; fi; cat"
    proc = subprocess.Popen([SCRIPT, "-I", "in", "-O", "out", "-s", "1", "-n", "4", "-i", "0.05", command],
                            cwd=tmp_path, stderr=subprocess.PIPE)
    deadline = time.time() + 20
    while not (marker.exists() and marker.read_text().strip()) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.3)
    proc.send_signal(signum)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == -signum, err
    # The sleeping grandchild went down with its piece's process group.
    sleeper = int(marker.read_text())
    deadline = time.time() + 10
    while time.time() < deadline and still_running(sleeper):
        time.sleep(0.05)
    if still_running(sleeper):
        os.kill(sleeper, signal.SIGKILL)
        pytest.fail("a child of the stopped run is still running")
    work = tmp_path / "tmp-out"
    unfinished = [p for p in work.glob("report.cmd.*.begin") if not p.with_suffix(".done").exists()]
    assert unfinished == []
    assert not (tmp_path / "out").exists()
    assert stray_outputs(tmp_path) == []
    result = run(["-I", "in", "-O", "out", "-s", "1", "-n", "4", "-i", "0", command], tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_text() == "0\n1\n2\n3\n"


@pytest.mark.parametrize("interval", ["0", "0.2"])
def test_invocations_sharing_a_working_directory_agree(tmp_path, interval):
    lines = "".join(f"{i}\n" for i in range(40))
    (tmp_path / "in").write_text(lines)
    for attempt in range(5):
        work = tmp_path / f"w{attempt}"
        procs = [subprocess.Popen([SCRIPT, "-I", "in", "-O", f"out{attempt}", "-t", str(work), "-s", "4",
                                   "-n", "2", "-i", interval, "cat"], cwd=tmp_path, stderr=subprocess.PIPE)
                 for _ in range(3)]
        errs = [p.communicate(timeout=60)[1] for p in procs]
        assert [p.returncode for p in procs] == [0, 0, 0], errs
        assert (tmp_path / f"out{attempt}").read_text() == lines
        owners = {(work / f"report.{phase}.begin").read_text() for phase in ("split", "concat")}
        assert all(owner.count(":") == 1 for owner in owners)
        # Every piece ran exactly once: one begin, one done.
        assert len(list(work.glob("report.cmd.*.done"))) == 10
        # The two others tell who joined the output (running, or finished).
        assert sum(b"Finalizing (concatenation)" in e for e in errs) == 2
        assert stray_outputs(tmp_path) == []


def test_one_claimant_wins_each_race(tmp_path):
    claim = (
        "import sys; from korvo.commands import fanout; from korvo.common.config import Config; "
        "print(fanout.reportInit(Config(tmpdir=sys.argv[1], interval=0.2), 'split'))"
    )
    for attempt in range(10):
        work = tmp_path / str(attempt)
        work.mkdir()
        procs = [subprocess.Popen([sys.executable, "-c", claim, str(work)], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL) for _ in range(4)]
        answers = [p.communicate(timeout=30)[0].strip() for p in procs]
        assert sorted(answers) == [b"False"] * 3 + [b"True"]


def test_a_piece_count_below_one_goes_on_with_a_split_size(tmp_path):
    (tmp_path / "in").write_text("a\nb\nc\n")
    result = run(["-I", "in", "-O", "out", "-c", "0", "-s", "2", "-i", "0", "cat"], tmp_path)
    assert result.returncode == 0
    assert b"--chunks (number of splitted files) should be positive integer: 0" in result.stderr
    assert (tmp_path / "out").read_text() == "a\nb\nc\n"


def test_later_invocation_reuses_a_finished_run_and_refuses_another(tmp_path):
    (tmp_path / "in").write_text("a\nb\n")
    assert run(["-I", "in", "-O", "out", "-i", "0", "cat"], tmp_path).returncode == 0
    again = run(["-I", "in", "-O", "out", "-i", "0", "cat"], tmp_path)
    assert again.returncode == 0 and b"Finalizing (concatenation)" in again.stderr
    other = run(["-I", "in", "-O", "out", "-i", "0", "tac"], tmp_path)
    assert other.returncode == 1
    work = tmp_path / "tmp-out"
    assert (f"the working directory {work} belongs to another run (command 'cat', input {tmp_path / 'in'} (4 bytes, "
            f"modified ").encode() in other.stderr
    assert f" UTC), output {tmp_path / 'out'}); choose another --tmpdir or remove it (rm -r '{work}')".encode() \
        in other.stderr


@pytest.mark.parametrize(
    "args, status, message",
    [
        (["-c", "0", "cat"], 1, b"--chunks (number of splitted files) should be positive integer: 0"),
        (["-n", "0", "cat"], 1, b"--threads"),
        (["-s", "-1", "cat"], 1, b"--splitsize"),
        (["-i", "-1", "cat"], 1, b"--interval"),
        (["-i", "nan", "cat"], 1, b"--interval"),
        (["  "], 2, b"command"),
        (["-c", "x", "cat"], 2, b"invalid int value"),
    ],
)
def test_unusable_settings_stop_before_any_claim(tmp_path, args, status, message):
    result = run(["-I", "/dev/null", "-O", "out", *args], tmp_path)
    assert result.returncode == status
    assert message in result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("entry, held", [
    (lambda child: (child, "cmd.1"), "(Popen, str)"),
    (lambda child: [child, "cmd.1"], "(Popen, str)"),
    (lambda child: child, "Popen"),
    (lambda child: ("cmd.1",), "tuple"),
])
def test_a_pool_entry_made_by_the_host_is_refused_by_what_it_holds(tmp_path, entry, held):
    conf = Config(tmpdir=str(tmp_path), threads=2, interval=0)
    child = subprocess.Popen(["true"])
    try:
        workers = [entry(child)]
        with pytest.raises(TypeError) as info:
            fanout.waitAvailableWorker(conf, workers)
        assert str(info.value) == ("waitAvailableWorker takes the pool that runWorkers fills, whose entries are "
                                   f"(_PieceProcess, phase name) pairs; entry 0 is {held}")
        assert len(workers) == 1
    finally:
        child.wait()


def test_api_defaults_and_value_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    conf = Config({"command": "cat"})
    fanout.checkConfig(conf)
    assert conf.data.inPath == "/dev/stdin" and conf.data.outPath == "/dev/stdout"
    assert conf.data.tmpdir == str(tmp_path / "tmp-stdout")
    assert conf.data.threads == fanout.numCPUs and conf.data.interval == 1.0
    with pytest.raises(ValueError, match="--threads"):
        fanout.fanout(command="cat", threads=0)
    assert "--threads" in subprocess.run([SCRIPT, "--help"], capture_output=True, text=True).stdout


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_interrupt_while_the_input_stream_is_idle(tmp_path, signum):
    proc = subprocess.Popen([SCRIPT, "-O", "out", "-i", "0", "cat"], cwd=tmp_path, stdin=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    buffer = tmp_path / "tmp-out" / "tmp.buffer"
    deadline = time.time() + 20
    while not buffer.exists() and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(0.2)
    proc.send_signal(signum)
    try:
        # The input stays open: only the signal can end the run.
        assert proc.wait(timeout=5) == -signum
    finally:
        proc.kill()
        proc.stdin.close()
        proc.wait()
    assert sorted(p.name for p in (tmp_path / "tmp-out").iterdir()) == []
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_run_called_from_a_program_ends_it_by_the_signal_leaving_no_output(run_python, tmp_path, signum):
    (tmp_path / "in").write_text("a\nb\n")
    proc = run_python(f"""
        from korvo.commands import fanout
        fanout.fanout(command="kill -{signum.name[3:]} $PPID; sleep 30; cat", inPath="in", outPath="out",
                      splitSize=1, interval=0)
        print("went on")
    """, check=False)
    # The default action of the signal, met once the run has cleaned up: the
    # process dies of it, as a program not calling fanout would.
    assert (proc.returncode, proc.stdout) == (-signum, ""), proc.stderr
    assert not (tmp_path / "out").exists()
    assert stray_outputs(tmp_path) == []


@pytest.mark.parametrize("option, pieces", [("-s", 1), ("-c", 3), ("-n", 3)])
def test_counts_beyond_any_machine_integer(tmp_path, option, pieces):
    (tmp_path / "in").write_text("a\nb\nc\n")
    args = ["-I", "in", "-O", "out", "-i", "0", option, str(10 ** 30), "cat"]
    result = run(args, tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_text() == "a\nb\nc\n"
    assert json.loads((tmp_path / "tmp-out" / "config.json").read_text())["numChunks"] == pieces
    # A later invocation takes the same counts from the working directory.
    again = run(args, tmp_path)
    assert again.returncode == 0, again.stderr


def test_output_through_a_symlink_lands_in_its_target(tmp_path):
    (tmp_path / "in").write_text("a\nb\n")
    (tmp_path / "data").mkdir()
    (tmp_path / "data" / "target").write_text("old\n")
    (tmp_path / "link").symlink_to("data/target")
    result = run(["-I", "in", "-O", "link", "-i", "0", "cat"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "link").is_symlink()
    assert (tmp_path / "data" / "target").read_text() == "a\nb\n"
    assert sorted(p.name for p in (tmp_path / "data").iterdir()) == ["target"]


def test_remove_takes_a_path_or_an_open_file(tmp_path, caplog):
    by_path, by_file = tmp_path / "a", tmp_path / "b"
    by_path.write_text("x")
    by_file.write_text("y")
    opened = open(by_file)
    with caplog.at_level("INFO", logger="korvo.commands.fanout"):
        assert fanout.remove(str(by_path)) is None
        fanout.remove(opened)
        fanout.remove(42)
    assert not by_path.exists() and not by_file.exists() and opened.closed
    assert [r.getMessage() for r in caplog.records if r.name == "korvo.commands.fanout"] == [
        f"Removing file: {by_path}", f"Removing file: {by_file}"]
    with pytest.raises(FileNotFoundError):
        fanout.remove(str(by_path))


def test_get_in_buffer_copies_a_stream(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = b"a\r\n\xff\n\nlast"
    writer = subprocess.Popen(["sh", "-c", f"printf 'a\\r\\n\\377\\n\\nlast' > '{fifo}'"])
    conf = Config(tmpdir=str(tmp_path), inPath=str(fifo))
    buffer = fanout.getInBuffer(conf)
    writer.wait()
    try:
        assert conf.data.lineCount == 4
        assert buffer.tell() == 0 and buffer.read() == data
        assert buffer.name == f"{tmp_path}/tmp.buffer"
    finally:
        fanout.remove(buffer)
    assert not (tmp_path / "tmp.buffer").exists()


def test_a_piece_output_missing_after_its_done_file(tmp_path):
    (tmp_path / "in").write_text("a\nb\nc\n")
    work = tmp_path / "w"
    conf = Config(command="cat", inPath=str(tmp_path / "in"), outPath=str(tmp_path / "out"), tmpdir=str(work),
                  splitSize=1, interval=0)
    fanout.checkConfig(conf)
    work.mkdir()
    assert fanout.splitFile(conf) is True
    fanout.runWorkers(conf)
    (work / "split.2.out").unlink()
    with pytest.raises(RuntimeError, match="piece 2 has no output"):
        fanout.concatFiles(conf)
    assert not (tmp_path / "out").exists()
    assert not (work / "report.concat.done").exists()
    assert "piece 2 has no output" in (work / "report.concat.failed").read_text()
    # An invocation that waits on this concatenation ends with a failure too.
    later = run(["-I", "in", "-O", "out", "-t", "w", "-s", "1", "-i", "0", "cat"], tmp_path, timeout=30)
    assert later.returncode == 1 and b"report.concat.failed" in later.stderr


def test_every_invocation_ends_with_a_failure_when_a_piece_fails(tmp_path):
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(6)))
    command = "if grep -q 4; then exit 3; fi; cat"
    procs = [subprocess.Popen([SCRIPT, "-I", "in", "-O", "out", "-s", "1", "-n", "1", "-i", "0.2", command],
                              cwd=tmp_path, stderr=subprocess.PIPE) for _ in range(2)]
    errs = [p.communicate(timeout=60)[1] for p in procs]
    assert [p.returncode for p in procs] == [1, 1], errs
    assert not (tmp_path / "out").exists()
    assert (tmp_path / "tmp-out" / "report.cmd.5.failed").read_text().endswith(" exit 3")
    assert stray_outputs(tmp_path) == []


def test_quiet_mode_shows_only_errors(tmp_path):
    (tmp_path / "in").write_text("a\nb\nc\n")
    quiet = dict(os.environ, KORVO_QUIET="1")
    good = run(["-I", "in", "-O", "out", "-i", "0", "cat"], tmp_path, env=quiet)
    assert good.returncode == 0 and good.stderr == b""
    assert (tmp_path / "out").read_text() == "a\nb\nc\n"
    bad = run(["-I", "in", "-O", "out2", "-s", "1", "-i", "0", "exit 4"], tmp_path, env=quiet)
    assert bad.returncode == 1
    assert b"failed: exit 4" in bad.stderr and b"Reporting into file" not in bad.stderr


def test_a_missing_input_is_named_once(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as raised:
        fanout.fanout(command="cat", inPath=str(missing), outPath=str(tmp_path / "out"), tmpdir=str(tmp_path / "w"),
                      interval=0)
    assert raised.value.filename == str(missing)
    result = run(["-I", "missing", "-O", "out", "-i", "0", "cat"], tmp_path)
    assert result.returncode == 1
    assert f"No such file or directory: '{missing}'\n".encode() in result.stderr
    # Nothing was claimed, nor made for the run.
    assert not (tmp_path / "tmp-out").exists() and not (tmp_path / "w").exists()


@pytest.mark.parametrize("source", ["missing", "folder"])
def test_an_input_that_cannot_be_read_leaves_no_working_directory(tmp_path, source):
    (tmp_path / "folder").mkdir()
    result = run(["-I", source, "-O", "out", "-t", "a/work", "-i", "0", "cat"], tmp_path)
    assert result.returncode == 1
    assert f": '{tmp_path / source}'\n".encode() in result.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder"]


@pytest.fixture
def read_only_mount(tmp_path):
    """A command prefix that runs a command where tmp_path/ro is a read-only file system of its own."""
    (tmp_path / "ro").mkdir()
    prefix = ["unshare", "--map-root-user", "--mount", "sh", "-c", 'mount -t tmpfs -o ro none "$0/ro" && exec "$@"',
              str(tmp_path)]
    if not shutil.which("unshare") or subprocess.run([*prefix, "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of its own can be made here")
    return prefix


@pytest.mark.parametrize("workdir, named", [("ro", "ro/report.split.begin"), ("ro/work", "ro/work")])
def test_a_working_directory_on_a_read_only_file_system_is_reported_as_such(tmp_path, read_only_mount, workdir,
                                                                             named):
    (tmp_path / "in").write_text("a\n")
    result = subprocess.run([*read_only_mount, SCRIPT, "-I", "in", "-O", "out", "-t", workdir, "-i", "0", "cat"],
                            cwd=tmp_path, capture_output=True, timeout=60)
    assert result.returncode == 1
    assert f"Read-only file system: '{tmp_path / named}'\n".encode() in result.stderr, result.stderr
    assert not (tmp_path / "out").exists()


def test_a_file_whose_size_reads_zero_is_read_to_its_end(tmp_path):
    # Kernel files report a size of 0 and still hold lines.
    result = run(["-I", "/proc/version", "-O", "out", "-i", "0", "cat"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_bytes() == pathlib.Path("/proc/version").read_bytes()


def test_an_interrupt_right_after_a_piece_starts_gives_its_claim_back(tmp_path, monkeypatch):
    (tmp_path / "in").write_text("a\nb\n")
    conf = Config(command="cat", inPath=str(tmp_path / "in"), outPath=str(tmp_path / "out"), tmpdir=str(tmp_path),
                  splitSize=1)
    fanout.checkConfig(conf)
    fanout.splitFile(conf)

    class Logger:
        def info(self, message):
            if message.startswith("Executing"):
                raise KeyboardInterrupt

    monkeypatch.setattr(fanout, "logger", Logger())
    with pytest.raises(KeyboardInterrupt):
        fanout.runWorkers(conf)
    assert (tmp_path / "report.split.done").exists()
    assert not (tmp_path / "report.cmd.1.begin").exists()


@pytest.mark.parametrize("room", [0, 200])
def test_a_full_disk_in_the_split_leaves_no_claim_and_a_rerun_completes(tmp_path, room):
    # No room: not even the claim can be written; some room: the claim is,
    # the pieces are not.
    data = "".join(f"{i}\n" for i in range(2000))
    (tmp_path / "in").write_text(data)
    args = ["-I", "in", "-O", "out", "-c", "2", "-i", "0", "cat"]
    full = run(args, tmp_path, preexec_fn=files_cut_at(room), timeout=60)
    assert full.returncode == 1
    assert b"File too large" in full.stderr
    if room == 0:
        assert f"File too large: '{tmp_path}/tmp-out/report.split.begin'".encode() in full.stderr
    assert list((tmp_path / "tmp-out").glob("report.*")) == []
    again = run(args, tmp_path, timeout=60)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "out").read_text() == data


def cut_after_host(claim):
    """A worker ID cut short right after its host name."""
    return claim[:claim.rindex(b":") + 1]


def with_bad_byte(data):
    return data[:len(data) // 2] + b"\xff" + data[len(data) // 2:]


# A finished run's file damaged (None: removed), and what the next run
# reports of it.
@pytest.mark.parametrize(
    "name, damage, fault, error",
    [
        ("config.json", lambda data: None, "is missing", FileNotFoundError),
        ("config.json", lambda data: b"", "is empty", ValueError),
        ("config.json", lambda data: b" \n", "is empty", ValueError),
        ("config.json", lambda data: data[:data.rindex(b",") + 1], "is cut short (Expecting ", ValueError),
        ("config.json", lambda data: data[:data.index(b'"inPath"') + 5], "is cut short (Unterminated string ", ValueError),
        ("config.json", with_bad_byte, "is not UTF-8 (byte 0xff at offset ", ValueError),
        ("config.json", lambda data: data.replace(b",", b";", 1), "is not JSON (Expecting ", ValueError),
        ("config.json", lambda data: b"[]", "holds no configuration", ValueError),
        ("config.json", lambda data: data.replace(b'"runIdentity"', b'"unknown"'), "holds no run identity", ValueError),
        ("config.json", lambda data: data.replace(b'"lineCount"', b'"unknown"'), "has no integer lineCount", ValueError),
        ("report.concat.begin", lambda data: b"", "is empty", ValueError),
        ("report.concat.begin", cut_after_host, "holds '", ValueError),
        ("report.concat.begin", with_bad_byte, "is not UTF-8 (byte 0xff at offset ", ValueError),
    ],
    ids=["config-missing", "config-empty", "config-blank", "config-cut", "config-cut-in-string", "config-not-utf8",
         "config-not-json", "config-list", "config-no-identity", "config-no-count", "claim-empty", "claim-cut",
         "claim-not-utf8"],
)
def test_a_damaged_file_of_a_finished_run_is_named_with_the_way_out(tmp_path, name, damage, fault, error):
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(10)))
    args = ["-I", "in", "-O", "out", "-c", "2", "-i", "0", "cat"]
    assert run(args, tmp_path).returncode == 0
    work = tmp_path / "tmp-out"
    (tmp_path / "out").write_text("kept\n")
    damaged = damage((work / name).read_bytes())
    if damaged is None:
        (work / name).unlink()
    else:
        (work / name).write_bytes(damaged)
    again = run(args, tmp_path, timeout=60)
    assert again.returncode == 1
    last = again.stderr.decode().splitlines()[-1]
    assert last.endswith(f"; to start afresh remove the working directory (rm -r '{work}')"), again.stderr
    if name == "config.json":
        assert f"] {work / name} {fault}" in last
    else:
        assert f"] the phase concat in {work} has a claim that names no claimant ({work / name} {fault}" in last
    assert (tmp_path / "out").read_text() == "kept\n"
    # A program meets what a missing file or text that is no configuration
    # raises, with the same words.
    with pytest.raises(error) as raised:
        fanout.fanout(command="cat", inPath=str(tmp_path / "in"), outPath=str(tmp_path / "out"), numChunks=2,
                      interval=0, tmpdir=str(work))
    assert last.endswith("] " + str(raised.value))
    assert error is not FileNotFoundError or raised.value.errno == errno.ENOENT
    assert (tmp_path / "out").read_text() == "kept\n"


@pytest.mark.parametrize("claim, fault", [
    (b"", "is empty"),
    (b"host-without-process", "holds 'host-without-process', not a worker ID"),
    (b"vm:16266vm:16266", "holds 'vm:16266vm:16266', not a worker ID"),
    (b"vm:12345:67", "holds 'vm:12345:67', not a worker ID"),
    (b"vm :123", "holds 'vm :123', not a worker ID"),
    (b"\xffhost:12", "is not UTF-8 (byte 0xff at offset 0)"),
])
def test_a_claim_that_names_no_claimant_is_refused_not_waited_for(tmp_path, claim, fault):
    work = tmp_path / "tmp-out"
    work.mkdir()
    (work / "report.split.begin").write_bytes(claim)
    (tmp_path / "in").write_text("a\n")
    result = run(["-I", "in", "-O", "out", "-i", "0", "cat"], tmp_path, timeout=30)
    assert result.returncode == 1
    assert (f"the phase split in {work} has a claim that names no claimant ({work}/report.split.begin {fault}); "
            f"to start afresh remove the working directory (rm -r '{work}')").encode() in result.stderr
    conf = Config(tmpdir=str(work), interval=0)
    if claim.isascii():
        assert fanout.getPhaseCharge(conf, "split") == claim.decode()
    else:
        with pytest.raises(ValueError, match=f"^the phase split in {work} has a claim that names no claimant"):
            fanout.getPhaseCharge(conf, "split")


def test_a_claim_holds_at_once_whatever_the_interval(tmp_path):
    claim = (
        "import sys; from korvo.commands import fanout; from korvo.common.config import Config; "
        "print(fanout.reportInit(Config(tmpdir=sys.argv[1], interval=600), 'split'))"
    )
    answer = subprocess.run([sys.executable, "-c", claim, str(tmp_path)], capture_output=True, timeout=60)
    assert answer.stdout.strip() == b"True", answer.stderr
    assert b"to confirm" not in answer.stderr


@pytest.mark.skipif(fanout.numCPUs < 3, reason="three pieces at once need three processors")
def test_the_pieces_run_at_once_at_the_default_interval(tmp_path):
    # Each piece waits until every piece has started: one at a time would
    # never end.
    marks = tmp_path / "marks"
    marks.mkdir()
    command = (f"touch '{marks}'/$$; while [ $(ls '{marks}' | wc -l) -lt 3 ]; do sleep 0.01; done; "
               "sed 's/^/>/'")
    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(10)))
    result = run(["-I", "in", "-O", "out", "-c", "3", "-n", "3", command], tmp_path, timeout=60)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_text() == "".join(f">{i}\n" for i in range(10))
    assert b"to confirm" not in result.stderr
    assert b"Active processes: 2 / 3" in result.stderr


def test_ignored_child_signal_and_null_characters(tmp_path):
    (tmp_path / "in").write_text("a\nb\n")
    script = (
        "import signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
        "from korvo.commands import fanout; "
        "fanout.fanout(command='cat', inPath='in', outPath='out', interval=0); "
        "assert signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN"
    )
    result = subprocess.run([sys.executable, "-c", script], cwd=tmp_path, capture_output=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_text() == "a\nb\n"
    with pytest.raises(ValueError, match="null"):
        fanout.fanout(command="cat\0rm", inPath=str(tmp_path / "in"), outPath=str(tmp_path / "o2"),
                      tmpdir=str(tmp_path / "w2"), interval=0)


def config_of(work):
    return json.loads((work / "config.json").read_text())


@pytest.mark.parametrize("size", [0, 55, 56, 64, 119, 1 << 20, (3 << 20) + 7])
def test_a_streams_digest_is_the_sha256_of_its_bytes(tmp_path, size):
    data = os.urandom(size)
    result = run(["-i", "0", "-c", "2", "-O", "out", "cat"], tmp_path, input=data)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "out").read_bytes() == data
    digest = config_of(tmp_path / "tmp-out")["runIdentity"]["inputDigest"]
    assert digest == "sha256:" + hashlib.sha256(data).hexdigest()


@pytest.mark.parametrize("output", [None, "out"])
def test_a_stream_of_other_bytes_replaces_a_finished_run(tmp_path, output):
    args = ["-i", "0", "-c", "2", *(["-O", output] if output else []), "cat"]
    work = tmp_path / f"tmp-{output or 'stdout'}"

    def produced(result):
        return (tmp_path / output).read_bytes() if output else result.stdout

    first = run(args, tmp_path, input=b"a\nb\nc\n")
    assert first.returncode == 0, first.stderr
    assert produced(first) == b"a\nb\nc\n"
    # The same bytes again: the finished run stands, nothing runs again;
    # standard output gets the run's output again.
    same = run(args, tmp_path, input=b"a\nb\nc\n")
    assert same.returncode == 0, same.stderr
    assert b"Executing" not in same.stderr and b"Replacing" not in same.stderr
    assert produced(same) == b"a\nb\nc\n"
    other = run(args, tmp_path, input=b"x\ny\n")
    assert other.returncode == 0, other.stderr
    assert produced(other) == b"x\ny\n"
    assert f"Replacing the finished run in {work}".encode() in other.stderr
    saved = config_of(work)
    assert saved["lineCount"] == 2
    assert saved["runIdentity"]["inputDigest"] == "sha256:" + hashlib.sha256(b"x\ny\n").hexdigest()
    assert sorted(p.name for p in work.glob("split.*.in")) == ["split.1.in", "split.2.in"]
    assert not list(work.glob("tmp.buffer*"))


@pytest.mark.parametrize("output", ["stdout", "removed", "kept"])
def test_a_finished_run_met_again_gives_its_output_again(tmp_path, output):
    (tmp_path / "in").write_bytes(AWKWARD)
    args = ["-I", "in", "-i", "0", "-c", "3", *([] if output == "stdout" else ["-O", "out"]), "sed 's/^/>/'"]

    def produced(result):
        return result.stdout if output == "stdout" else (tmp_path / "out").read_bytes()

    first = run(args, tmp_path)
    assert first.returncode == 0, first.stderr
    written = produced(first)
    if output == "removed":
        (tmp_path / "out").unlink()
    if output == "kept":
        (tmp_path / "out").write_bytes(b"edited by hand\n")
    again = run(args, tmp_path)
    assert again.returncode == 0, again.stderr
    assert produced(again) == (b"edited by hand\n" if output == "kept" else written)
    assert b"Executing" not in again.stderr
    # Its owner has ended: it is not told as running.
    assert b"Finalizing (concatenation) was finished by: " in again.stderr
    assert b"is running" not in again.stderr
    assert stray_outputs(tmp_path) == []


@pytest.mark.parametrize(
    "output, removed",
    [
        ("out", ["report.split.begin"]),
        ("stdout", ["report.split.begin"]),
        ("out", ["report.split.begin", "report.split.done"]),
    ],
)
def test_a_finished_run_whose_split_claim_was_removed_ends_with_its_output_or_an_error(tmp_path, output, removed):
    (tmp_path / "in").write_bytes(AWKWARD)
    args = ["-I", "in", "-i", "0", "-c", "3", *([] if output == "stdout" else ["-O", output]), "sed 's/^/>/'"]
    first = run(args, tmp_path)
    assert first.returncode == 0, first.stderr
    written = first.stdout if output == "stdout" else (tmp_path / output).read_bytes()
    work = tmp_path / f"tmp-{output}"
    if output != "stdout":
        (tmp_path / output).unlink()
    for name in removed:
        (work / name).unlink()
    again = run(args, tmp_path, timeout=60)
    if "report.split.done" in removed:
        # Nothing left tells which run the pieces belong to.
        assert again.returncode == 1
        assert f"{work} holds a run whose split is no longer recorded".encode() in again.stderr
        assert f"rm -r '{work}'".encode() in again.stderr
        assert not (tmp_path / output).exists()
    else:
        assert again.returncode == 0, again.stderr
        assert (again.stdout if output == "stdout" else (tmp_path / output).read_bytes()) == written
        assert b"Executing" not in again.stderr
    assert b"Splitting into" not in again.stderr
    assert stray_outputs(tmp_path) == []


@pytest.mark.parametrize("change", ["size", "time"])
def test_an_input_file_changed_since_a_finished_run_replaces_it(tmp_path, change):
    source = tmp_path / "in"
    source.write_text("a\nb\n")
    args = ["-I", "in", "-O", "out", "-i", "0", "-c", "2", "cat"]
    assert run(args, tmp_path).returncode == 0
    before = source.stat()
    source.write_text("x\ny\nz\n" if change == "size" else "c\nd\n")
    os.utime(source, ns=(before.st_atime_ns, before.st_mtime_ns + 10 ** 9))
    again = run(args, tmp_path)
    assert again.returncode == 0, again.stderr
    assert (tmp_path / "out").read_text() == source.read_text()
    work = tmp_path / "tmp-out"
    assert f"Replacing the finished run in {work} (its input: 4 bytes, modified ".encode() in again.stderr
    assert f"; this one: {source.stat().st_size} bytes, modified ".encode() in again.stderr
    identity = config_of(work)["runIdentity"]
    assert (identity["inputSize"], identity["inputMtimeNs"]) == (source.stat().st_size, source.stat().st_mtime_ns)


def test_an_input_file_changed_under_an_unfinished_run_is_refused_as_changed(tmp_path):
    source = tmp_path / "in"
    source.write_bytes(b"".join(b"%d\n" % i for i in range(3)))
    # The second piece's shell kills its korvo-fanout outright.
    args = ["-I", "in", "-O", "out", "-s", "1", "-n", "1", "-i", "0", "if grep -q 1; then kill -9 $PPID; fi; cat"]
    assert run(args, tmp_path, timeout=60).returncode == -signal.SIGKILL
    source.write_bytes(b"other\n")
    again = run(args, tmp_path, timeout=60)
    assert again.returncode == 1
    work = tmp_path / "tmp-out"
    assert f"the input {source} has changed since the unfinished run in {work} began".encode() in again.stderr
    assert f"rm -r '{work}'".encode() in again.stderr and b"-t" in again.stderr
    assert b"belongs to another run" not in again.stderr and b"Executing" not in again.stderr
    assert not (tmp_path / "out").exists()


def test_an_owner_killed_outright_leaves_a_run_that_is_refused_with_a_way_out(tmp_path):
    data = b"".join(b"%d\n" % i for i in range(3))
    # The second piece's shell kills its korvo-fanout outright.
    command = "if grep -q 1; then kill -9 $PPID; fi; cat"
    args = ["-O", "out", "-s", "1", "-n", "1", "-i", "0", command]
    killed = run(args, tmp_path, input=data, timeout=60)
    assert killed.returncode == -signal.SIGKILL
    work = tmp_path / "tmp-out"
    # The same data meets the dead owner's claim of the second piece.
    again = run(args, tmp_path, input=data, timeout=60)
    assert again.returncode == 1
    assert b"no longer runs" in again.stderr
    assert f"rm -r '{work}'".encode() in again.stderr
    # Other data meets an unfinished run of other bytes and stops at once.
    other = run(args, tmp_path, input=b"other\n", timeout=60)
    assert other.returncode == 1
    assert f"{work} holds an unfinished run".encode() in other.stderr
    assert f"rm -r '{work}'".encode() in other.stderr and b"-t" in other.stderr
    assert b"Executing" not in other.stderr
    assert not (tmp_path / "out").exists()
    assert not list(work.glob("tmp.buffer*"))


@pytest.mark.parametrize("source", ["file", "stream"])
def test_an_empty_input_runs_the_command_once(tmp_path, source):
    command = "echo start; wc -l"
    (tmp_path / "in").write_bytes(b"")
    (tmp_path / "out").write_text("an older output\n")
    args = ["-O", "out", "-i", "0", *(["-I", "in"] if source == "file" else []), command]
    result = run(args, tmp_path, input=b"")
    assert result.returncode == 0, result.stderr
    single = subprocess.run(["sh", "-c", command], input=b"", capture_output=True).stdout
    assert (tmp_path / "out").read_bytes() == single
    assert config_of(tmp_path / "tmp-out")["lineCount"] == 0
    assert (tmp_path / "tmp-out" / "split.1.in").read_bytes() == b""
    # A later invocation on the same directory finds the run finished.
    later = run(args, tmp_path, input=b"", timeout=30)
    assert later.returncode == 0 and b"Finalizing (concatenation)" in later.stderr
    assert (tmp_path / "out").read_bytes() == single


@pytest.mark.parametrize(
    "setup, args, path",
    [
        ("mkdir", ["-I", "folder", "-O", "out"], "folder"),
        ("", ["-I", "in", "-O", "/dev/full"], "/dev/full"),
        ("", ["-I", "in", "-O", "/dev/full", "-s", "1"], "/dev/full"),
    ],
)
def test_errors_name_the_file_involved(tmp_path, setup, args, path):
    (tmp_path / "in").write_text("a\nb\n")
    if setup:
        (tmp_path / "folder").mkdir()
    result = run([*args, "-i", "0", "cat"], tmp_path)
    assert result.returncode == 1
    named = path if path.startswith("/") else str(tmp_path / path)
    assert f": '{named}'\n".encode() in result.stderr, result.stderr


def test_an_output_closed_by_its_reader_ends_the_run_quietly(tmp_path):
    (tmp_path / "in").write_bytes(b"".join(b"%d\n" % i for i in range(300000)))
    proc = subprocess.Popen([SCRIPT, "-I", "in", "-i", "0", "-c", "3", "cat"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout.readline() == b"0\n"
    proc.stdout.close()
    err = proc.stderr.read()
    assert proc.wait(timeout=60) == -signal.SIGPIPE
    assert b"Traceback" not in err and b"Broken pipe" not in err and b"ERROR" not in err.upper()


PUBLIC_SIGNATURES = {
    "getCurrentWorkerID": "()",
    "report": "(filepath, message)",
    "checkFile": "(filepath)",
    "checkPhase": "(conf, phase)",
    "getPhaseCharge": "(conf, phase)",
    "checkPhaseCharge": "(conf, phase)",
    "reportInit": "(conf, phase)",
    "reportDone": "(conf, phase)",
    "waitPhaseDone": "(conf, phase)",
    "int2str": "(number, digits, suppress='0')",
    "getSplitPrefix": "(conf)",
    "remove": "(f)",
    "getInBuffer": "(conf)",
    "splitFile": "(conf)",
    "waitAvailableWorker": "(conf, workers, flush=False)",
    "runWorkers": "(conf)",
    "concatFiles": "(conf)",
    "checkConfig": "(conf)",
    "fanout": "(conf=None, **others)",
    "cmdFanout": "(args)",
    "main": "()",
}


def test_every_public_function_shows_its_signature():
    public = {name for name, value in vars(fanout).items()
              if not name.startswith("_") and inspect.isroutine(value)}
    assert public == set(PUBLIC_SIGNATURES)
    shown = {name: str(inspect.signature(getattr(fanout, name))) for name in public}
    assert shown == PUBLIC_SIGNATURES
    # Arguments still bind by keyword, with the same defaults.
    assert fanout.int2str(number=7, digits=3) == "007"
    with pytest.raises(TypeError):
        fanout.int2str(7)
