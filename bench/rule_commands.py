"""korvo-filter against mawk doing the same filtering of a Travatar rule table.

Run by hand:  python bench/rule_commands.py [--lines 10000000] [--rounds 5] [--dir DIR]

Writes a synthetic Travatar rule table (runs of 10 to 30 targets per source
side, five features, counts and alignments) and its gzip form (gzip -1). The
table is written as korvo writes a table (features sorted, logarithms with
at most 6 decimals, counts as "2.0", alignments sorted), so that a filter
that copies the lines it keeps and korvo-filter, which writes each kept
record back from its fields, must give the same bytes. Then, on the same
files, with the same conditions (joint count > 1 and source count >= 2):

  threshold   korvo-filter TABLE OUT 'c.c > 1' 'c.s >= 2'
              mawk -F ' [|][|][|] ' '<the count test>' TABLE > OUT
  n-best 10   korvo-filter TABLE OUT 'c.c > 1' 'c.s >= 2' -n 10
              mawk holding the kept lines of each run of equal source
              sides, writing the 10 with the highest egfp (ties: the later
              line first), as korvo-filter orders them
  each for the plain table and for the gzip table (korvo-filter reads the
  .gz itself; mawk reads `gzip -dc TABLE.gz |`), and
  gzip -dc TABLE.gz > /dev/null (the decompression alone).

The contenders run in turn, round after round; each time is the best and
the median of --rounds rounds, beside the median CPU time (user plus system,
children included: without -n, korvo-filter filters on every CPU the process
may use but one, so it spends more CPU than it takes wall time). Every output is checked to be byte-identical with the
other side's; the run stops with an error if one differs. Each contender's
peak memory is measured alone, by GNU time around it.
Prints the best and median time of each, its CPU time, lines read per second, lines written, peak
memory and the ratios korvo / mawk, and korvo's gzip run against its plain
run plus gzip -dc.
"""
import argparse
import filecmp
import os
import random
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import korvo_command, required_program, run_measured, run_measured_cpu, scratch_folder  # noqa: E402

WORDS = ["the", "house", "das", "Haus", "of", "a", "modèle", "über", "phrase", "table", "dog", "naïve"]
LABELS = ["NP", "VP", "PP", "NN", "DT", "S"]
CONDITIONS = ["c.c > 1", "c.s >= 2"]
NBEST = 10
FIELDS = " [|][|][|] "
# The counts field is "joint source target".
AWK_THRESHOLD = '{ split($4, c, " "); if (c[1] > 1 && c[2] >= 2) print }'
# Within a run the kept lines are sorted by falling egfp by insertion; a
# later line goes before an earlier one with the same value.
AWK_NBEST = """
function flush(   i, j, l, k) {
    for (i = 2; i <= n; i++) {
        l = kept[i]; k = key[i]
        for (j = i - 1; j > 0 && key[j] <= k; j--) { kept[j + 1] = kept[j]; key[j + 1] = key[j] }
        kept[j + 1] = l; key[j + 1] = k
    }
    for (i = 1; i <= n && i <= %d; i++) print kept[i]
    n = 0
}
$1 != src { flush(); src = $1 }
{
    split($4, c, " ")
    if (c[1] > 1 && c[2] >= 2) {
        match($3, /egfp=[^ ]*/)
        kept[++n] = $0; key[n] = substr($3, RSTART + 5, RLENGTH - 5) + 0
    }
}
END { flush() }
""" % NBEST


def feature(rng):
    # A value with at most 6 decimals in the shortest form reads back to
    # itself through the logarithm of its exponential; -0.0 reads back as
    # 0.0, so it is written so.
    return repr(round(-rng.random() * 5, 6) or 0.0)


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
                feats = f"egfl={feature(rng)} egfp={feature(rng)} fgel={feature(rng)} fgep={feature(rng)} p=1"
                counts = f"{rng.randint(1, 5)}.0 {rng.randint(1, 50)}.0 {rng.randint(1, 50)}.0"
                block.append(f"{src} ||| {rng.choice(targets)} ||| {feats} ||| {counts} ||| 0-0 1-1\n")
            out.write("".join(block))
            written += run


