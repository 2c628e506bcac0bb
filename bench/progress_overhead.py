"""What reading through korvo.common.progress costs, against plain reading.

(a) A text file and its gzip form, read line by line with progress.view(path)
    against the host's open(path, encoding="utf-8", errors="backslashreplace")
    and gzip.open(path, "rt").
(b) range(n) through progress.view against a bare loop and against tqdm with
    its defaults.

The readers of each case run in turn, pass after pass; each time is the
best wall time, beside the best CPU time of this process.

Targets: (a) at most 1.25 times plain reading; (b) less added time per item
than tqdm. Run by hand:

    python bench/progress_overhead.py [--size-mb 1024] [--data DIR] [--repeat 3]

The data files are made once in DIR (default: the system's temporary folder)
and reused by later runs.
"""
import argparse
import gzip
import os
import random
import sys
import tempfile
import time

from korvo.common import progress

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import cached_file, made_folder  # noqa: E402

try:
    from tqdm import tqdm
except ImportError:
    tqdm = None


def make_text(path, size):
    """Corpus-like lines: 3 to 40 words drawn from a vocabulary of 20000."""
    rng = random.Random(20240607)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12)))
                  for _ in range(20000)]
    vocabulary += ["naïve", "Straße", "翻訳", "перевод"]
    block = "".join(" ".join(rng.choices(vocabulary, k=rng.randint(3, 40))) + "\n" for _ in range(60000))
    block = block.encode("utf-8")
    with open(path, "wb") as out:
        written = 0
        while written < size:
            out.write(block)
            written += len(block)


def ensure_data(folder, size_mb):
    text = os.path.join(made_folder(folder), f"korvo-bench-{size_mb}mb.txt")

    def make_plain(part):
        print(f"making {text} ...", file=sys.stderr)
        make_text(part, size_mb * 1024 * 1024)

    def make_packed(part):
        print(f"making {text}.gz ...", file=sys.stderr)
        with open(text, "rb") as source, gzip.open(part, "wb") as out:
            while block := source.read(1 << 24):
                out.write(block)

    return cached_file(text, make_plain), cached_file(text + ".gz", make_packed)


def timed(makers, repeat):
    """For each maker of an iterable, the best wall and CPU time of `repeat`
    full passes and the number of items of a pass. The makers run in turn,
    pass after pass, so that a slow spell of a shared machine falls on all
    of them alike."""
    best = [[float("inf"), float("inf"), 0] for _ in makers]
    for _ in range(repeat):
        for make_iterable, kept in zip(makers, best):
            start, cpu = time.perf_counter(), time.process_time()
            count = 0
            for _ in make_iterable():
                count += 1
            kept[0] = min(kept[0], time.perf_counter() - start)
            kept[1] = min(kept[1], time.process_time() - cpu)
            kept[2] = count
    return best


def report(name, seconds, cpu, count, base=None, unit="line"):
    line = f"{name:<44} {seconds:8.3f} s  {seconds / count * 1e9:8.1f} ns/{unit}  CPU {cpu:8.3f} s"
    if base is not None:
        line += f"  x{seconds / base[0]:5.2f}, CPU x{cpu / base[1]:5.2f}"
    print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--size-mb", type=int, default=1024, help="size of the text file (default 1024)")
    parser.add_argument("--data", default=tempfile.gettempdir(), help="folder for the data files")
    parser.add_argument("--repeat", type=int, default=3, help="passes per reader; the best counts (default 3)")
    parser.add_argument("--items", type=int, default=10**7, help="length of the range (default 10**7)")
    args = parser.parse_args()

    text, packed = ensure_data(args.data, args.size_mb)
    print(f"(a) {args.size_mb} MiB of text, {os.path.getsize(packed) / 2**20:.0f} MiB gzip; best of {args.repeat}")
    (plain, plain_cpu, lines), (viewed, viewed_cpu, viewed_lines) = timed(
        [lambda: open(text, encoding="utf-8", errors="backslashreplace"), lambda: progress.view(text)], args.repeat)
    assert viewed_lines == lines
    report("open(path, encoding=utf-8, backslashreplace)", plain, plain_cpu, lines)
    report("progress.view(path)", viewed, viewed_cpu, lines, (plain, plain_cpu))
    (plain_gz, plain_gz_cpu, lines_gz), (viewed_gz, viewed_gz_cpu, viewed_lines_gz) = timed(
        [lambda: gzip.open(packed, "rt"), lambda: progress.view(packed)], args.repeat)
    assert lines_gz == viewed_lines_gz == lines
    report("gzip.open(path.gz, 'rt')", plain_gz, plain_gz_cpu, lines)
    report("progress.view(path.gz)", viewed_gz, viewed_gz_cpu, lines, (plain_gz, plain_gz_cpu))

    n = args.items
    print(f"(b) range({n}); best of {args.repeat}")
    makers = [lambda: range(n), lambda: progress.view(range(n))]
    if tqdm is not None:
        makers.append(lambda: tqdm(range(n)))
    bare, viewed_range, *with_tqdm = timed(makers, args.repeat)
    report("for x in range(n)", bare[0], bare[1], n, unit="item")
    report("for x in progress.view(range(n))", viewed_range[0], viewed_range[1], n, bare, unit="item")
    print(f"{'added by progress.view':<44} {(viewed_range[0] - bare[0]) / n * 1e9:8.1f} ns/item, "
          f"CPU {(viewed_range[1] - bare[1]) / n * 1e9:8.1f} ns/item")
    if with_tqdm:
        t = with_tqdm[0]
        report("for x in tqdm(range(n))", t[0], t[1], n, bare, unit="item")
        print(f"{'added by tqdm':<44} {(t[0] - bare[0]) / n * 1e9:8.1f} ns/item, "
              f"CPU {(t[1] - bare[1]) / n * 1e9:8.1f} ns/item")
    else:
        print("tqdm is not installed (pip install '.[bench]')")

    print()
    print(f"plain text: x{viewed / plain:.2f} (target <= 1.25); gzip: x{viewed_gz / plain_gz:.2f} (target <= 1.25)")


if __name__ == "__main__":
    main()
