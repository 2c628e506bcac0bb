"""Rule-table records against the same parse and write in plain Python.

Run by hand:  python bench/records.py [--lines 1000000] [--repeat 5]

Writes synthetic Moses phrase-table and Travatar rule-table lines, then, in
one run and on the same lines:
  parse: MosesRecord(line) / TravatarRecord(line) for every line, as a
         filter reads a table (each record dropped before the next)  vs  a
         Python reader that splits on the separators, turns the numbers into
         floats, the features into a dict, the alignments into a set
  parse + read: the same parse, then every record's features, alignments
         and counts read, as a user of the records reads them: the "egfp"
         feature, the number of alignment points and the three counts
         (korvo's counts record's src, trg and cooc; the Python reader's
         list of three)
  parse + every field: the same parse, then every field of every record
         read: both sides, the features, the alignments and the three
         counts
  write: record.to_str() of every record of a list  vs  the Python writer
         joining those back
Each pair runs in turn, --repeat times; prints the best time of each, the
time per line and the ratio Python / korvo.
"""
import argparse
import math
import random
import time

from korvo.smt.trans_models import records

WORDS = ["the", "house", "das", "Haus", "of", "a", "modèle", "über", "phrase", "table", "x", "naïve"]
LABELS = ["NP", "VP", "PP", "NN", "DT", "S"]


def moses_lines(n, rng):
    # A phrase table is sorted by source phrase: runs of targets per source.
    out = []
    src = ""
    for i in range(n):
        if i == 0 or rng.random() < 0.1:
            src = " ".join(rng.choices(WORDS, k=rng.randint(1, 5)))
        trg = " ".join(rng.choices(WORDS, k=rng.randint(1, 5)))
        scores = " ".join(repr(round(rng.random(), rng.randint(1, 8))) for _ in range(4))
        aligns = " ".join(f"{rng.randint(0, 5)}-{rng.randint(0, 5)}" for _ in range(rng.randint(1, 4)))
        counts = f"{rng.randint(1, 500)} {rng.randint(1, 500)} {rng.randint(1, 50)}"
        out.append(f"{src} ||| {trg} ||| {scores} ||| {aligns} ||| {counts}\n")
    return out


def travatar_lines(n, rng):
    out = []
    for _ in range(n):
        label = rng.choice(LABELS)
        words = " ".join(f'"{w}"' for w in rng.choices(WORDS, k=rng.randint(1, 3)))
        src = f"{label} ( x0:{rng.choice(LABELS)} {words} )"
        trg = f"x0:{rng.choice(LABELS)} {words} @ {label}"
        feats = " ".join([f"egfp={-rng.random() * 5:.6f}", f"egfl={-rng.random() * 5:.6f}",
                          f"fgep={-rng.random() * 5:.6f}", f"fgel={-rng.random() * 5:.6f}", "p=1"])
        counts = f"{rng.randint(1, 50)} {rng.randint(1, 500)} {rng.randint(1, 500)}"
        aligns = " ".join(f"{rng.randint(0, 5)}-{rng.randint(0, 5)}" for _ in range(rng.randint(1, 4)))
        out.append(f"{src} ||| {trg} ||| {feats} ||| {counts} ||| {aligns}\n")
    return out


class PyMoses:
    __slots__ = ("src", "trg", "features", "aligns", "counts")

    def __init__(self, line):
        fields = line.strip().split("|||")
        self.src = fields[0].strip()
        self.trg = fields[1].strip()
        s = [float(x) for x in fields[2].split()]
        self.features = {"fgep": s[0], "fgel": s[1], "egfp": s[2], "egfl": s[3]}
        self.aligns = set(fields[3].split())
        self.counts = [float(x) for x in fields[4].split()]

    def to_str(self):
        f = self.features
        return " ||| ".join([self.src, self.trg, f"{f['fgep']} {f['fgel']} {f['egfp']} {f['egfl']}",
                             " ".join(sorted(self.aligns)), " ".join(map(str, self.counts))])


class PyTravatar:
    __slots__ = ("src", "trg", "features", "aligns", "counts")

    def __init__(self, line):
        fields = line.strip().split("|||")
        self.src = fields[0].strip()
        self.trg = fields[1].strip()
        self.features = {k: float(v) for k, v in (t.split("=") for t in fields[2].split())}
        self.counts = [float(x) for x in fields[3].split()]
        self.aligns = set(fields[4].split())

    def to_str(self):
        feats = " ".join(sorted(f"{k}={v}" for k, v in self.features.items()))
        return " ||| ".join([self.src, self.trg, feats, " ".join(map(str, self.counts)), " ".join(sorted(self.aligns))])


def stream(make, lines):
    for line in lines:
        make(line)


def stream_read_ours(make, lines):
    for line in lines:
        r = make(line)
        c = r.counts
        r.features["egfp"], len(r.aligns), c.src, c.trg, c.cooc


def stream_read_python(make, lines):
    for line in lines:
        r = make(line)
        c = r.counts
        r.features["egfp"], len(r.aligns), c[0], c[1], c[2]


def stream_all_ours(make, lines):
    for line in lines:
        r = make(line)
        c = r.counts
        r.src, r.trg, r.features, r.aligns, c.src, c.trg, c.cooc


def stream_all_python(make, lines):
    for line in lines:
        r = make(line)
        c = r.counts
        r.src, r.trg, r.features, r.aligns, c[0], c[1], c[2]


def best_of_each(repeat, ours, theirs):
    """The best time of each function, the two run in turn so that a slow
    spell of the machine falls on both alike."""
    times = ([], [])
    for _ in range(repeat):
        for fn, kept in ((ours, times[0]), (theirs, times[1])):
            start = time.perf_counter()
            fn()
            kept.append(time.perf_counter() - start)
    return min(times[0]), min(times[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    rng = random.Random(7)
    cases = [("Moses", moses_lines(args.lines, rng), records.MosesRecord, PyMoses),
             ("Travatar", travatar_lines(args.lines, rng), records.TravatarRecord, PyTravatar)]
    print(f"{args.lines:,} lines each, best of {args.repeat}")
    print(f"{'case':<20}{'korvo':>10}{'python':>10}{'korvo/line':>12}{'python/line':>13}{'speed-up':>10}")
    for name, lines, ours, theirs in cases:
        t_ours, t_py = best_of_each(args.repeat, lambda: stream(ours, lines), lambda: stream(theirs, lines))
        report(f"{name} parse", t_ours, t_py, len(lines))
        t_ours, t_py = best_of_each(args.repeat, lambda: stream_read_ours(ours, lines),
                                    lambda: stream_read_python(theirs, lines))
        report(f"{name} parse+read", t_ours, t_py, len(lines))
        t_ours, t_py = best_of_each(args.repeat, lambda: stream_all_ours(ours, lines),
                                    lambda: stream_all_python(theirs, lines))
        report(f"{name} parse+all", t_ours, t_py, len(lines))
        recs = [ours(line) for line in lines]
        pyrecs = [theirs(line) for line in lines]
        w_ours, w_py = best_of_each(args.repeat, lambda: [r.to_str() for r in recs],
                                    lambda: [r.to_str() for r in pyrecs])
        report(f"{name} write", w_ours, w_py, len(lines))


def report(case, ours, theirs, n):
    print(f"{case:<20}{ours:>9.3f}s{theirs:>9.3f}s{ours / n * 1e9:>10.0f}ns{theirs / n * 1e9:>11.0f}ns"
          f"{theirs / ours:>9.2f}x")


if __name__ == "__main__":
    main()
