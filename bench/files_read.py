"""Line reading through korvo.common.files.open against the interpreter's own readers.

Run by hand:  python bench/files_read.py [--size-mb 200] [--repeat 3] [--dir DIR]

Generates a UTF-8 text file of the given size (and its gzip form), then reads
each line by line, in one run and on the same data:
  plain text: files.open(path, "rt")   vs  open(path, encoding="utf-8", errors="backslashreplace")
  plain bytes: files.open(path, "rb")  vs  open(path, "rb")
  gzip text:  files.open(gz, "rt")     vs  gzip.open(gz, "rt")
  gzip bytes: files.open(gz, "rb")     vs  gzip.open(gz, "rb")
  pipe text:  files.open("/dev/fd/N", "rt") vs open("/dev/fd/N", encoding=..., errors=...), N fed by cat
Prints the best wall time of each, the time per line and the ratio korvo /
peer, and beside them the best CPU time of this process and its ratio.
"""
import argparse
import gzip
import os
import random
import subprocess
import sys
import time

from korvo.common import files

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import data_folder  # noqa: E402

WORDS = ["the", "of", "translation", "corpus", "alignment", "modèle", "phrase", "日本語", "table", "score",
         "über", "language", "||| 0.5", "sentence", "pair", "naïve", "token", "x"]


def generate(path, size):
    rng = random.Random(1)
    lines = 0
    with open(path, "w", encoding="utf-8") as out:
        written = 0
        while written < size:
            block = "".join(" ".join(rng.choices(WORDS, k=rng.randint(3, 16))) + "\n" for _ in range(10000))
            out.write(block)
            written += len(block.encode())
            lines += 10000
    return lines


def count_lines(opener):
    with opener() as f:
        return sum(1 for _ in f)


def timed(opener):
    """Wall and CPU seconds of reading every line, and the line count. The
    CPU time is this process's alone: on a shared machine it varies less
    than the wall time, which waits whenever others hold the core."""
    start, cpu = time.perf_counter(), time.process_time()
    lines = count_lines(opener)
    return time.perf_counter() - start, time.process_time() - cpu, lines


class Pipe:
    """`cat path` feeding a pipe, opened by path (/dev/fd/N) through `open_path`."""

    def __init__(self, path, open_path):
        self.proc = subprocess.Popen(["cat", path], stdout=subprocess.PIPE)
        self.stream = open_path(f"/dev/fd/{self.proc.stdout.fileno()}")

    def __enter__(self):
        return self.stream

    def __exit__(self, *exc):
        self.stream.close()
        self.proc.stdout.close()
        self.proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size-mb", type=float, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None, help="where to put the data (default: a temporary directory)")
    args = parser.parse_args()
    with data_folder(args.dir) as workdir:
        measure(args, workdir)


def measure(args, workdir):
    plain = os.path.join(workdir, "data.txt")
    packed = os.path.join(workdir, "data.txt.gz")
    print(f"generating {args.size_mb:g} MB of text in {workdir} ...", flush=True)
    generate(plain, int(args.size_mb * 1e6))
    with open(plain, "rb") as src, open(packed, "wb") as dst:
        subprocess.run(["gzip", "-6", "-c"], stdin=src, stdout=dst, check=True)
    print(f"plain {os.path.getsize(plain) / 1e6:.1f} MB, gzip {os.path.getsize(packed) / 1e6:.1f} MB\n")

    utf8 = dict(encoding="utf-8", errors="backslashreplace")
    cases = [
        ("plain text", lambda: files.open(plain, "rt"), lambda: open(plain, **utf8)),
        ("plain bytes", lambda: files.open(plain, "rb"), lambda: open(plain, "rb")),
        ("gzip text", lambda: files.open(packed, "rt"), lambda: gzip.open(packed, "rt")),
        ("gzip bytes", lambda: files.open(packed, "rb"), lambda: gzip.open(packed, "rb")),
        ("pipe text", lambda: Pipe(plain, lambda p: files.open(p, "rt")), lambda: Pipe(plain, lambda p: open(p, **utf8))),
    ]
    print(f"{'case':<12} {'korvo s':>9} {'peer s':>9} {'korvo ns/line':>14} {'peer ns/line':>13} {'ratio':>6}"
          f" {'korvo CPU s':>12} {'peer CPU s':>11} {'CPU ratio':>10}")
    for name, ours, peer in cases:
        best_ours = best_peer = cpu_ours = cpu_peer = float("inf")
        lines = None
        for _ in range(args.repeat):
            # Alternate, so that neither side gets a warmer cache.
            t, c, n = timed(ours)
            best_ours, cpu_ours = min(best_ours, t), min(cpu_ours, c)
            t, c, m = timed(peer)
            best_peer, cpu_peer = min(best_peer, t), min(cpu_peer, c)
            assert n == m, (name, n, m)
            lines = n
        print(f"{name:<12} {best_ours:9.3f} {best_peer:9.3f} {best_ours / lines * 1e9:14.1f} "
              f"{best_peer / lines * 1e9:13.1f} {best_ours / best_peer:6.3f} {cpu_ours:12.3f} {cpu_peer:11.3f} "
              f"{cpu_ours / cpu_peer:10.3f}", flush=True)
    print(f"\n{lines} lines per file, best of {args.repeat}")


if __name__ == "__main__":
    main()
