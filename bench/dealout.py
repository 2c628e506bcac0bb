"""korvo-dealout against two host-language versions of the same rules and
against `paste | shuf | split`.

Writes a two-input line-aligned corpus (default 10M lines each, words from a
Zipf-like vocabulary) as plain text and as gzip, then divides each with the
sizes 0.8 0.1 '*' and --ids, in one run:

  korvo    korvo-dealout -I a b -S ... -T train dev test -s 0.8 0.1 '*' --ids -R 1 -q
  host     the same rules written plainly in the host language (zip over the
           inputs, a list of positions, random.shuffle, one set per part,
           a membership test per line and part), seeded alike
  careful  the same rules written with care in the host language: the same
           count and shuffle, then the part of every position in one
           bytearray, each input's lines handed straight to their part's
           write, the line numbers gathered in one pass over the bytearray
  blocks   the same rules written for speed in the host language, as
           careful but with no interpreted step per line: lines counted in
           1 MiB blocks, the bytearray filled through map, each input read
           a megabyte of lines at a time and each part's lines picked by
           itertools.compress from the bytearray translated to 0 and 1,
           the line numbers picked alike
  shell    bash -c "paste a b | shuf | split ..." (gzip inputs through zcat;
           different rules and seed, so its parts are not compared)

The contenders run in turn, round after round, each in its own process;
the time is the best and the median wall-clock time of --rounds rounds, the peak memory the
process's maximum resident size (measured alone, by GNU time around it), and
"bytes/line" is that peak less the peak of an interpreter that only imports
the module, over the lines of one input. Every part file and line-number
file of both host versions is checked to be byte-identical with korvo's; the
run stops with an error if one differs. Prints how many times faster korvo
is than each host version.

Targets: at least 5x faster than the host-language version; peak memory
under 8 bytes a line.

Run by hand:  python bench/dealout.py [--lines 10000000] [--rounds 3] [--dir DIR]
"""
import argparse
import filecmp
import itertools
import os
import random
import shutil
import statistics
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import data_folder, korvo_command, run_measured  # noqa: E402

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

CAREFUL_VERSION = textwrap.dedent('''
    import random, sys
    from korvo.common import files
    inputs, suffixes, seed = sys.argv[1:3], sys.argv[3:5], int(sys.argv[5])
    tags, sizes = ["train", "dev", "test"], ["0.8", "0.1", "*"]
    readers = [files.open(p, "rb") for p in inputs]
    lines = sum(1 for _ in zip(*readers))
    for r in readers:
        r.close()
    # The same draw as the plain version, so that the parts are the same.
    positions = list(range(lines))
    random.seed(seed)
    random.shuffle(positions)
    total, factor, settled = 0, 0, []
    for s in sizes:
        if s == "*":
            factor += 1
            settled.append(s)
            continue
        s = float(s)
        s = int(lines * s) if s < 1 else s
        settled.append(s)
        total += s
    # part[k] is the part of line k; len(tags) for a line in none.
    part = bytearray([len(tags)]) * lines
    start = 0
    for k, s in enumerate(settled):
        size = int((lines - total) / factor) if s == "*" else int(s)
        for p in positions[start:start + size]:
            part[p] = k
        start += size
    del positions
    def skip(line):
        pass
    for path, suffix in zip(inputs, suffixes):
        outs = [files.open(t + "." + suffix, "wb") for t in tags]
        writes = [out.write for out in outs] + [skip]
        with files.open(path, "rb") as f:
            for k, line in zip(part, f):
                writes[k](line)
        for out in outs:
            out.close()
    numbers = [[] for _ in tags]
    appends = [n.append for n in numbers] + [skip]
    for k, p in enumerate(part, 1):
        appends[p](k)
    for t, n in zip(tags, numbers):
        with files.open(t + ".ids", "wt") as out:
            out.write("".join(["%d\\n" % k for k in n]))
''')


