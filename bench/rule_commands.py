"""korvo-filter on a large Travatar rule table against an awk count threshold.

Run by hand:  python bench/rule_commands.py [--lines 10000000] [--repeat 3] [--dir DIR]

Writes a synthetic Travatar rule table (runs of about 20 targets per source
side, five features, counts and alignments) and its gzip form, then runs, in
one run and on the same files:
  korvo-filter TABLE OUT 'c.c > 1' 'c.s >= 2' -n 10   (plain and gzip input)
  awk with the same count threshold (no n-best cut)     (Debian's default awk)
  gzip -dc of the gzip table                            (the decompression alone)
Prints the best time of each, lines per second and the ratios the targets
name: korvo against awk on the plain table, and the gzip run against the
plain run plus gzip -dc.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

WORDS = ["the", "house", "das", "Haus", "of", "a", "modèle", "über", "phrase", "table", "dog", "naïve"]
LABELS = ["NP", "VP", "PP", "NN", "DT", "S"]


def write_table(path, lines, rng):
    targets = []
    for _ in range(200):
        words = " ".join(f'"{w}"' for w in rng.choices(WORDS, k=rng.randint(1, 3)))
        targets.append(f"x0:{rng.choice(LABELS)} {words} @ {rng.choice(LABELS)}")
    written = 0
    with open(path, "w", encoding="utf-8") as out:
        while written < lines:
            label = rng.choice(LABELS)
            words = " ".join(f'"{w}"' for w in rng.choices(WORDS, k=rng.randint(1, 3)))
            src = f"{label} ( x0:{rng.choice(LABELS)} {words} )"
            run = min(rng.randint(10, 30), lines - written)
            block = []
            for _ in range(run):
                feats = (f"egfp={-rng.random() * 5:.6f} egfl={-rng.random() * 5:.6f} "
                         f"fgep={-rng.random() * 5:.6f} fgel={-rng.random() * 5:.6f} p=1")
                counts = f"{rng.randint(1, 5)} {rng.randint(1, 50)} {rng.randint(1, 50)}"
                block.append(f"{src} ||| {rng.choice(targets)} ||| {feats} ||| {counts} ||| 0-0 1-1\n")
            out.write("".join(block))
            written += run


def best(repeat, command, env):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    workdir = tempfile.mkdtemp(dir=args.dir)
    try:
        table = os.path.join(workdir, "rule-table")
        write_table(table, args.lines, random.Random(3))
        subprocess.run(f"gzip -1 -c {table} > {table}.gz", shell=True, check=True)
        out = os.path.join(workdir, "filtered")
        korvo = shutil.which("korvo-filter") or os.path.join(os.path.dirname(sys.executable), "korvo-filter")
        awk = shutil.which("awk")
        awk_program = '{ split($4, c, " "); if (c[1] > 1 && c[2] >= 2) print }'
        cases = {
            "korvo-filter, plain": [korvo, table, out, "c.c > 1", "c.s >= 2", "-n", "10"],
            "korvo-filter, gzip": [korvo, table + ".gz", out, "c.c > 1", "c.s >= 2", "-n", "10"],
            f"{os.path.basename(os.path.realpath(awk))}, plain": ["sh", "-c", f"{awk} -F ' [|][|][|] ' '{awk_program}' {table} > {out}"],
            "gzip -dc": ["sh", "-c", f"gzip -dc {table}.gz > /dev/null"],
        }
        env = dict(os.environ, KORVO_QUIET="1")  # no status line
        times = {name: best(args.repeat, command, env) for name, command in cases.items()}
        print(f"{args.lines:,} lines, best of {args.repeat}")
        for name, t in times.items():
            print(f"{name:<24}{t:>9.3f} s{args.lines / t / 1e6:>9.2f} M lines/s")
        names = list(times)
        plain, gz, awk_t, gunzip = (times[n] for n in names)
        print(f"korvo plain / awk plain: {plain / awk_t:.2f} (target <= 1)")
        print(f"korvo gzip / (korvo plain + gzip -dc): {gz / (plain + gunzip):.2f} (target <= 1)")
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    main()
