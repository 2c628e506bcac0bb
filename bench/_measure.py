"""Pieces shared by the benchmarks: the folders and files they write their
data in, the korvo commands they run, synthetic word lists, per-call timing
of host loops, resident memory of a child process, the peer tries' builds,
the run of one child per structure (bench/trie.py, bench/idmap.py), and the
wall time, CPU time and peak memory of one command measured alone
(`run_measured`, `run_measured_cpu`).

A benchmark that cannot start (a folder it cannot make, a program it cannot
find) stops with one line saying what to do, and leaves no data behind."""
import contextlib
import ctypes
import gc
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ASCII = "abcdefghijklmnopqrstuvwxyz"
# Hiragana, katakana and a band of common kanji.
JAPANESE = ("".join(map(chr, range(0x3041, 0x3097))) + "".join(map(chr, range(0x30A1, 0x30FB)))
            + "".join(map(chr, range(0x4E00, 0x4E00 + 2000))))


def stop(message):
    """Ends the benchmark with one line on standard error."""
    sys.exit(f"{os.path.basename(sys.argv[0])}: {message}")


def made_folder(path):
    """`path`, made with its parents when missing."""
    try:
        os.makedirs(path, exist_ok=True)
    except OSError as e:
        stop(f"cannot make the folder {path} ({e.strerror}): give one that can be written")
    return path


def scratch_folder(parent=None, prefix="korvo-bench-"):
    """A new folder in `parent` (made when missing) or in the temporary
    folder, removed with all it holds when the benchmark ends, after an
    error or Ctrl-C too."""
    return tempfile.TemporaryDirectory(prefix=prefix, dir=made_folder(parent) if parent else None)


@contextlib.contextmanager
def data_folder(given, prefix="korvo-bench-"):
    """The folder a benchmark writes its data in: `given` (its --dir), made
    when missing and kept, or else a scratch folder."""
    if given:
        yield made_folder(given)
    else:
        with scratch_folder(prefix=prefix) as folder:
            yield folder


def cached_file(path, make):
    """`path`, which `make(part)` writes when it is missing. `make` writes a
    file of its own beside it, renamed into place once whole: an interrupted
    run leaves no part for a later one to take as the data, and runs started
    together do not write into one file."""
    if os.path.exists(path):
        return path
    fd, part = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=os.path.basename(path) + ".",
                                suffix=".part")
    os.close(fd)
    try:
        make(part)
        os.replace(part, path)
    except BaseException:
        os.remove(part)
        raise
    return path


def required_program(name, install):
    """The path of the program `name` on PATH; `install` says how to get it."""
    found = shutil.which(name)
    if not found:
        stop(f"{name} is not installed ({install})")
    return found


def korvo_command(name):
    """The korvo console script `name` of the interpreter that runs the
    benchmark: beside it (its environment's bin, whether active or not), or
    else on PATH."""
    beside = os.path.join(os.path.dirname(sys.executable), name)
    found = beside if os.access(beside, os.X_OK) else shutil.which(name)
    if not found:
        stop(f"{name} is neither beside {sys.executable} nor on PATH: run the benchmark with the python of "
             "the environment korvo is installed in")
    return found


def words(kind, count, seed=20261214):
    """`count` distinct words: ASCII of 3 to 12 letters, or Japanese of 2 to 6
    characters, as UTF-8 byte strings (so that building a structure makes its
    own text objects)."""
    rng = random.Random(seed)
    alphabet, low, high = (ASCII, 3, 12) if kind == "ascii" else (JAPANESE, 2, 6)
    seen = set()
    out = []
    while len(out) < count:
        w = "".join(rng.choices(alphabet, k=rng.randint(low, high)))
        if w not in seen:
            seen.add(w)
            out.append(w.encode())
    return out


def word_file(kind, count):
    """The file of `words(kind, count)`, one a line, made once in the
    temporary folder. Children read it as one block, so that measuring their
    memory does not start with heap pages freed by making the words."""
    def make(part):
        with open(part, "wb") as out:
            out.write(b"\n".join(words(kind, count)))

    return cached_file(os.path.join(tempfile.gettempdir(), f"korvo-bench-words-{kind}-{count}.txt"), make)


def read_words(kind, count):
    with open(word_file(kind, count), "rb") as f:
        return f.read().split(b"\n")


