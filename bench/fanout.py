"""korvo-fanout against one run of the command and GNU parallel, on the same data.

Run by hand (GNU parallel from the distribution: apt-get install parallel):
    python bench/fanout.py [--size-mb 1024] [--pieces 8] [--rounds 5] [--dir DIR]

(1) A file of about `--size-mb` MB and 10 million lines (written here) through
    `sed 's/^/>/'`: korvo-fanout at its defaults (no -c, -n or -i: as many
    pieces and processes as the machine has CPUs, and its default interval),
    korvo-fanout in `--pieces` pieces and processes (-c and -n, as parallel
    gets them) at the default interval and at -i 0.05, the command run
    once, `parallel --pipepart -k` and `parallel --pipe -k` with `--pieces`
    jobs and blocks of 1/`--pieces` of the input; each output is
    checked byte for byte against the single run. The contenders run in turn,
    round after round, and each figure is the median of its rounds; beside
    it, the peak memory of the contender's largest process, measured by GNU
    time around the contender alone.
(2) A 10-line input in 3 pieces at the default interval and at -i 0.1,
    against the target of 0.5 s: a claim holds at once, so the interval
    costs nothing to an invocation alone.
(The target at the defaults: at most 1.3 times parallel's --pipepart -k for
(1), under 0.5 s for (2).)
"""
import argparse
import filecmp
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import korvo_command, required_program, run_measured, scratch_folder  # noqa: E402

COMMAND = "sed 's/^/>/'"


def generate(path, size_mb, lines):
    rng = random.Random(1)
    width = max(1, size_mb * 1_000_000 // lines - 1)
    alphabet = "abcdefghij klmnopqrst uvwxyz"
    pool = ["".join(rng.choice(alphabet) for _ in range(width * 2)) for _ in range(1000)]
    with open(path, "w") as out:
        for start in range(0, lines, 100_000):
            out.write("".join(pool[rng.randrange(1000)][: rng.randint(width // 2, width * 3 // 2)] + "\n"
                              for _ in range(min(100_000, lines - start))))


def timed(argv, cwd, **kw):
    return run_measured(argv, cwd=cwd, **kw)[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size-mb", type=int, default=1024)
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--pieces", type=int, default=8)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    fanout = korvo_command("korvo-fanout")
    required_program("parallel", "apt-get install parallel")
    with scratch_folder(args.dir) as work:
        data = os.path.join(work, "in.txt")
        generate(data, args.size_mb, args.lines)
        print(f"input: {os.path.getsize(data) / 1e6:.0f} MB, {args.lines} lines, {args.pieces} pieces; "
              f"korvo-fanout's defaults: {os.cpu_count()} pieces and processes")
        single = os.path.join(work, "single.txt")
        block = f"{os.path.getsize(data) // args.pieces + 1}"
        out = os.path.join(work, "out.txt")
        runs = [
            ("command run once", ["sh", "-c", f"{COMMAND} < '{data}'"]),
            ("korvo-fanout (defaults)", lambda round_: [
                fanout, "-I", data, "-O", out, "-t", os.path.join(work, f"tmp-fanout-{round_}"), COMMAND]),
            (f"korvo-fanout -c {args.pieces} -n {args.pieces}", lambda round_: [
                fanout, "-I", data, "-O", out, "-c", str(args.pieces), "-n", str(args.pieces),
                "-t", os.path.join(work, f"tmp-fanout-{round_}"), COMMAND]),
            (f"korvo-fanout -c {args.pieces} -n {args.pieces} -i 0.05", lambda round_: [
                fanout, "-I", data, "-O", out, "-c", str(args.pieces), "-n", str(args.pieces), "-i", "0.05",
                "-t", os.path.join(work, f"tmp-fanout-{round_}"), COMMAND]),
            ("parallel --pipepart -k", ["parallel", "--pipepart", "-a", data, "--block", block, "-j",
                                        str(args.pieces), "-k", COMMAND]),
            ("parallel --pipe -k", ["sh", "-c", f"parallel --pipe --block {block} -j {args.pieces} -k "
                                                f"\"{COMMAND}\" < '{data}'"]),
        ]
        times = {name: [] for name, _ in runs}
        peaks = {name: 0 for name, _ in runs}
        same = {name: True for name, _ in runs}
        # Rounds in turn, so a slow spell of the machine falls on every
        # contender alike; each figure is the median of its rounds.
        for round_ in range(args.rounds):
            for name, argv in runs:
                if callable(argv):
                    argv = argv(round_)
                target = single if name == "command run once" else out
                with open(target, "w") as dst:
                    # Each starts with nothing left to write back from the
                    # one before.
                    os.sync()
                    seconds, peak, _ = run_measured(argv, cwd=work, stdout=dst, stderr=subprocess.DEVNULL)
                    times[name].append(seconds)
                    peaks[name] = max(peaks[name], peak)
                if target != single:
                    same[name] = same[name] and filecmp.cmp(out, single, shallow=False)
                    os.unlink(out)
                shutil.rmtree(os.path.join(work, f"tmp-fanout-{round_}"), ignore_errors=True)
        median = {name: statistics.median(t) for name, t in times.items()}
        fastest_parallel = min(t for name, t in median.items() if name.startswith("parallel"))
        pipepart = median["parallel --pipepart -k"]
        print(f"median of {args.rounds} rounds")
        for name, _ in runs:
            t = median[name]
            print(f"{name:34s} {t:8.2f} s  x{t / fastest_parallel:5.2f} of parallel's fastest  "
                  f"peak {peaks[name] / 2**20:6.1f} MiB  "
                  f"output {'identical' if same[name] else 'DIFFERS'}  "
                  f"(rounds: {', '.join(f'{x:.2f}' for x in times[name])})")
        t = median["korvo-fanout (defaults)"]
        print(f"korvo-fanout (defaults) / parallel --pipepart -k: x{t / pipepart:.2f} (target x1.30)")

        small = os.path.join(work, "small.txt")
        with open(small, "w") as f:
            f.write("".join(f"{i}\n" for i in range(10)))
        for interval in (None, 0.1):
            tmp = os.path.join(work, f"tmp-small-{interval}")
            option = ["-i", str(interval)] if interval is not None else []
            t = timed([fanout, "-I", small, "-O", os.path.join(work, "small.out"), "-c", "3", *option,
                       "-t", tmp, "cat"], work, stderr=subprocess.DEVNULL)
            label = "default -i" if interval is None else f"-i {interval}"
            print(f"10 lines, 3 pieces, {label}: {t:.2f} s (target 0.50 s)")


if __name__ == "__main__":
    main()
