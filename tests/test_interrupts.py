"""Ctrl-C, SIGTERM and SIGHUP in the middle of every long-running command,
and while its modules load: status 130, 143 or 129, one "interrupted" line,
no traceback or C++ exception text, and the outputs as they were before the
run. An import cut short anywhere ends in KeyboardInterrupt, never in a
crash."""
import os
import random
import signal
import subprocess
import sys
import threading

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

SIGNALS = {signal.SIGINT: 130, signal.SIGTERM: 143, signal.SIGHUP: 129}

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
    assert proc.returncode == SIGNALS[signum], text
    assert [line for line in text.splitlines() if "interrupted" in line] == [text.splitlines()[-1]], text
    assert text.splitlines()[-1].endswith("] interrupted") or text.splitlines()[-1] == "interrupted", text
    assert "Traceback" not in text and "std::" not in text, text


@pytest.mark.parametrize("signum", list(SIGNALS))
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


@pytest.mark.parametrize("signum", list(SIGNALS))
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
try:
    for name in names:
        importlib.import_module(name)
    # The imports are done. A signal from here on would only meet the
    # interpreter's exit, which gives SIGINT back its default action, in
    # any thread (numpy's own workers included).
    signal.signal(signal.SIGINT, signal.SIG_IGN)
except KeyboardInterrupt:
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
        procs = [subprocess.Popen([sys.executable, "-c", IMPORTER, "-", "-", *commands], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True) for _ in range(8)]
        for proc in procs:
            assert proc.stdout.readline() == "ready\n"
            threading.Timer(moments.uniform(0, 0.15), proc.send_signal, [signal.SIGINT]).start()
        for proc in procs:
            out, err = proc.communicate()
            # Never a crash (a negative status); the host may report an
            # interrupt that its own cleanup ignored, and go on.
            assert (proc.returncode, out) in [(130, "KeyboardInterrupt\n"), (0, "imported\n")], err
