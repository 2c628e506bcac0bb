"""Ctrl-C, SIGTERM and SIGHUP in the middle of every long-running command,
and while its modules load: one "interrupted" line, no traceback or C++
exception text, the outputs as they were before the run, and the command
dead of the signal, so that a script running it stops too. An import cut
short anywhere ends in KeyboardInterrupt, never in a crash."""
import contextlib
import json
import os
import random
import shlex
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

BIN = os.path.dirname(sys.executable)
OLD = b"old\n"

# Each case: the command line, its outputs (present before the run), and how
# the test knows the command is under way:
#   ("feed", fifo): the command reads the FIFO `fifo`; the test opens it for
#                   writing, gives a few lines and keeps it open;
#   ("drain", fifo): the command writes the FIFO `fifo`; the test reads the
#                    first bytes and then stops reading;
#   ("line", text): the command logs `text` on its standard error;
# and optionally the lines the FIFO is fed with and other input files.
RULE = 'NP ( x0:DT "dog" ) ||| x0 "inu" ||| 2 ||| 1-1 0-0\n'
HIERO_RULE = "x0:DT x1:NN @ NP ||| t ||| p=1 ||| 1 1 1 ||| 0-0\n"
CASES = {
    "dealout": (["korvo-dealout", "-I", "c.en", "c.ja", "-S", "en", "ja", "-T", "xa", "xb", "-s", "0.5", "*"],
                ["xb.en", "xa.ja", "xb.ja"], ("drain", "xa.en")),
    "awaitpath": (["korvo-awaitpath", "never-made"], [], ("line", "waiting for file: never-made")),
    "scrub": (["korvo-scrub", "c.en", "c.ja", "t"], ["c.t.en", "c.t.ja"], ("feed", "c.en")),
    "filter": (["korvo-filter", "c.en", "saved", "c.c > 0"], ["saved"], ("feed", "c.en")),
    "emalign-train": (["korvo-emalign-train", "c.en", "c.ja", "trans", "align"], ["trans", "align"],
                      ("feed", "c.en")),
    "emalign-train-target": (["korvo-emalign-train", "c.en", "c.ja", "trans", "align"], ["trans", "align"],
                             ("feed", "c.ja")),
    "emalign-score": (["korvo-emalign-score", "c.en", "c.ja", "trans", "-s", "scores", "-d", "decoded"],
                      ["scores", "decoded"], ("feed", "c.en"), None, {"trans": b"__NULL__\tthe\t1.0\t0.00\n"}),
    "fanout": (["korvo-fanout", "-I", "c.en", "-O", "saved", "-s", "2", "-i", "0", "cat"], ["saved"],
               ("feed", "c.en")),
    "rulemorph": (["korvo-rulemorph", "c.en", "saved"], ["saved"], ("feed", "c.en"), RULE.encode() * 10000),
    "bridgerules": (["korvo-bridgerules", "c.en", "saved"], ["saved"], ("feed", "c.en"),
                    HIERO_RULE.encode() * 10000),
}

SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]

LINES = b"".join(b"%d the same words again and again\n" % i for i in range(200000))


