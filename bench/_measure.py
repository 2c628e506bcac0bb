"""Pieces shared by the benchmarks: synthetic word lists, per-call timing of
host loops, resident memory of a child process, the peer tries' builds, the
run of one child per structure (bench/trie.py, bench/idmap.py), and the
wall time, CPU time and peak memory of one command measured alone
(`run_measured`, `run_measured_cpu`)."""
import ctypes
import gc
import json
import os
import random
import subprocess
import sys
import tempfile
import time

ASCII = "abcdefghijklmnopqrstuvwxyz"
# Hiragana, katakana and a band of common kanji.
JAPANESE = ("".join(map(chr, range(0x3041, 0x3097))) + "".join(map(chr, range(0x30A1, 0x30FB)))
            + "".join(map(chr, range(0x4E00, 0x4E00 + 2000))))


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
    path = os.path.join(tempfile.gettempdir(), f"korvo-bench-words-{kind}-{count}.txt")
    if not os.path.exists(path):
        with open(path + ".part", "wb") as out:
            out.write(b"\n".join(words(kind, count)))
        os.replace(path + ".part", path)
    return path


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


def run_measured_cpu(command, **kwargs):
    """As `run_measured`, with the CPU seconds (user and system, the
    command's children included) after the wall seconds: what a threaded
    command costs the other work of a shared machine."""
    fd, report = tempfile.mkstemp(prefix="korvo-bench-peak-")
    os.close(fd)
    try:
        start = time.perf_counter()
        run = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", report, *command], check=True, **kwargs)
        seconds = time.perf_counter() - start
        with open(report) as f:
            user, system, peak = f.read().split()[-3:]
    finally:
        os.remove(report)
    return seconds, float(user) + float(system), int(peak) * 1024, run
