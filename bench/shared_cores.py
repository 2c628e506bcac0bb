"""korvo's commands that run threads, on cores they share: each alone, two
runs of it started together on the same cores, and one beside a busy loop
(`while :; do :; done`) pinned to the first of them.

Run by hand:  python bench/shared_cores.py [--cpu 0-3] [--rounds 3] [--dir DIR] [--only NAME ...]

The inputs are written here, seeded, by the recipes of the other scripts:
  filter     korvo-filter 'c.c > 1' 'c.s >= 2' (no -n: its workers filter
             chunks on every CPU but one) on a rule table of 2,000,000 lines
             (rule_commands.py); filter-gz the same table as gzip
  scrub      korvo-scrub --normalize --escape on 1,000,000 English-Japanese
             pairs (scrub.py)
  dealout    korvo-dealout of two inputs of 2,000,000 lines into 0.8 0.1 *
             with --ids (dealout.py)
  fanout     korvo-fanout in as many pieces and processes as there are cores,
             each through `sed 's/^/>/'`, on 10,000,000 lines of 200 MB
             (fanout.py): the pieces' outputs joined in order
  tables     korvo-emalign-train -I 0 on 100,000 pairs (zipf_corpus.py),
             both tables as .gz: after the load, the table writers and the
             gzip writer on every CPU
Every run is pinned to the cores of --cpu with taskset. Within a round each
command runs alone, then twice started together (each into its own folder),
then beside the busy loop; --rounds rounds in turn. Prints each run's wall
and CPU time (user and system, children included) with the load average,
then per command the medians over the rounds of: each of the two together
over the run alone, their CPU time over twice the run alone's, and the run
beside the busy loop over the run alone.
Targets: together at most x2.3, beside the busy loop at most x2.0.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import busy_loop, cores_of, data_folder, korvo_command, run_measured_cpu  # noqa: E402
import dealout  # noqa: E402
import fanout  # noqa: E402
import rule_commands  # noqa: E402
import scrub  # noqa: E402
from zipf_corpus import write_corpus  # noqa: E402

COMMANDS = ("filter", "filter-gz", "scrub", "dealout", "fanout", "tables")


def inputs(work, only):
    """Writes the inputs of the commands in `only`; for each, a function of
    the folder a run writes in giving the command line."""
    made = {}

    def command(name, program, arguments):
        path = korvo_command(program)
        made[name] = lambda out: [path, *arguments(out)]

    if {"filter", "filter-gz"} & only:
        table = os.path.join(work, "rule-table")
        rule_commands.write_table(table, 2_000_000, random.Random(3))
        subprocess.run(["sh", "-c", 'gzip -1 -c "$1" > "$1.gz"', "sh", table], check=True)
        for name, source in (("filter", table), ("filter-gz", table + ".gz")):
            command(name, "korvo-filter",
                    lambda out, source=source: [source, os.path.join(out, "table"), *rule_commands.CONDITIONS])
    if "scrub" in only:
        folder = os.path.join(work, "scrub")
        os.makedirs(folder, exist_ok=True)
        pair = scrub.generate(folder, 1_000_000)["enja"]
        command("scrub", "korvo-scrub", lambda out: [*pair, "k", "-D", out, "--normalize", "--escape"])
    if "dealout" in only:
        folder = os.path.join(work, "dealout")
        os.makedirs(folder, exist_ok=True)
        sides = dealout.make_corpus(folder, 2_000_000)
        command("dealout", "korvo-dealout",
                lambda out: ["-I", *sides, "-S", "en", "ja", "-T", "train", "dev", "test", "-s", "0.8", "0.1", "*",
                             "--ids", "-R", "1", "-q"])
    if "fanout" in only:
        data = os.path.join(work, "fanout.txt")
        fanout.generate(data, 200, 10_000_000)
        pieces = str(len(os.sched_getaffinity(0)))
        command("fanout", "korvo-fanout",
                lambda out: ["-I", data, "-O", os.path.join(out, "out.txt"), "-c", pieces, "-n", pieces, "-t",
                             os.path.join(out, "tmp"), fanout.COMMAND])
    if "tables" in only:
        src, trg = write_corpus(os.path.join(work, "zipf"), 100_000)
        command("tables", "korvo-emalign-train",
                lambda out: [src, trg, os.path.join(out, "trans.gz"), os.path.join(out, "align.gz"), "-I", "0", "-q"])
    return made


def measured(cpu, command, out):
    """Wall and CPU seconds of `command` (a function of the folder it writes
    in) pinned to the cores `cpu`, run in the folder `out`, made empty
    first."""
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    seconds, cpu_seconds, _, _ = run_measured_cpu(["taskset", "-c", cpu, *command(out)], cwd=out,
                                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                                  env=dict(os.environ, KORVO_QUIET="1"))
    return seconds, cpu_seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpu", default="0-3", help="the cores every run is pinned to (taskset -c)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="the folder of the inputs, kept (default: a temporary one, removed)")
    parser.add_argument("--only", nargs="+", choices=COMMANDS, default=list(COMMANDS))
    args = parser.parse_args()
    first = str(cores_of(args.cpu)[0])
    with data_folder(args.dir) as work:
        # Written by the cores of the runs, as the runs read them.
        os.sched_setaffinity(0, cores_of(args.cpu))
        made = inputs(work, set(args.only))
        runs = os.path.join(work, "runs")
        ratios = {name: {"together": [], "cpu": [], "busy": []} for name in args.only}
        for round_ in range(args.rounds):
            print(f"round {round_ + 1}, cores {args.cpu}: wall time, CPU time (user and system)", flush=True)
            for name in args.only:
                command = made[name]
                before = os.getloadavg()[0]
                alone = measured(args.cpu, command, os.path.join(runs, "a"))
                with concurrent.futures.ThreadPoolExecutor(2) as pool:
                    both = list(pool.map(lambda out: measured(args.cpu, command, out),
                                         [os.path.join(runs, "b"), os.path.join(runs, "c")]))
                with busy_loop(first):
                    busy = measured(args.cpu, command, os.path.join(runs, "a"))
                ratios[name]["together"].extend(seconds / alone[0] for seconds, _ in both)
                ratios[name]["cpu"].append((both[0][1] + both[1][1]) / (2 * alone[1]))
                ratios[name]["busy"].append(busy[0] / alone[0])
                print(f"  {name:9s} (load {before:.1f} to {os.getloadavg()[0]:.1f}): alone {alone[0]:.2f}s, "
                      f"CPU {alone[1]:.2f}s; together {both[0][0]:.2f}s and {both[1][0]:.2f}s, CPU {both[0][1]:.2f}s "
                      f"and {both[1][1]:.2f}s; beside the busy loop on core {first} {busy[0]:.2f}s, "
                      f"CPU {busy[1]:.2f}s", flush=True)
        shutil.rmtree(runs, ignore_errors=True)
        print(f"medians of {args.rounds} rounds (targets: together at most 2.3, beside the busy loop at most 2.0):")
        for name in args.only:
            r = ratios[name]
            print(f"  {name:9s} together / alone {statistics.median(r['together']):.2f} "
                  f"(each {', '.join(f'{x:.2f}' for x in r['together'])}); their CPU / twice alone "
                  f"{statistics.median(r['cpu']):.2f}; beside the busy loop / alone {statistics.median(r['busy']):.2f} "
                  f"(each {', '.join(f'{x:.2f}' for x in r['busy'])})")


if __name__ == "__main__":
    main()
