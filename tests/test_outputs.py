"""How the commands put their outputs in place: write errors that name the
output, the check of every output's place before the work starts, the
folders a killed run leaves, and outputs reached through links."""
import os
import random
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import pytest

from helpers import console_script

TRAVATAR = "".join(f"w{i} ||| v{i} ||| egfp=-0.5 p=1 ||| 2 2 2 ||| 0-0\n" for i in range(50))
EXTRACT = "".join(f'NP ( x0:DT "w{i}" ) ||| x0 "v{i}" ||| 2 ||| 1-1 0-0\n' for i in range(50))
LABELLED = "".join(f'x0:N{i} @ S{i} ||| x0 "v{i}" ||| p=1 ||| 1 1 1 ||| 0-0\n' for i in range(50))
LINES = "".join(f"line {i}\n" for i in range(50))

# name: (input text, arguments for the input `src` and the output `out`).
WRITERS = {
    "filter": (TRAVATAR, lambda src, out: [src, out, "c.c > 0"]),
    "rulemorph": (EXTRACT, lambda src, out: [src, out]),
    "bridgerules": (LABELLED, lambda src, out: [src, out]),
    # Its one part is prefix + tag.
    "dealout": (LINES, lambda src, out: ["-I", src, "-P", out[:-1], "-T", out[-1], "-S", "", "-s", "*", "-q"]),
}


def run(name, args, cwd, **kwargs):
    return subprocess.run([console_script(f"korvo-{name}"), *args], cwd=cwd, capture_output=True, text=True,
                          env={**os.environ, "KORVO_DEBUG": "", "KORVO_QUIET": ""}, **kwargs)


def limit_file_size():
    resource.setrlimit(resource.RLIMIT_FSIZE, (16, 16))


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize(
    "output, limit, message",
    [("/dev/full", None, "[Errno 28] No space left on device: '/dev/full'"),
     ("out/t", limit_file_size, "[Errno 27] File too large: 'out/t'")],
    ids=["full-device", "file-size-limit"],
)
def test_a_write_error_names_the_output(tmp_path, name, output, limit, message):
    if not os.path.exists(output) and output.startswith("/"):
        pytest.skip(f"no {output}")
    text, args = WRITERS[name]
    (tmp_path / "in.txt").write_text(text)
    (tmp_path / "out").mkdir()
    done = run(name, args("in.txt", output), tmp_path, preexec_fn=limit)
    assert done.returncode == 1, done.stderr
    assert done.stderr.endswith(f"Error: {message}\n") and len(done.stderr.splitlines()) == 1, done.stderr
    assert os.listdir(tmp_path / "out") == []


def test_a_write_error_names_the_output_of_a_host_record_class(tmp_path):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    from korvo.smt.trans_models import filter as rule_filter, records

    class Record(records.TravatarRecord):
        pass

    (tmp_path / "in.txt").write_text(TRAVATAR)
    with pytest.raises(OSError, match=r"\[Errno 28\] No space left on device: '/dev/full'"):
        rule_filter.filterTable(str(tmp_path / "in.txt"), "/dev/full", ["c.c > 0"], 0, Record)


# name: arguments for the input `src` and the output folder `place`.
PREFLIGHTS = {
    "filter": lambda src, place: [src, f"{place}/out", "c.c > 0"],
    "rulemorph": lambda src, place: [src, f"{place}/out"],
    "bridgerules": lambda src, place: [src, f"{place}/out"],
    "dealout": lambda src, place: ["-I", src, "-P", f"{place}/", "-T", "a", "-S", "", "-s", "*"],
    "scrub": lambda src, place: [src, "tag", "-D", place],
    "fanout": lambda src, place: ["-I", src, "-O", f"{place}/out", "-i", "0", "cat"],
}


