"""Loading a rule table into korvo.smt.trans_models.tables and looking up
source keys.

Writes a synthetic Travatar rule table of N lines (default 1M; 200k distinct
source sides, each with several targets), loads it as a TravatarTable, and
runs 100k source lookups (find_src of random source sides, every record
built). Target: a load of at least 300k lines a second. Then it times whole
processes (start-up, imports and the load of the same table), in turn for
--rounds rounds: TravatarTable as it is, and a subclass whose
format_src_key, line2tracks and tracks2line hand over to the class's own,
which makes every pass load line by line through them; the median wall time
and peak memory of each, and their record counts, which must agree. Run by
hand:

    python bench/tables.py [--lines 1000000] [--data DIR] [--rounds 5]

The table file is made once in DIR (default: the system's temporary folder).
"""
import argparse
import os
import random
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _measure  # noqa: E402

from korvo.smt.trans_models import tables  # noqa: E402


def make_table(path, count):
    rng = random.Random(20261214)
    words = [w.decode() for w in _measure.words("ascii", 20000)]
    sources = [" ".join(rng.choices(words, k=rng.randint(1, 4))) for _ in range(max(1, count // 5))]
    with open(path, "w", encoding="utf-8") as out:
        for _ in range(count):
            src = rng.choice(sources)
            trg = " ".join(rng.choices(words, k=rng.randint(1, 5)))
            out.write(f'x0:X "{src}" ||| x0:X "{trg}" ||| egfp={rng.random():.4f} p={rng.random():.4f}'
                      f" ||| {rng.randint(1, 9)} {rng.randint(1, 9)} 1 ||| 0-0\n")


class LineByLine(tables.TravatarTable):
    def format_src_key(self, src):
        return super().format_src_key(src)

    def line2tracks(self, line):
        return super().line2tracks(line)

    def tracks2line(self, tracks):
        return super().tracks2line(tracks)


LOADERS = {"TravatarTable": tables.TravatarTable, "line by line": LineByLine}


def whole_processes(path, rounds):
    results = {name: [] for name in LOADERS}
    counts = {}
    for _ in range(rounds):
        for name in LOADERS:
            seconds, peak, run = _measure.run_measured(
                [sys.executable, __file__, "--child", name, path], capture_output=True, text=True,
                env=dict(os.environ, KORVO_QUIET="1"))
            results[name].append((seconds, peak))
            counts.setdefault(name, set()).add(int(run.stdout))
    print(f"whole process, start-up and load, median of {rounds} rounds in turn:")
    medians = {}
    for name, runs in results.items():
        medians[name] = statistics.median(s for s, _ in runs)
        print(f"  {name:14s} {medians[name]:6.2f} s wall, peak {max(p for _, p in runs) / 2**20:.0f} MiB, "
              f"{sorted(counts[name])} records")
    print(f"  ratio x{medians['TravatarTable'] / medians['line by line']:.2f}")
    if len(set().union(*counts.values())) != 1:
        raise SystemExit("the loads gave different record counts")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--data", default=tempfile.gettempdir())
    parser.add_argument("--lookups", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(len(LOADERS[args.child[0]](args.child[1])))
        return
    path = _measure.cached_file(os.path.join(_measure.made_folder(args.data), f"korvo-bench-table-{args.lines}.txt"),
                                lambda part: make_table(part, args.lines))
    # The queries come from the file, so a run that made it looks up the same
    # sources as one that found it.
    with open(path, encoding="utf-8") as f:
        sources = sorted({line.split(" ||| ", 1)[0] for line in f})
    os.environ["KORVO_QUIET"] = "1"
    before = _measure.rss_bytes()
    start = time.perf_counter()
    table = tables.TravatarTable(path)
    load = time.perf_counter() - start
    grown = _measure.rss_bytes() - before
    print(f"load: {args.lines} lines in {load:.2f} s, {args.lines / load / 1000:.0f}k lines/s "
          f"(target 300k); {len(table)} records; {grown / args.lines:.0f} bytes per line")
    rng = random.Random(1)
    queries = [rng.choice(sources) for _ in range(args.lookups)]
    start = time.perf_counter()
    found = 0
    for q in queries:
        for _ in table.find_src(q):
            found += 1
    lookup = time.perf_counter() - start
    print(f"find_src: {args.lookups} lookups of {len(sources)} distinct source sides, {found} records in {lookup:.2f} s, "
          f"{lookup / args.lookups * 1e6:.1f} us per lookup, {lookup / max(found, 1) * 1e6:.2f} us per record")
    del table
    whole_processes(path, args.rounds)


if __name__ == "__main__":
    main()