def start(tmp_path, args):
    env = dict(os.environ, COLUMNS="80")
    return subprocess.Popen([os.path.join(BIN, args[0]), *args[1:]], cwd=tmp_path, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def interrupt(proc, signum):
    """The signal until the command ends: a signal that comes just before a
    blocking call starts is seen only when the call ends; another one
    interrupts the call."""
    for _ in range(10):
        proc.send_signal(signum)
        try:
            proc.wait(timeout=2)
            return
        except subprocess.TimeoutExpired:
            pass


def assert_ended_by(signum, proc, text):
    # The command died of the signal, so a shell sees 128 + its number and a
    # loop around it stops.
    assert proc.returncode == -signum, text
    assert [line for line in text.splitlines() if "interrupted" in line] == [text.splitlines()[-1]], text
    assert text.splitlines()[-1].endswith("] interrupted") or text.splitlines()[-1] == "interrupted", text
    assert "Traceback" not in text and "std::" not in text, text


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("name", list(CASES))
def test_a_signal_mid_run(tmp_path, name, signum):
    args, outputs, (how, what), *more = CASES[name]
    lines = more[0] if more and more[0] else LINES
    inputs = more[1] if len(more) > 1 else {}
    if how in ("feed", "drain"):
        os.mkfifo(tmp_path / what)
    for name in ("c.en", "c.ja"):
        if name != what:
            (tmp_path / name).write_bytes(LINES)
    for path, content in inputs.items():
        (tmp_path / path).write_bytes(content)
    for output in outputs:
        (tmp_path / output).write_bytes(OLD)
    proc = start(tmp_path, args)
    err = []
    reader = threading.Thread(target=lambda: err.append(proc.stderr.read()))
    try:
        if how == "feed":
            # The open returns once the command has opened its input.
            with open(tmp_path / what, "wb") as writer:
                writer.write(lines[:1000])
                writer.flush()
                reader.start()
                interrupt(proc, signum)
        elif how == "drain":
            with open(tmp_path / what, "rb") as drain:
                assert drain.read(10)
                reader.start()
                interrupt(proc, signum)
        else:
            seen = b""
            while what.encode() not in seen:
                line = proc.stderr.readline()
                assert line, seen
                seen += line
            reader.start()
            interrupt(proc, signum)
            err.insert(0, seen)
    finally:
        proc.kill()
        proc.wait()
        if reader.ident:
            reader.join()
        proc.stderr.close()
    text = b"".join(err).decode(errors="replace")
    assert_ended_by(signum, proc, text)
    for output in outputs:
        assert (tmp_path / output).read_bytes() == OLD, output
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".korvo-")] == []


# From a host program the interrupt reaches the caller as KeyboardInterrupt.
CALLS = {
    "dealout": """
        import os, signal, threading
        from korvo.commands import dealout
        from korvo.common.config import Config
        with open("c.en", "wb") as f:
            f.write(b"".join(b"%d words\\n" % i for i in range(200000)))
        with open("xb", "wb") as f:
            f.write(b"old\\n")
        os.mkfifo("xa")
        done = threading.Event()
        main = threading.main_thread().ident

        def drain():
            with open("xa", "rb") as fifo:
                fifo.read(10)
                signal.pthread_kill(main, signal.SIGINT)
                done.wait()

        threading.Thread(target=drain).start()
        try:
            dealout.dealout(Config(dict(input=["c.en"], prefixes=["x"], suffixes=[], tags=["a", "b"],
                                        split_sizes=["0.5", "*"], ignore_empty=False, random_seed=0, ids=0)))
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        finally:
            done.set()
        print(sorted(os.listdir(".")), open("xb", "rb").read())
    """,
    "awaitpath": """
        import signal, threading, time
        from korvo.commands import awaitpath
        main = threading.main_thread()

        def interrupt_the_sleep():
            # Once the wait sleeps in native code (where the kernel shows
            # it), or after a while where that cannot be seen.
            for _ in range(2000):
                with open(f"/proc/self/task/{main.native_id}/wchan") as f:
                    if "nanosleep" in f.read():
                        break
                time.sleep(0.005)
            signal.pthread_kill(main.ident, signal.SIGINT)

        threading.Thread(target=interrupt_the_sleep).start()
        try:
            awaitpath.cmd_awaitpath(["-i", "60", "never-made"])
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
    """,
}


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_in_a_call_raises_keyboard_interrupt(run_python, name):
    proc = run_python(CALLS[name])
    assert proc.stdout.splitlines()[0] == "KeyboardInterrupt", proc.stderr
    assert "std::" not in proc.stderr and "Traceback" not in proc.stderr
    if name == "dealout":
        assert proc.stdout.splitlines()[1] == "['c.en', 'xa', 'xb'] b'old\\n'"


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("name", list(CASES))
def test_a_signal_while_the_modules_load(tmp_path, name, signum):
    args, outputs, (how, what), *more = CASES[name]
    if how in ("feed", "drain"):
        # Never opened by the test: a command that gets past its imports
        # waits there for the signal.
        os.mkfifo(tmp_path / what)
    proc = start(tmp_path, args)
    try:
        # Once the package's first extension module is mapped, the command
        # is in the middle of its imports.
        while proc.poll() is None:
            with open(f"/proc/{proc.pid}/maps") as maps:
                if "korvo/common/logging." in maps.read():
                    break
        interrupt(proc, signum)
    finally:
        proc.kill()
        text = proc.communicate()[1].decode(errors="replace")
    assert_ended_by(signum, proc, text)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".korvo-")] == []