@pytest.mark.parametrize("name", PREFLIGHTS)
def test_an_unwritable_place_fails_before_the_input_is_opened(tmp_path, name):
    # No one, root or not, makes a folder at the top of sysfs.
    try:
        os.rmdir(tempfile.mkdtemp(dir="/sys"))
    except OSError:
        pass
    else:
        pytest.skip("/sys takes new folders here")
    # A FIFO that nothing writes: opening it to read would wait for ever.
    os.mkfifo(tmp_path / "in.en")
    done = run(name, PREFLIGHTS[name]("in.en", "/sys"), tmp_path, timeout=30)
    assert done.returncode == 1, done.stderr
    assert done.stderr.splitlines()[-1].endswith(
        "(an output's temporary folder cannot be made here): '/sys'"), done.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.en"]


def read_only_runner(tmp_path):
    """A prefix that runs a command with the folder `ro` of `tmp_path`
    read-only: a private read-only bind mount, or, where no mount can be
    made, the folder's write bits taken away (which stop all but root)."""
    mounted = ["unshare", "-rm", "sh", "-c", 'mount --bind ro ro && mount -o remount,ro,bind ro ro && exec "$@"', "sh"]
    if shutil.which("unshare") and subprocess.run([*mounted, "true"], cwd=tmp_path, capture_output=True).returncode == 0:
        return mounted
    if os.geteuid() != 0:
        os.chmod(tmp_path / "ro", 0o555)
        return []
    pytest.skip("neither a mount nor the write bits can make a folder read-only here")


@pytest.mark.parametrize("name", ["filter", "bridgerules", "dealout"])
def test_a_read_only_folder_is_named_with_the_cause(tmp_path, name):
    text, args = WRITERS[name]
    (tmp_path / "in.txt").write_text(text)
    (tmp_path / "ro").mkdir()
    (tmp_path / "ro" / "d").write_text("old\n")
    os.chmod(tmp_path / "ro" / "d", 0o666)
    prefix = read_only_runner(tmp_path)
    try:
        done = subprocess.run([*prefix, console_script(f"korvo-{name}"), *args("in.txt", "ro/d")],
                              cwd=tmp_path, capture_output=True, text=True)
    finally:
        os.chmod(tmp_path / "ro", 0o755)
    assert done.returncode == 1, done.stderr
    # The folder the existing output really lies in.
    folder = os.path.realpath(tmp_path / "ro")
    assert done.stderr.endswith(f"(an output's temporary folder cannot be made here): '{folder}'\n"), done.stderr
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert (tmp_path / "ro" / "d").read_text() == "old\n" and os.listdir(tmp_path / "ro") == ["d"]


