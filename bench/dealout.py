"""korvo-dealout against a host-language version of the same rules and
against `paste | shuf | split`.

Writes a two-input line-aligned corpus (default 10M lines each, words from a
Zipf-like vocabulary) as plain text and as gzip, then divides each with the
sizes 0.8 0.1 '*' and --ids, in one run:

  korvo      korvo-dealout -I a b -S ... -T train dev test -s 0.8 0.1 '*' --ids -R 1 -q
  host       the same rules written in the host language (zip over the
             inputs, a list of positions, random.shuffle, one set per part,
             a membership test per line and part), seeded alike
  shell      bash -c "paste a b | shuf | split ..." (gzip inputs through zcat)

Every run is its own process; the time is wall-clock, the peak memory the
process's maximum resident size, and "bytes/line" is that peak less the
peak of an interpreter that only imports the module, over the lines of one
input. The parts of korvo and host are checked to be byte-identical.

Targets: at least 5x faster than the host-language version; peak memory
under 8 bytes a line.

Run by hand:  python bench/dealout.py [--lines 10000000] [--dir DIR]
"""
import argparse
import filecmp
import itertools
import os
import random
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

HOST_VERSION = textwrap.dedent('''
    import random, sys
    from korvo.common import files
    inputs, suffixes, seed = sys.argv[1:3], sys.argv[3:5], int(sys.argv[5])
    tags, sizes = ["train", "dev", "test"], ["0.8", "0.1", "*"]
    readers = [files.open(p, "rb") for p in inputs]
    positions = [k for k, _ in enumerate(zip(*readers))]
    for r in readers:
        r.close()
    random.seed(seed)
    random.shuffle(positions)
    total, factor, settled = 0, 0, []
    for s in sizes:
        if s == "*":
            factor += 1
            settled.append(s)
            continue
        s = float(s)
        s = int(len(positions) * s) if s < 1 else s
        settled.append(s)
        total += s
    sets, start = [], 0
    for s in settled:
        size = int((len(positions) - total) / factor) if s == "*" else int(s)
        sets.append(set(positions[start:start + size]))
        start += size
    for path, suffix in zip(inputs, suffixes):
        outs = [files.open(t + "." + suffix, "wb") for t in tags]
        with files.open(path, "rb") as f:
            for k, line in enumerate(f):
                for part, out in zip(sets, outs):
                    if k in part:
                        out.write(line)
        for out in outs:
            out.close()
    for t, part in zip(tags, sets):
        with files.open(t + ".ids", "wt") as out:
            for p in sorted(part):
                out.write("%d\\n" % (p + 1))
''')


def make_corpus(workdir, lines):
    rng = random.Random(7)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
                  for _ in range(20000)]
    cumulative = list(itertools.accumulate(1.0 / (r + 1) for r in range(len(vocabulary))))
    paths = []
    for name in ("corpus.en", "corpus.ja"):
        # Lines drawn from a pool of 200,000 sentences.
        pool = [" ".join(rng.choices(vocabulary, cum_weights=cumulative, k=rng.randint(3, 12))) + "\n"
                for _ in range(200000)]
        path = os.path.join(workdir, name)
        with open(path, "w", encoding="utf-8") as out:
            done = 0
            while done < lines:
                n = min(1000000, lines - done)
                out.write("".join(rng.choices(pool, k=n)))
                done += n
        subprocess.run(f"gzip -1 -c {path} > {path}.gz", shell=True, check=True)
        paths.append(path)
    return paths


def run(command, cwd):
    """Wall seconds and peak resident bytes of one child process, measured
    by GNU time (a child spawned from this process would count this
    process's own size as its peak)."""
    report = os.path.join(cwd, ".peak")
    start = time.perf_counter()
    subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, *command], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    seconds = time.perf_counter() - start
    with open(report) as f:
        peak = int(f.read().split()[-1]) * 1024
    os.remove(report)
    return seconds, peak


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    workdir = args.dir or tempfile.mkdtemp(prefix="korvo-dealout-bench-")
    print(f"writing {args.lines} lines x 2 inputs into {workdir} ...", flush=True)
    en, ja = make_corpus(workdir, args.lines)
    print(f"input sizes: {os.path.getsize(en) / 1e6:.0f} MB + {os.path.getsize(ja) / 1e6:.0f} MB plain, "
          f"{os.path.getsize(en + '.gz') / 1e6:.0f} MB + {os.path.getsize(ja + '.gz') / 1e6:.0f} MB gzip")
    _, baseline = run([sys.executable, "-c", "import korvo.commands.dealout"], workdir)

    for kind, (a, b) in (("plain", (en, ja)), ("gzip", (en + ".gz", ja + ".gz"))):
        print(f"\n{kind} inputs")
        results = {}
        for name, command in (
            ("korvo", ["korvo-dealout", "-I", a, b, "-S", "en", "ja", "-T", "train", "dev", "test",
                       "-s", "0.8", "0.1", "*", "--ids", "-R", "1", "-q"]),
            ("host", [sys.executable, "-c", HOST_VERSION, a, b, "en", "ja", "1"]),
            ("shell", ["bash", "-c", (f"paste <(zcat {a}) <(zcat {b})" if kind == "gzip" else f"paste {a} {b}")
                       + f" | shuf | split -d -l {int(args.lines * 0.8)} - part."]),
        ):
            out = os.path.join(workdir, name)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            seconds, peak = run(command, out)
            results[name] = seconds
            per_line = (peak - baseline) / args.lines
            print(f"  {name:6s} {seconds:8.2f} s  peak {peak / 2**20:8.1f} MiB  "
                  f"({per_line:6.2f} bytes/line over the bare interpreter)  "
                  f"x{seconds / results['korvo']:.2f}", flush=True)
        same = all(filecmp.cmp(os.path.join(workdir, "korvo", f), os.path.join(workdir, "host", f), shallow=False)
                   for f in ("train.en", "dev.ja", "test.en", "train.ids", "test.ids"))
        print(f"  korvo and host parts identical: {same}")
    if not args.dir:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