IMPORTER = """
import importlib, importlib.machinery, signal, sys
target, moment, names = sys.argv[1], sys.argv[2], sys.argv[3:]
loader = importlib.machinery.ExtensionFileLoader
create, execute = loader.create_module, loader.exec_module
running = []


def created(self, spec):
    module = create(self, spec)
    if spec.name == target and moment == "created":
        signal.raise_signal(signal.SIGINT)
    return module


def executed(self, module):
    running.append(module.__name__)
    try:
        return execute(self, module)
    finally:
        running.pop()


def first_python_step(event, args):
    # The first import or code that the target's body runs itself.
    if moment == "body" and running and running[-1] == target and event in ("import", "exec"):
        running[-1] = None
        signal.raise_signal(signal.SIGINT)


loader.create_module, loader.exec_module = created, executed
# The hook is how a signal lands at a body's first step. It is Python code
# run inside every audited call, a type's attribute set by the runtime
# included, where a pending signal could then raise as no import does
# without one: so it is there only where it places the signal.
if moment == "body":
    sys.addaudithook(first_python_step)
if target == "-":
    print("ready", flush=True)


def interrupted(error):
    # Python 3.11 hands on an exception raised in a __set_name__ (numpy's
    # classes have them) as the cause of a RuntimeError of its own.
    while error is not None:
        if isinstance(error, KeyboardInterrupt):
            return True
        error = error.__cause__
    return False


try:
    for name in names:
        importlib.import_module(name)
    # The imports are done. A signal from here on would only meet the
    # interpreter's exit, which gives SIGINT back its default action, in
    # any thread (numpy's own workers included).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
except BaseException as error:
    if not interrupted(error):
        raise
    print("KeyboardInterrupt")
    raise SystemExit(130)
print("imported")
"""


def extension_modules():
    import importlib.machinery
    import importlib.util
    import pkgutil

    import korvo
    suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
    names = [info.name for info in pkgutil.walk_packages(korvo.__path__, "korvo.")]
    return [name for name in names if (importlib.util.find_spec(name).origin or "").endswith(suffix)]