def ended_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def test_a_killed_runs_folder_is_cleared_and_its_outputs_named(tmp_path):
    host = socket.gethostname()
    (tmp_path / "in.txt").write_text(LABELLED)
    dead = ended_pid()
    killed = tmp_path / f".korvo-{host}-{dead}-abcdef"
    killed.mkdir()
    (killed / "out").write_text("part")
    (killed / "korvo-outputs").write_text(f"{tmp_path}/out\n{tmp_path}/other\n")
    kept = [tmp_path / f".korvo-{host}-{os.getpid()}-abcdef", tmp_path / f".korvo-elsewhere-{dead}-abcdef"]
    for folder in kept:
        folder.mkdir()
        (folder / "out").write_text("part")
    done = run("bridgerules", ["in.txt", "out"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert not killed.exists() and all((folder / "out").exists() for folder in kept)
    warnings = [line for line in done.stderr.splitlines() if "no longer runs" in line]
    assert len(warnings) == 1, done.stderr
    assert warnings[0].endswith(
        f"removed '{killed.name}', the temporary folder of process {dead} of this host, which no longer runs; it "
        f"was putting its outputs in place when it stopped, so these may come from two runs: "
        f"'{tmp_path}/out', '{tmp_path}/other'"), warnings[0]


def test_a_dangling_link_keeps_and_its_target_is_written(tmp_path):
    (tmp_path / "in.txt").write_text(LABELLED)
    os.symlink("target", tmp_path / "out")
    done = run("bridgerules", ["in.txt", "out"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert os.readlink(tmp_path / "out") == "target" and (tmp_path / "target").read_text().endswith("unk=1\n")
    os.symlink("missing/target", tmp_path / "lost")
    done = run("bridgerules", ["in.txt", "lost"], tmp_path)
    assert done.returncode == 1
    assert done.stderr.endswith("FileNotFoundError: [Errno 2] No such file or directory: 'missing/target'\n")
    assert len(done.stderr.splitlines()) == 1, done.stderr
    assert os.readlink(tmp_path / "lost") == "missing/target" and not (tmp_path / "missing").exists()


PARTS = ["a.en", "a.ja", "b.en", "b.ja"]


def division_of_one_run(folder, size):
    """Whether the parts are those of one run: both halves hold each line
    pair once, its two sides in the same place."""
    en = [(folder / part).read_text().splitlines() for part in PARTS[::2]]
    ja = [(folder / part).read_text().splitlines() for part in PARTS[1::2]]
    pairs = [(e, j) for part_en, part_ja in zip(en, ja) for e, j in zip(part_en, part_ja)]
    return sorted(pairs) == sorted((f"e{i}", f"j{i}") for i in range(size)) and all(
        len(e) == len(j) for e, j in zip(en, ja))


def marked_leftovers(folder):
    """The folders a killed run left while it put its outputs in place: a
    mark beside a file (a mark alone outlives the last rename)."""
    return [entry for entry in folder.iterdir() if entry.name.startswith(".korvo-")
            and any(name.startswith("korvo-outputs") for name in os.listdir(entry)) and len(os.listdir(entry)) > 1]


SIZE = 20000


@pytest.fixture
def divided(tmp_path):
    """A division of two inputs into `PARTS` made once in `tmp_path`: the
    command's arguments, less the seed."""
    (tmp_path / "c.en").write_text("".join(f"e{i}\n" for i in range(SIZE)))
    (tmp_path / "c.ja").write_text("".join(f"j{i}\n" for i in range(SIZE)))
    argv = [console_script("korvo-dealout"), "-I", "c.en", "c.ja", "-S", "en", "ja", "-T", "a", "b",
            "-s", "0.5", "*", "-q"]
    assert run("dealout", [*argv[1:], "-R", "0"], tmp_path).returncode == 0
    return argv


def signalled_as_the_first_part_is_replaced(argv, seed, folder, signum):
    first = os.stat(folder / PARTS[0]).st_ino
    process = subprocess.Popen([*argv, "-R", str(seed)], cwd=folder, stderr=subprocess.PIPE, text=True)
    while process.poll() is None and os.stat(folder / PARTS[0]).st_ino == first:
        pass
    process.send_signal(signum)
    process.communicate()


def test_dealout_killed_at_any_moment_leaves_one_runs_parts(tmp_path, divided):
    rng = random.Random(35)
    for attempt in range(1, 9):
        # Half the kills land at a random moment, half as the first part is
        # replaced, while the others may still be on their way.
        if attempt % 2:
            process = subprocess.Popen([*divided, "-R", str(attempt)], cwd=tmp_path, stderr=subprocess.PIPE)
            time.sleep(rng.uniform(0.1, 0.3))
            process.kill()
            process.communicate()
        else:
            signalled_as_the_first_part_is_replaced(divided, attempt, tmp_path, signal.SIGKILL)
        if marked_leftovers(tmp_path):
            report = run("dealout", [*divided[1:], "-R", "0"], tmp_path)
            assert "may come from two runs" in report.stderr and not marked_leftovers(tmp_path), report.stderr
        assert division_of_one_run(tmp_path, SIZE), attempt


def test_dealout_terminated_during_its_renames_makes_them_all(tmp_path, divided):
    for attempt in range(1, 4):
        signalled_as_the_first_part_is_replaced(divided, attempt, tmp_path, signal.SIGTERM)
        assert [entry.name for entry in tmp_path.iterdir() if entry.name.startswith(".korvo-")] == []
        assert division_of_one_run(tmp_path, SIZE), attempt