def rss_bytes():
    """Resident memory of this process, after giving freed heap back."""
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def best_time(code, namespace, repeat):
    """Best wall time of running `code` (a loop) in `namespace`."""
    compiled = compile(code, "<bench>", "exec")
    best = float("inf")
    for _ in range(repeat):
        gc.disable()
        start = time.perf_counter()
        exec(compiled, namespace)
        best = min(best, time.perf_counter() - start)
        gc.enable()
    return best


def per_call_ns(body, baseline_body, namespace, count, repeat=3, loop="for k in keys:"):
    """Nanoseconds per item of `loop` running `body`, minus the same loop
    running `baseline_body` (a no-op built-in call or a bare name)."""
    t = best_time(f"{loop}\n    {body}\n", namespace, repeat)
    t0 = best_time(f"{loop}\n    {baseline_body}\n", namespace, repeat)
    return max(t - t0, 0.0) / count * 1e9


def peer_build(structure, kind, namespace, name):
    """The code that builds the peer trie `structure` ("marisa-trie" or
    "datrie") of the words in `lines` into `name`, with the peer's module put
    in `namespace`; a dict saying why where the peer cannot hold the words.
    marisa-trie is static, so its build is the whole construction; datrie
    inserts in sorted order, its fast case (about 0.2 ms a key in random
    order)."""
    if structure == "marisa-trie":
        import marisa_trie
        namespace["marisa_trie"] = marisa_trie
        return f"{name} = marisa_trie.Trie(b.decode() for b in lines)\n"
    import datrie
    if kind != "ascii":
        return {"skipped": "datrie holds at most 255 distinct characters"}
    namespace["datrie"] = datrie
    namespace["alphabet"] = ASCII
    return (f"{name} = datrie.Trie(alphabet)\nfor i, b in enumerate(sorted(lines)):\n"
            f"    {name}[b.decode()] = i\n")


def run_children(script, count, kind, structures):
    """Runs `script --keys count --child structure kind` for each structure
    in a fresh process; their printed results by structure. A child that
    fails is reported and left out."""
    results = {}
    for structure in structures:
        run = subprocess.run([sys.executable, script, "--keys", str(count), "--child", structure, kind],
                             capture_output=True, text=True)
        if run.returncode != 0:
            print(f"{structure}: failed: {run.stderr.strip().splitlines()[-1:]}")
            continue
        results[structure] = json.loads(run.stdout)
    return results


GNU_TIME = "/usr/bin/time"


def run_measured(command, **kwargs):
    """Wall seconds and peak resident bytes of `command`, run under GNU time,
    and its finished process (subprocess.CompletedProcess).
    GNU time is a small process of its own, and the peak it reports comes
    from its wait for the command, so it is the command's alone (with its
    own children, whose peaks count as the largest of them): a child spawned
    straight from this interpreter would carry the interpreter's size as its
    peak, and RUSAGE_CHILDREN keeps the largest child reaped so far. Extra
    keyword arguments go to subprocess.run; a failing command raises."""
    seconds, _, peak, run = run_measured_cpu(command, **kwargs)
    return seconds, peak, run


def cores_of(cpu):
    """The cores of a taskset -c list ("0-3", "0,2,5-7")."""
    cores = []
    for part in cpu.split(","):
        low, _, high = part.partition("-")
        cores.extend(range(int(low), int(high or low) + 1))
    return cores


@contextlib.contextmanager
def busy_loop(core):
    """A shell's busy loop (`while :; do :; done`) pinned to `core` while
    the block runs: a neighbour that takes one core all the time."""
    loop = subprocess.Popen(["taskset", "-c", str(core), "sh", "-c", "while :; do :; done"])
    try:
        yield
    finally:
        loop.kill()
        loop.wait()


def run_measured_cpu(command, **kwargs):
    """As `run_measured`, with the CPU seconds (user and system, the
    command's children included) after the wall seconds: what a threaded
    command costs the other work of a shared machine."""
    if not os.access(GNU_TIME, os.X_OK):
        stop(f"{GNU_TIME} (GNU time) is missing: install it (apt-get install time)")
    if not shutil.which(command[0], path=(kwargs.get("env") or os.environ).get("PATH")):
        stop(f"{command[0]} is not on PATH: install it first")
    fd, report = tempfile.mkstemp(prefix="korvo-bench-peak-")
    os.close(fd)
    try:
        start = time.perf_counter()
        run = subprocess.run([GNU_TIME, "-f", "%U %S %M", "-o", report, *command], check=True, **kwargs)
        seconds = time.perf_counter() - start
        with open(report) as f:
            user, system, peak = f.read().split()[-3:]
    finally:
        os.remove(report)
    return seconds, float(user) + float(system), int(peak) * 1024, run