def importers(runs):
    """Runs IMPORTER with each argument list of `runs`, a few at a time:
    (status, standard output, standard error) of each."""
    results = []
    for first in range(0, len(runs), 8):
        procs = [subprocess.Popen([sys.executable, "-c", IMPORTER, *args], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for args in runs[first:first + 8]]
        for proc in procs:
            out, err = proc.communicate()
            results.append((proc.returncode, out, err))
    return results


@pytest.mark.parametrize("moment", ["created", "body"])
def test_an_import_cut_short_at_any_module_ends_in_keyboard_interrupt(moment):
    """The signal right after the module object is made (its body not run),
    or at the first Python step of its body: never a crash."""
    names = extension_modules()
    assert len(names) > 20
    results = importers([[name, moment, name] for name in names])
    for name, (status, out, err) in zip(names, results):
        assert (status, out, err) in [(130, "KeyboardInterrupt\n", ""), (0, "imported\n", "")], name
    if moment == "created":
        assert {status for status, _, _ in results} == {130}


def test_an_import_cut_short_at_random_moments_ends_in_keyboard_interrupt():
    commands = ["korvo.smt.trans_models.filter", "korvo.smt.trans_models.bridgerules", "korvo.commands.fanout",
                "korvo.smt.align.emalign", "korvo.commands.dealout", "korvo.commands.scrub"]
    moments = random.Random(34)
    for _ in range(3):
        # Unbuffered: communicate() reads the pipe itself, and would miss
        # what a buffered readline() took beyond "ready".
        procs = [subprocess.Popen([sys.executable, "-c", IMPORTER, "-", "-", *commands], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, bufsize=0) for _ in range(8)]
        for proc in procs:
            assert proc.stdout.readline() == b"ready\n"
            threading.Timer(moments.uniform(0, 0.15), proc.send_signal, [signal.SIGINT]).start()
        for proc in procs:
            out, err = (stream.decode() for stream in proc.communicate())
            # Never a crash (a negative status); the host may report an
            # interrupt that its own cleanup ignored, and go on.
            assert (proc.returncode, out) in [(130, "KeyboardInterrupt\n"), (0, "imported\n")], err


# ---------------------------------------------------------------- a script around a command

# Makes every rename slow and visible: each one is announced on the file
# $RENAME_LOG ("before" or "after" it, with the target's name), and the
# process sleeps 0.3 s on each side of it, while a test sends its signal.
# Each fsync is announced too ("fsync" and the file or folder synced).
SLOW_RENAMES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void announce(const char *when, const char *target, int pause) {
    const char *log = getenv("RENAME_LOG");
    if (!log)
        return;
    int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return;
    char line[4096];
    int n = snprintf(line, sizeof line, "%s %s\n", when, target);
    if (n > 0 && write(fd, line, (size_t)n) < 0) {
    }
    close(fd);
    struct timespec wait = {0, 300000000};
    if (pause)
        nanosleep(&wait, NULL);
}

int renameat2(int olddirfd, const char *from, int newdirfd, const char *to, unsigned int flags) {
    static int (*real)(int, const char *, int, const char *, unsigned int);
    if (!real)
        real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
    announce("before", to, 1);
    int result = real(olddirfd, from, newdirfd, to, flags);
    announce("after", to, 1);
    return result;
}

int rename(const char *from, const char *to) {
    static int (*real)(const char *, const char *);
    if (!real)
        real = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    announce("before", to, 1);
    int result = real(from, to);
    announce("after", to, 1);
    return result;
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    announce("fsync", path, 0);
    return real(fd);
}
"""


@pytest.fixture(scope="module")
def slow_renames(tmp_path_factory):
    cc = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc")
    if not cc:
        pytest.skip("no C compiler")
    folder = tmp_path_factory.mktemp("preload")
    (folder / "slow_renames.c").write_text(SLOW_RENAMES)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", folder / "slow_renames.so", folder / "slow_renames.c", "-ldl"],
                   check=True)
    return folder / "slow_renames.so"


# Each command with two outputs or more, and its outputs.
SETS = {
    "emalign-train": (["korvo-emalign-train", "c.en", "c.ja", "trans", "align"], ["trans", "align"]),
    "dealout": (["korvo-dealout", "-I", "c.en", "c.ja", "-S", "en", "ja", "-T", "xa", "xb", "-s", "0.5", "*"],
                ["xa.en", "xb.en", "xa.ja", "xb.ja"]),
    "scrub": (["korvo-scrub", "c.en", "c.ja", "t"], ["c.t.en", "c.t.ja"]),
}
SCRIPT = """
for run in 1 2 3; do
    {command}
    echo "after run $run: $?"
done
echo "after the loop"
"""


def run_script(tmp_path, args, preload=None, log=None):
    """The command three times in a shell loop, in a process group of its
    own (as a terminal's job)."""
    env = dict(os.environ, COLUMNS="80")
    if preload:
        env.update(LD_PRELOAD=str(preload), RENAME_LOG=str(log))
    command = shlex.join([os.path.join(BIN, args[0]), *args[1:]])
    return subprocess.Popen(["bash", "-c", textwrap.dedent(SCRIPT.format(command=command))], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)


@contextlib.contextmanager
def killed_if_left(proc):
    """The script's process group is killed if the test ends before it."""
    try:
        yield
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def stopped_script(proc, signum):
    """Waits for the script, which must have died of `signum` at once, the
    loop going no further (no "after run" line): its standard error."""
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == -signum, (out, err)
    assert out == "", out
    return err


def write_inputs(tmp_path, outputs):
    lines = "".join(f"{i} the same words again ünd again {i % 7}\n" for i in range(3000))
    for name in ("c.en", "c.ja"):
        (tmp_path / name).write_text(lines)
    for output in outputs:
        (tmp_path / output).write_bytes(OLD)


def wait_for_line(path, wanted, proc):
    deadline = time.time() + 60
    while time.time() < deadline and proc.poll() is None:
        if path.exists() and any(line.startswith(wanted) for line in path.read_text().splitlines()):
            return
        time.sleep(0.01)
    pytest.fail(f"no rename announced {wanted!r}")


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("moment", ["first rename", "last rename"])
@pytest.mark.parametrize("name", list(SETS))
def test_a_signal_during_the_renames_stops_the_script_with_all_outputs_new(tmp_path, slow_renames, name, moment,
                                                                           signum):
    """A signal while a set's renames run waits until the whole set is in
    place: the outputs are all new, the command dies of the signal, and the
    shell loop around it stops at once."""
    args, outputs = SETS[name]
    write_inputs(tmp_path, outputs)
    log = tmp_path / "renames.log"
    proc = run_script(tmp_path, args, slow_renames, log)
    with killed_if_left(proc):
        if moment == "first rename":
            wait_for_line(log, "before", proc)
        else:
            wait_for_line(log, f"after {tmp_path / outputs[-1]}", proc)
        os.killpg(proc.pid, signum)
        err = stopped_script(proc, signum)
    assert err.splitlines()[-1].endswith("] interrupted"), err
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert all((tmp_path / output).read_bytes() != OLD for output in outputs)
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".korvo-")] == []