BLOCKS_VERSION = textwrap.dedent('''
    import collections, itertools, random, sys
    from korvo.common import files
    inputs, suffixes, seed = sys.argv[1:3], sys.argv[3:5], int(sys.argv[5])
    tags, sizes = ["train", "dev", "test"], ["0.8", "0.1", "*"]
    def count(path):
        n, last = 0, b"\\n"
        with files.open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                n += block.count(b"\\n")
                last = block[-1:]
        return n + (last != b"\\n")
    lines = min(map(count, inputs))
    # The same draw as the plain version, so that the parts are the same.
    positions = list(range(lines))
    random.seed(seed)
    random.shuffle(positions)
    total, factor, settled = 0, 0, []
    for s in sizes:
        if s == "*":
            factor += 1
            settled.append(s)
            continue
        s = float(s)
        s = int(lines * s) if s < 1 else s
        settled.append(s)
        total += s
    # part[k] is the part of line k; len(tags) for a line in none.
    part = bytearray([len(tags)]) * lines
    start = 0
    for k, s in enumerate(settled):
        size = int((lines - total) / factor) if s == "*" else int(s)
        collections.deque(map(part.__setitem__, positions[start:start + size], itertools.repeat(k)), maxlen=0)
        start += size
    del positions
    # Translating part through choose[k] gives 1 where a line is in part k.
    choose = [bytes(int(b == k) for b in range(256)) for k in range(len(tags))]
    for path, suffix in zip(inputs, suffixes):
        outs = [files.open(t + "." + suffix, "wb") for t in tags]
        with files.open(path, "rb") as f:
            done = 0
            while done < lines:
                block = f.readlines(1 << 20)[:lines - done]
                if not block:
                    break
                chosen = part[done:done + len(block)]
                for out, table in zip(outs, choose):
                    out.writelines(itertools.compress(block, chosen.translate(table)))
                done += len(block)
        for out in outs:
            out.close()
    numbers = range(1, lines + 1)
    for t, table in zip(tags, choose):
        with files.open(t + ".ids", "wt") as out:
            out.write("".join(map("%d\\n".__mod__, itertools.compress(numbers, part.translate(table)))))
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


def compare_parts(workdir, name):
    """Fails unless the folder of `name` holds exactly korvo's files, each
    byte-identical with korvo's."""
    ours, theirs = os.path.join(workdir, "korvo"), os.path.join(workdir, name)
    files = sorted(os.listdir(ours))
    if sorted(os.listdir(theirs)) != files:
        sys.exit(f"{name} wrote the files {sorted(os.listdir(theirs))}, korvo {files}")
    for f in files:
        if not filecmp.cmp(os.path.join(ours, f), os.path.join(theirs, f), shallow=False):
            sys.exit(f"{name}: {f} differs from korvo's")
    return files


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    dealout = korvo_command("korvo-dealout")
    with data_folder(args.dir, "korvo-dealout-bench-") as workdir:
        measure(args, workdir, dealout)


def measure(args, workdir, dealout):
    print(f"writing {args.lines} lines x 2 inputs into {workdir} ...", flush=True)
    en, ja = make_corpus(workdir, args.lines)
    print(f"input sizes: {os.path.getsize(en) / 1e6:.0f} MB + {os.path.getsize(ja) / 1e6:.0f} MB plain, "
          f"{os.path.getsize(en + '.gz') / 1e6:.0f} MB + {os.path.getsize(ja + '.gz') / 1e6:.0f} MB gzip")
    _, baseline, _ = run_measured([sys.executable, "-c", "import korvo.commands.dealout"], cwd=workdir)

    for kind, (a, b) in (("plain", (en, ja)), ("gzip", (en + ".gz", ja + ".gz"))):
        contenders = {
            "korvo": [dealout, "-I", a, b, "-S", "en", "ja", "-T", "train", "dev", "test",
                      "-s", "0.8", "0.1", "*", "--ids", "-R", "1", "-q"],
            "host": [sys.executable, "-c", HOST_VERSION, a, b, "en", "ja", "1"],
            "careful": [sys.executable, "-c", CAREFUL_VERSION, a, b, "en", "ja", "1"],
            "blocks": [sys.executable, "-c", BLOCKS_VERSION, a, b, "en", "ja", "1"],
            "shell": ["bash", "-c", (f"paste <(zcat {a}) <(zcat {b})" if kind == "gzip" else f"paste {a} {b}")
                      + f" | shuf | split -d -l {int(args.lines * 0.8)} - part."],
        }
        times = {name: [] for name in contenders}
        peaks = {name: 0 for name in contenders}
        for _ in range(args.rounds):
            for name, command in contenders.items():
                out = os.path.join(workdir, name)
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                seconds, peak, _ = run_measured(command, cwd=out, stdout=subprocess.DEVNULL)
                times[name].append(seconds)
                peaks[name] = max(peaks[name], peak)
            compared = compare_parts(workdir, "host")
            compare_parts(workdir, "careful")
            compare_parts(workdir, "blocks")
        print(f"\n{kind} inputs, {args.rounds} rounds on {len(os.sched_getaffinity(0))} CPUs: best, median")
        best = {name: min(t) for name, t in times.items()}
        median = {name: statistics.median(t) for name, t in times.items()}
        for name in contenders:
            per_line = (peaks[name] - baseline) / args.lines
            print(f"  {name:8s} {best[name]:8.2f} s {median[name]:8.2f} s  peak {peaks[name] / 2**20:8.1f} MiB  "
                  f"({per_line:6.2f} bytes/line over the bare interpreter)  "
                  f"x{best[name] / best['korvo']:.2f} / x{median[name] / median['korvo']:.2f} of korvo's time",
                  flush=True)
        print(f"  host, careful and blocks wrote {', '.join(compared)}: each byte-identical with korvo's "
              "in every round")
        for name in ("host", "careful", "blocks"):
            print(f"  korvo is {best[name] / best['korvo']:.2f}x (best) / {median[name] / median['korvo']:.2f}x "
                  f"(median) faster than the {name} version (target >= 5 against host)")


if __name__ == "__main__":
    main()