def count_lines(path):
    with open(path, "rb") as f:
        return sum(block.count(b"\n") for block in iter(lambda: f.read(1 << 20), b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    mawk = required_program("mawk", "apt-get install -y mawk")
    korvo = korvo_command("korvo-filter")
    with scratch_folder(args.dir) as workdir:
        table = os.path.join(workdir, "rule-table")
        write_table(table, args.lines, random.Random(3))
        subprocess.run(["sh", "-c", 'gzip -1 -c "$1" > "$1.gz"', "sh", table], check=True)
        env = dict(os.environ, KORVO_QUIET="1")  # no status line

        def korvo_run(source, nbest):
            return lambda out: ([korvo, source, out, *CONDITIONS] + (["-n", str(NBEST)] if nbest else []), None)

        def mawk_run(gzipped, program):
            if gzipped:
                return lambda out: (["sh", "-c", 'gzip -dc "$1" | "$2" -F "$3" "$4"', "sh",
                                     table + ".gz", mawk, FIELDS, program], out)
            return lambda out: ([mawk, "-F", FIELDS, program, table], out)

        # (work, input, contender) -> the command writing to a path, and the
        # path its standard output goes to (None: the command writes it).
        cases = {}
        for work, nbest, program in (("threshold", False, AWK_THRESHOLD), (f"n-best {NBEST}", True, AWK_NBEST)):
            for kind, source in (("plain", table), ("gzip", table + ".gz")):
                cases[(work, kind, "korvo-filter")] = korvo_run(source, nbest)
                cases[(work, kind, "mawk")] = mawk_run(kind == "gzip", program)
        times = {case: [] for case in cases}
        cpus = {case: [] for case in cases}
        peaks = {case: 0 for case in cases}
        written = {}
        gunzip = []
        for _ in range(args.rounds):
            for case, command in cases.items():
                out = os.path.join(workdir, "-".join(case).replace(" ", "_"))
                argv, stdout_path = command(out)
                if stdout_path:
                    with open(stdout_path, "wb") as stdout:
                        seconds, cpu, peak, _ = run_measured_cpu(argv, stdout=stdout, env=env)
                else:
                    seconds, cpu, peak, _ = run_measured_cpu(argv, stdout=subprocess.DEVNULL, env=env)
                times[case].append(seconds)
                cpus[case].append(cpu)
                peaks[case] = max(peaks[case], peak)
            for work, kind, _ in cases:
                ours = os.path.join(workdir, "-".join((work, kind, "korvo-filter")).replace(" ", "_"))
                theirs = os.path.join(workdir, "-".join((work, kind, "mawk")).replace(" ", "_"))
                if not filecmp.cmp(ours, theirs, shallow=False):
                    sys.exit(f"{work}, {kind}: korvo-filter and mawk wrote different outputs ({ours}, {theirs})")
                written[(work, kind)] = count_lines(ours)
            gunzip.append(run_measured(["sh", "-c", 'gzip -dc "$1" > /dev/null', "sh", table + ".gz"])[0])
        best = {case: min(t) for case, t in times.items()}
        median = {case: statistics.median(t) for case, t in times.items()}
        cpu = {case: statistics.median(c) for case, c in cpus.items()}
        print(f"{args.lines:,} lines read, {args.rounds} rounds on {len(os.sched_getaffinity(0))} CPUs; "
              "outputs of korvo-filter and mawk byte-identical in every round")
        print(f"{'work':<12}{'input':<7}{'contender':<14}{'best':>9}{'median':>9}{'CPU':>9}{'M lines/s':>11}"
              f"{'written':>12}{'peak':>12}")
        for (work, kind, who), t in best.items():
            case = (work, kind, who)
            print(f"{work:<12}{kind:<7}{who:<14}{t:>8.3f}s{median[case]:>8.3f}s{cpu[case]:>8.3f}s"
                  f"{args.lines / t / 1e6:>11.2f}{written[(work, kind)]:>12,}{peaks[case] / 2**20:>8.1f} MiB")
        print(f"{'':<19}{'gzip -dc':<14}{min(gunzip):>8.3f}s")
        print("(CPU: the median of user plus system seconds, children included)")
        for work, kind in written:
            ours, theirs = (work, kind, "korvo-filter"), (work, kind, "mawk")
            ratio = best[ours] / best[theirs]
            print(f"korvo-filter / mawk, {work}, {kind}: {ratio:.2f} best, "
                  f"{median[ours] / median[theirs]:.2f} median (target <= 1); "
                  f"CPU {cpu[ours] / cpu[theirs]:.2f}")
        for work in dict.fromkeys(w for w, _ in written):
            plain, gz = best[(work, "plain", "korvo-filter")], best[(work, "gzip", "korvo-filter")]
            print(f"korvo-filter gzip / (plain + gzip -dc), {work}: {gz / (plain + min(gunzip)):.2f} (target <= 1)")


if __name__ == "__main__":
    main()