@pytest.mark.parametrize("name", list(SETS))
def test_outputs_reach_the_disk_before_they_are_renamed_and_their_folder_after(tmp_path, slow_renames, name):
    """What a power loss finds: each output's data synced before its rename,
    and its folder's entries once the set's renames are done."""
    args, outputs = SETS[name]
    write_inputs(tmp_path, outputs)
    log = tmp_path / "renames.log"
    env = dict(os.environ, LD_PRELOAD=str(slow_renames), RENAME_LOG=str(log))
    done = subprocess.run([os.path.join(BIN, args[0]), *args[1:]], cwd=tmp_path, env=env, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    events = [line.split(" ", 1) for line in log.read_text().splitlines()]
    renamed = [i for i, (when, _) in enumerate(events) if when == "before"]
    assert len(renamed) == len(outputs), events
    for output in outputs:
        synced = [i for i, (when, path) in enumerate(events)
                  if when == "fsync" and "/.korvo-" in path and path.endswith("/" + output)]
        assert synced and synced[0] < renamed[0], (output, events)
    folder = [i for i, (when, path) in enumerate(events) if when == "fsync" and path == str(tmp_path)]
    assert folder and folder[-1] > max(i for i, (when, _) in enumerate(events) if when == "after"), events


def loading_child(proc):
    """The pid of the shell's child once the package's first extension
    module is mapped in it: the command is in the middle of its imports."""
    deadline = time.time() + 60
    while time.time() < deadline and proc.poll() is None:
        try:
            with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as children:
                for child in children.read().split():
                    with open(f"/proc/{child}/maps") as maps:
                        if "korvo/common/logging." in maps.read():
                            return int(child)
        except OSError:
            pass
    pytest.fail("the command never loaded its modules")


@pytest.mark.parametrize("signum", SIGNALS)
@pytest.mark.parametrize("moment", ["start-up", "mid-run"])
@pytest.mark.parametrize("name", ["filter", "scrub", "emalign-train"])
def test_a_signal_at_start_up_or_mid_run_stops_the_script(tmp_path, name, moment, signum):
    """Sent once to the process group, as a terminal sends it, while the
    modules load or while the command reads: the loop stops there."""
    args, outputs, (how, what), *more = CASES[name]
    for input_name in ("c.en", "c.ja"):
        (tmp_path / input_name).write_bytes(LINES)
    for output in outputs:
        (tmp_path / output).write_bytes(OLD)
    if moment == "mid-run":
        (tmp_path / "c.en").unlink()
        os.mkfifo(tmp_path / "c.en")
    proc = run_script(tmp_path, args)
    with killed_if_left(proc):
        if moment == "start-up":
            loading_child(proc)
            os.killpg(proc.pid, signum)
        else:
            # The open returns once the command reads its input. A signal
            # that comes just before a blocking read cannot cut it short:
            # the input ends then, and the signal still ends the run.
            with open(tmp_path / "c.en", "wb") as writer:
                writer.write((more[0] if more and more[0] else LINES)[:1000])
                writer.flush()
                os.killpg(proc.pid, signum)
        err = stopped_script(proc, signum)
    assert_ended_by(signum, proc, err)
    for output in outputs:
        assert (tmp_path / output).read_bytes() == OLD, output


def test_a_signal_dropped_by_the_host_still_ends_the_run(run_python, tmp_path):
    """A KeyboardInterrupt raised inside a finaliser is reported as ignored
    by the host, which goes on: the run still ends as interrupted."""
    (tmp_path / "c.src").write_text("a b\na\nb c\n")
    (tmp_path / "c.trg").write_text("x y\nx\ny z\n")
    proc = run_python("""
        import logging, signal, sys
        from korvo.smt.align import emalign

        class Dropping:
            def __del__(self):
                signal.raise_signal(signal.SIGTERM)
                # The handler runs here, where its error cannot get out.
                sum(range(100))

        class DropOnce(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "start training IBM Model 1":
                    Dropping()

        logging.getLogger("korvo.smt.align.emalign1").addHandler(DropOnce())
        sys.argv = ["korvo-emalign-train", "c.src", "c.trg", "trans", "align", "-I", "2"]
        try:
            emalign.main_train()
        except SystemExit as stop:
            print(stop.code)
    """, check=False)
    assert "Exception ignored" in proc.stderr
    assert proc.stdout == "143\n", proc.stderr
    assert proc.stderr.splitlines()[-1].endswith("] interrupted"), proc.stderr


# ---------------------------------------------------------------- a program's loop over a call

# Each function that writes outputs, called from a program: the call (its
# inputs by name), the input whose reading the test watches, and the
# outputs, present before every call.
RULES = "from korvo.smt.trans_models import bridgerules, filter, rulemorph"
WRITING_CALLS = {
    "scrub": ("from korvo.commands import scrub",
              "scrub.scrub(srcFilePaths=[inputs['c.en'], inputs['c.ja']], outTag='t', min=1, max=80, ratio=9.0, "
              "target_directory='.')", "c.en", ["c.t.en", "c.t.ja"]),
    "filterTable": (RULES, "filter.filterTable(inputs['moses'], 'saved', ['c.c > 0'], 0)", "moses", ["saved"]),
    "filterMosesTable": (RULES, "filter.filterMosesTable(inputs['moses'], 'saved', ['c.c > 0'], 0)", "moses",
                         ["saved"]),
    "filterTravatarTable": (RULES, "filter.filterTravatarTable(inputs['travatar'], 'saved', ['c.c > 0'], 0)",
                            "travatar", ["saved"]),
    "convertTravatarExtract": (RULES, "rulemorph.convertTravatarExtract(inputs['extract'], 'saved')", "extract",
                               ["saved"]),
    "bridgeRules": (RULES, "bridgerules.bridgeRules(inputs['hiero'], 'saved')", "hiero", ["saved"]),
    "dealout": ("from korvo.commands import dealout\nfrom korvo.common.config import Config",
                "dealout.dealout(Config(dict(input=[inputs['c.en']], prefixes=['x'], suffixes=[], tags=['a', 'b'], "
                "split_sizes=['0.5', '*'], ignore_empty=False, random_seed=0, ids=0)))", "c.en", ["xa", "xb"]),
    "fanout": ("from korvo.commands import fanout",
               "fanout.fanout(command='cat', inPath=inputs['c.en'], outPath='saved', splitSize=50000, interval=0)",
               "c.en", ["saved"]),
    "train_emalign": ("from korvo.smt.align import emalign",
                      "emalign.train_emalign(dict(src_path=inputs['c.en'], trg_path=inputs['c.ja'], "
                      "save_trans_path='trans', save_align_path='align', iteration_limit=1, threshold=0.001, "
                      "nbest=100))", "c.en", ["trans", "align"]),
    "score_emalign": ("from korvo.smt.align import emalign",
                      "emalign.score_emalign(dict(src_path=inputs['c.en'], trg_path=inputs['c.ja'], "
                      "trans_path=inputs['table'], align_path=None, save_scores='scores', decode_align='decoded'))",
                      "c.en", ["scores", "decoded"]),
}

# The loop stops at the first call that a signal stops; each call finds the
# old outputs.
CALL_LOOP = """
import json, os, signal, sys
inputs, handling, signame, outputs = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4:]
{imports}


class Handled(Exception):
    pass


def handler(signum, frame):
    print("handler", sorted(name for name in os.listdir(".") if name.startswith(".korvo-")), flush=True)
    raise Handled


if handling == "handler":
    signal.signal(getattr(signal, signame), handler)
try:
    for run in range(20):
        for output in outputs:
            with open(output, "wb") as f:
                f.write({old!r})
        print("returned", {call}, flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
except Handled:
    print("Handled", flush=True)
"""


@pytest.fixture(scope="module")
def call_inputs(tmp_path_factory):
    """The inputs of the calls, large enough that reading and writing each
    last well beyond a look at the process: name to path."""
    folder = tmp_path_factory.mktemp("inputs")
    lines = range(200000)
    contents = {
        "c.en": LINES,
        "c.ja": b"".join(b"%d sono onaji kotoba\n" % (i % 1000) for i in lines),
        "moses": b"".join(b"das Haus%d ||| the house ||| 0.5 0.25 0.8 0.4 ||| 1-1 0-0 ||| 10 16 8\n" % i for i in lines),
        "travatar": b"".join(b"a%d ||| t ||| egfp=-1 p=1 ||| 2 4 6 ||| 0-0\n" % i for i in lines),
        "extract": b"".join(b'NP ( x0:DT "dog%d" ) ||| x0 "inu" ||| 2 ||| 1-1 0-0\n' % i for i in lines),
        # A head per rule, so that the glue rules written are as many.
        "hiero": b"".join(b"x0:DT x1:NN @ NP%d ||| t ||| p=1 ||| 1 1 1 ||| 0-0\n" % i for i in lines),
        "table": b"__NULL__\tthe\t1.0\t0.00\n",
    }
    for name, content in contents.items():
        (folder / name).write_bytes(content)
    return {name: str(folder / name) for name in contents}


def open_files(pid):
    """What the process `pid` has open: path to (position, flags)."""
    files = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            path = os.readlink(f"/proc/{pid}/fd/{fd}")
            with open(f"/proc/{pid}/fdinfo/{fd}") as info:
                fields = dict(line.split(":", 1) for line in info.read().splitlines() if ":" in line)
        except OSError:
            continue
        files[path] = (int(fields["pos"]), int(fields["flags"], 8))
    return files


def reading(files, source):
    """The input is open and not read to its end."""
    return source in files and files[source][0] < os.path.getsize(source)


def writing(files, source):
    """A temporary output is open for writing and holds data."""
    return any("/.korvo-" in path and flags & (os.O_WRONLY | os.O_RDWR) and os.path.getsize(path) > 0
               for path, (_, flags) in files.items())


def signal_at(proc, moment, source, signum):
    """Sends `signum` to `proc` once `moment` holds, seen while the process
    stands still (SIGSTOP), so that the signal lands there whatever the
    process does between two looks; False when the process ended first."""
    while proc.poll() is None:
        try:
            if not moment(open_files(proc.pid), source):
                continue
            os.kill(proc.pid, signal.SIGSTOP)
            try:
                if moment(open_files(proc.pid), source):
                    os.kill(proc.pid, signum)
                    return True
            finally:
                os.kill(proc.pid, signal.SIGCONT)
        except OSError:
            # A file closed, or the process ended, between two looks.
            continue
    return False


@pytest.mark.parametrize("signame, handling, status, ending", [
    # Ctrl-C: the caller meets KeyboardInterrupt, and its loop stops.
    ("SIGINT", "default", 0, ["KeyboardInterrupt"]),
    # The default action: the process dies of the signal.
    ("SIGTERM", "default", -signal.SIGTERM, []),
    ("SIGHUP", "default", -signal.SIGHUP, []),
    # The caller's own handler runs once the call has cleaned up, and what it
    # raises reaches the caller.
    ("SIGTERM", "handler", 0, ["handler []", "Handled"]),
], ids=["SIGINT", "SIGTERM", "SIGHUP", "SIGTERM-handler"])
@pytest.mark.parametrize("moment", [reading, writing], ids=["reading", "writing"])
@pytest.mark.parametrize("name", list(WRITING_CALLS))
def test_a_signal_stops_a_call_that_writes_outputs_as_the_callers_handler_has_it(tmp_path, call_inputs, name, moment,
                                                                                 signame, handling, status, ending):
    imports, call, source, outputs = WRITING_CALLS[name]
    code = CALL_LOOP.format(imports=imports, call=call, old=OLD)
    with open(tmp_path / "log", "wb") as log:
        proc = subprocess.Popen([sys.executable, "-c", code, json.dumps(call_inputs), handling, signame, *outputs],
                                cwd=tmp_path, stdout=subprocess.PIPE, stderr=log, text=True,
                                start_new_session=True)
    with killed_if_left(proc):
        signalled = signal_at(proc, moment, call_inputs[source], getattr(signal, signame))
        out = proc.communicate(timeout=120)[0].splitlines()
    report = (out, (tmp_path / "log").read_text(errors="replace")[-2000:])
    assert signalled, report
    assert proc.returncode == status, report
    assert [line for line in out if not line.startswith("returned ")] == ending, report
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".korvo-")] == [], report
    for output in outputs:
        assert (tmp_path / output).read_bytes() == OLD, (output, report)
