"""IBM Model 1 then Model 2 training, side by side with eflomal, fast_align and NLTK.

Run by hand:  python bench/align.py [--pairs 100000] [--iterations 5] [--dir DIR] [--cpu 0-7]
              [--trans-name trans.txt.gz] [--against TREE] [--commands] [--shared-cores]
              [--nltk-pairs 5000] [--no-eflomal] [--no-fast-align] [--no-nltk]

Writes a synthetic corpus of PAIRS sentence pairs by the recipe of
bench/zipf_corpus.py (Zipf(1) vocabularies of 50k words a side, 5 to 60
words a line, seed 1) with the gold links of its construction, then, in one
run, each aligner writing the links of every pair (each target word linked
to at most one source word), and prints beside each time the alignment
error rate of those links against the gold ones:
  AER = 1 - (|A & S| + |A & P|) / (|A| + |S|), summed over the pairs, with
  A the aligner's links, S the sure links (a target word that is the image
  of its source word) and P the sure links plus the possible ones (a target
  word drawn at random in its source word's place); links to NULL are none.
Every peak memory is that of the run alone, measured by GNU time around it.
  korvo:   the train command's engine, emalign.train_emalign with
           ITERATIONS as the iteration limit (load, Model 1, then Model 2 from
           its translation table, then both table files and the decoded
           links), pinned to the cores of --cpu (one by default):
           seconds per EM step (E-step, M-step and the entropy pass) of each
           model, total time and peak RSS; and the same training on the
           aligner's core alone, built from lib/ as a small program, for the
           number of distinct co-occurring word pairs and the bytes held per
           pair; with --against TREE, the same run of the core of another
           source tree too, in turn, with the ratios of step times and peak
           RSS; with --commands, the console scripts as users run them,
           korvo-emalign-train writing both tables (.gz), the scores and the
           links of every pair, then korvo-emalign-score reading those
           tables back and writing the scores and the links: wall time and
           peak RSS of each; with --shared-cores, the train command on cores
           it shares (below)
  eflomal: its default run and its fast mode (-m 1 -1 5 --n-samplers 1:
           IBM Model 1 alone, 5 sampling iterations, one sampler) on the same
           pairs, forward direction (its links of the target words), pinned
           to the same core (a different, sampling method); the ratios
           compare the wall time of korvo's process with eflomal-align's
  fast_align: as systran-align packages it (fast_align's trainer with
           OpenMP threads), its default run and its recommended one
           (favor_diagonal, optimize_tension, variational_bayes: fast_align's
           -d -o -v), ITERATIONS iterations, pinned to the same cores:
           generate_alignment_probabilities, which trains both directions,
           then Aligner.align_batch over every pair, its links written one
           line a pair; against korvo's train_emalign run in both
           directions, one after the other (the forward run above and the
           backward one)
  shared cores (--shared-cores, which runs this alone): korvo-emalign-train
           writing both tables (.gz), the scores and the links of every pair,
           pinned to the cores of --cpu: alone, in each direction, one run
           after the other; the two directions started together; alone
           beside a busy loop (`while :; do :; done`) pinned to the first of
           the cores; and the core driver with as many threads as there are
           cores, on them and held on all of them but the last; and the core
           driver on one thread, alone and two started together, on the
           first of the cores (no waits: what sharing a core costs). Prints
           wall and CPU time (user and system) and the load average before and
           after each case, and the ratios: each of the two together against
           its run alone, their CPU time against that of the two alone, the
           run beside the busy loop against the run alone, the driver held
           on fewer cores against the driver on all of them, and each of the
           two one-thread drivers together against one alone
  NLTK:    IBMModel1 for ITERATIONS steps and IBMModel2 for ITERATIONS steps
           from its translation table and the uniform alignment table, on
           the first NLTK_PAIRS pairs, beside the same run of korvo; prints
           the largest difference between the two translation tables over
           the probabilities above 1e-6, on the slice and on its pairs
           without a repeated target word
"""
import argparse
import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _measure import busy_loop, cores_of, made_folder, run_measured, run_measured_cpu  # noqa: E402
from zipf_corpus import write_corpus  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "lib"


def build_driver(out, root=ROOT, name="align_driver"):
    """The core driver of the source tree `root` (this one by default; the
    engine's sources it lacks are left out, so an older tree builds too)."""
    exe = out / name
    lib = root / "lib"
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    sources = [str(lib / f"{part}.cpp")
               for part in ("align/numeric", "align/tables", "align/cell_finder", "align/huge_pages", "align/pair_blocks",
                            "align/row_plan", "align/row_pass", "align/em", "align/maximize", "align/training",
                            "align/writers", "text/float_repr", "threads/workers", "threads/waiting")
               if (lib / f"{part}.cpp").exists()]
    subprocess.run([cxx, "-std=c++20", "-O3", "-DNDEBUG", f"-I{lib}", str(root / "bench" / "align_driver.cpp"),
                    *sources, "-pthread", "-o", str(exe)], check=True)
    return exe


CPU = ["0"]


def pinned(cmd):
    return (["taskset", "-c", CPU[0]] if shutil.which("taskset") else []) + cmd


def korvo_train(exe, src, trg, iterations, trans_out="-", threshold=1e-6):
    _, peak, run = run_measured(pinned([str(exe), src, trg, str(iterations), trans_out, repr(threshold)]),
                                capture_output=True, text=True)
    return dict(json.loads(run.stdout), peak_rss_kb=peak // 1024)


def load():
    return f"{os.getloadavg()[0]:.1f}"


def train_command(src, trg, iterations, out):
    """korvo-emalign-train as users run it, writing into `out`."""
    out.mkdir(parents=True, exist_ok=True)
    return [str(pathlib.Path(sys.executable).parent / "korvo-emalign-train"), src, trg, str(out / "trans.gz"),
            str(out / "align.gz"), "-s", str(out / "scores"), "-d", str(out / "links"), "-I", str(iterations), "-q"]


def measured(cpu, command):
    """Wall and CPU seconds of `command` pinned to the cores `cpu`."""
    seconds, cpu_seconds, _, _ = run_measured_cpu(["taskset", "-c", cpu, *command], capture_output=True)
    return seconds, cpu_seconds


def shared_report(exe, src, trg, iterations, out):
    """The train command on the cores of --cpu shared with a second
    training or a busy loop, and the core driver with more threads than
    cores, each against the same run with the cores to itself."""
    cores = cores_of(CPU[0])
    forward, backward = train_command(src, trg, iterations, out / "fwd"), train_command(trg, src, iterations,
                                                                                        out / "bwd")

    def case(name, run):
        before = load()
        figures = run()
        print(f"  {name} (load {before} to {load()}): " + "; ".join(
            f"{seconds:.1f}s, CPU {cpu_seconds:.1f}s" for seconds, cpu_seconds in figures))
        return figures

    print(f"train command -I {iterations}, cores {CPU[0]}; wall time, CPU time (user and system):")
    alone = case("alone, one direction then the other",
                 lambda: [measured(CPU[0], forward), measured(CPU[0], backward)])

    def together(cpu, commands):
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            return list(pool.map(lambda command: measured(cpu, command), commands))
    both = case("the two started together", lambda: together(CPU[0], [forward, backward]))

    def beside_busy_loop():
        with busy_loop(cores[0]):
            return [measured(CPU[0], forward)]
    busy = case(f"beside a busy loop on core {cores[0]}", beside_busy_loop)

    threads = str(len(cores))
    driver = [str(exe), src, trg, str(iterations), "-", "1e-6", threads]
    fewer = ",".join(map(str, cores[:-1]))
    print(f"core driver, {threads} threads:")
    free = case(f"on cores {CPU[0]}", lambda: [measured(CPU[0], driver)])
    held = case(f"held on cores {fewer}", lambda: [measured(fewer, driver)])

    # Two processes of one thread each on one core: no waits of their own,
    # so what they lose is what sharing a core costs on this machine.
    first = str(cores[0])
    single = [str(exe), src, trg, str(iterations), "-", "1e-6", "1"]
    print(f"core driver, 1 thread, on core {first}:")
    single_alone = case("alone", lambda: [measured(first, single)])
    single_both = case("two started together", lambda: together(first, [single, single]))

    print("ratios:")
    print(f"  the two together / each alone: {both[0][0] / alone[0][0]:.2f} and {both[1][0] / alone[1][0]:.2f}; "
          f"their CPU time / the two alone: {(both[0][1] + both[1][1]) / (alone[0][1] + alone[1][1]):.2f} "
          "(targets: at most 2.3 and 1.25)")
    print(f"  beside a busy loop / alone: {busy[0][0] / alone[0][0]:.2f} (target: at most 2.0)")
    print(f"  {threads} threads held on {len(cores) - 1} cores / on {len(cores)}: {held[0][0] / free[0][0]:.2f} "
          "(target: at most 1.5)")
    print(f"  1 thread, two together on one core / alone: {single_both[0][0] / single_alone[0][0]:.2f} and "
          f"{single_both[1][0] / single_alone[0][0]:.2f}; their CPU time / twice alone: "
          f"{(single_both[0][1] + single_both[1][1]) / (2 * single_alone[0][1]):.2f} "
          "(no target: what two processes that share a core lose on this machine)")


def read_gold(path):
    """The sure links and the possible links (sure ones included) of every
    pair of a gold.txt."""
    gold = []
    with open(path) as f:
        for line in f:
            sure, possible = line.rstrip("\n").split(" ||| ")
            sure = set(sure.split())
            gold.append((sure, sure | set(possible.split())))
    return gold


def aer(gold, links):
    """The alignment error rate of `links` (a set of "i-j" a pair) against
    `gold` (from read_gold, the same pairs)."""
    if len(links) != len(gold):
        raise ValueError(f"links of {len(links)} pairs against gold links of {len(gold)}")
    found = sure_found = possible_found = sure = 0
    for (s, p), a in zip(gold, links):
        found += len(a)
        sure += len(s)
        sure_found += len(a & s)
        possible_found += len(a & p)
    return 1 - (sure_found + possible_found) / (found + sure)


def korvo_links(path):
    """The links of a decoded-alignment file ("j-i": target position from 1,
    source position from 1, 0 for NULL) as "i-j" from 0."""
    links = []
    with open(path) as f:
        for line in f:
            pairs = (t.split("-") for t in line.split())
            links.append({f"{int(i) - 1}-{int(j) - 1}" for j, i in pairs if i != "0"})
    return links


def pharaoh_links(path):
    with open(path) as f:
        return [set(line.split()) for line in f]


MODULE_RUN = """
import json, logging, sys, time
from korvo.smt.align import emalign
marks = []
class Steps(logging.Handler):
    def emit(self, record):
        text = record.getMessage()
        if text.startswith(("step: ", "entropy: ", "start training", "decoding and storing alignment",
                            "storing translation probabilities", "storing alignment probabilities")):
            marks.append((time.perf_counter(), text))
logging.getLogger("korvo").addHandler(Steps())
src, trg, out, limit, trans_name = sys.argv[1:6]
t0 = time.perf_counter()
emalign.train_emalign({"src_path": src, "trg_path": trg, "save_trans_path": out + "/" + trans_name,
                       "save_align_path": out + "/align.txt", "save_scores": None,
                       "decode_align": out + "/links.txt",
                       "iteration_limit": int(limit), "threshold": 0.001, "nbest": 100})
end = time.perf_counter()
steps = {"1": [], "2": []}
model = "1"
for (t, text), (t2, text2) in zip(marks, marks[1:]):
    if text.startswith("start training IBM Model 2"):
        model = "2"
    if text.startswith("step: ") and text2.startswith("entropy: "):
        steps[model].append(t2 - t)
decoding = [end - t for t, text in marks if text.startswith("decoding and storing alignment")]
trans_write = [t2 - t for (t, text), (t2, _) in zip(marks, marks[1:])
               if text.startswith("storing translation probabilities")]
print(json.dumps({"total_s": end - t0, "decode_s": decoding[0], "trans_write_s": trans_write[0],
                  "model1_steps_s": steps["1"],
                  "model2_steps_s": steps["2"]}))
"""


TRANS_NAME = ["trans.txt"]


def module_train(src, trg, iterations, out):
    """The training's figures, the wall seconds and peak RSS of its process,
    and the path of its links."""
    out.mkdir(parents=True, exist_ok=True)
    seconds, peak, run = run_measured(pinned([sys.executable, "-c", MODULE_RUN, src, trg, str(out), str(iterations),
                                                TRANS_NAME[0]]),
                                      capture_output=True, text=True)
    return dict(json.loads(run.stdout.strip().splitlines()[-1]), wall_s=seconds, peak_rss_kb=peak // 1024,
                links=out / "links.txt")


EFLOMAL_MODES = {"default": [], "fast": ["-m", "1", "-1", "5", "--n-samplers", "1"]}


def eflomal_run(src, trg, out, mode):
    """Wall seconds, peak resident bytes and the links file of one run of
    eflomal-align; None when it is not installed."""
    exe = shutil.which("eflomal-align")
    if not exe:
        return None
    links = out / f"eflomal-{mode}.fwd"
    seconds, peak, _ = run_measured(pinned([exe, "--overwrite", *EFLOMAL_MODES[mode], "-s", src, "-t", trg,
                                            "-f", str(links)]), capture_output=True)
    return seconds, peak, links


FAST_ALIGN_MODES = {"default": {}, "-d -o -v": {"favor_diagonal": True, "optimize_tension": True,
                                                "variational_bayes": True}}

FAST_ALIGN_RUN = """
import json, sys, systran_align
pairs, forward, backward, links, iterations, options = sys.argv[1:7]
systran_align.generate_alignment_probabilities(pairs, forward, backward, iterations=int(iterations),
                                               **json.loads(options))
src, trg = [], []
with open(pairs, encoding="utf-8") as f:
    for line in f:
        s, t = line.rstrip("\\n").split(" ||| ")
        src.append(s.split())
        trg.append(t.split())
with open(links, "w") as f:
    for found in systran_align.Aligner(forward, backward).align_batch(src, trg):
        f.write(" ".join(f"{i}-{j}" for i, j in found["alignments"]) + "\\n")
"""


def fast_align_pairs(src, trg, out):
    """fast_align's input, one line a pair, "source ||| target"."""
    pairs = out / "fast_align-pairs.txt"
    with open(src, encoding="utf-8") as s, open(trg, encoding="utf-8") as t, open(pairs, "w", encoding="utf-8") as f:
        for a, b in zip(s, t):
            f.write(f"{a.rstrip()} ||| {b.rstrip()}\n")
    return pairs


def fast_align_run(pairs, out, mode, iterations):
    """Wall seconds, peak resident bytes and the links file of one run of
    fast_align through systran-align on `pairs` (from fast_align_pairs)."""
    links = out / f"fast_align-{mode.replace(' ', '')}.links"
    seconds, peak, _ = run_measured(pinned([sys.executable, "-c", FAST_ALIGN_RUN, str(pairs),
                                            str(out / "fast_align.fwd"), str(out / "fast_align.bwd"), str(links),
                                            str(iterations), json.dumps(FAST_ALIGN_MODES[mode])]),
                                    capture_output=True)
    return seconds, peak, links


def nltk_compare(exe, src_lines, trg_lines, iterations, out, name, gold=None):
    """Our run and NLTK's on the same pairs: NLTK's seconds, the largest
    difference of the translation tables, the number of our probabilities
    above 1e-6, and with `gold` (the gold links of these pairs) the AER of
    NLTK's links and of train_emalign's on them (else None, None)."""
    from nltk.translate import AlignedSent, IBMModel1, IBMModel2
    s_path, t_path, ours_path = out / f"{name}_src.txt", out / f"{name}_trg.txt", out / f"{name}_ours.txt"
    s_path.write_text("".join(src_lines))
    t_path.write_text("".join(trg_lines))
    korvo_train(exe, str(s_path), str(t_path), iterations, str(ours_path), 1e-6)
    bitext = [AlignedSent(t.rstrip("\n").split(" "), s.rstrip("\n").split(" ")) for s, t in zip(src_lines, trg_lines)]
    t0 = time.perf_counter()
    ibm1 = IBMModel1(bitext, iterations)
    uniform = IBMModel2(bitext, 0).alignment_table
    ibm2 = IBMModel2(bitext, iterations, {"translation_table": ibm1.translation_table,
                                          "alignment_table": uniform})
    seconds = time.perf_counter() - t0
    theirs = ibm2.translation_table
    ours = {}
    with open(ours_path) as f:
        for line in f:
            s, t, p = line.rstrip("\n").split("\t")
            ours[(None if s == "__NULL__" else s, t)] = float(p)
    worst = 0.0
    for (s, t), p in ours.items():
        worst = max(worst, abs(p - theirs[t][s]))
    for t, row in theirs.items():
        for s, p in row.items():
            if p > 1e-6 and (s, t) not in ours:
                worst = max(worst, p)
    if gold is None:
        return seconds, worst, len(ours), None, None
    # NLTK's links are (target position, source position or None for NULL).
    theirs_links = [{f"{i}-{j}" for j, i in sent.alignment if i is not None} for sent in bitext]
    ours_links = korvo_links(module_train(str(s_path), str(t_path), iterations, out / f"{name}_korvo")["links"])
    return seconds, worst, len(ours), aer(gold, theirs_links), aer(gold, ours_links)


def fast_align_report(src, trg, out, gold, iterations, forward):
    """fast_align's two modes against korvo in both directions (`forward`,
    module_train's figures of the forward run)."""
    try:
        import systran_align  # noqa: F401
    except ImportError:
        print("fast_align: not installed (pip install '.[bench]', which brings systran-align)")
        return
    pairs = fast_align_pairs(src, trg, out)
    runs = [(mode, fast_align_run(pairs, out, mode, iterations)) for mode in FAST_ALIGN_MODES]
    backward = module_train(trg, src, iterations, out / "korvo-backward")
    both = forward["wall_s"] + backward["wall_s"]
    print(f"korvo train_emalign backward, cores {CPU[0]}: {backward['wall_s']:.2f}s (process), "
          f"peak RSS {backward['peak_rss_kb'] / 1024:.0f} MB; both directions {both:.2f}s")
    for mode, (seconds, peak, links) in runs:
        print(f"fast_align {mode} run (systran-align, both directions, then the links of every pair): "
              f"{seconds:.2f}s, peak RSS {peak / 2**20:.0f} MB, AER {aer(gold, pharaoh_links(links)):.4f}")
        print(f"  ratio korvo both directions / fast_align {mode}: {both / seconds:.2f}")


def nltk_report(exe, src, trg, gold, n, iterations, out):
    try:
        import nltk.translate  # noqa: F401
    except ImportError:
        print("nltk: not installed (pip install '.[bench]')")
        return
    with open(src) as fs, open(trg) as ft:
        pairs = [p for _, p in zip(range(n), zip(fs, ft))]
    seconds, worst, cells, theirs_aer, ours_aer = nltk_compare(
        exe, [s for s, _ in pairs], [t for _, t in pairs], iterations, out, "nltk", gold[:len(pairs)])
    print(f"nltk IBM1+IBM2 on {len(pairs):,} pairs: {seconds:.1f}s, AER {theirs_aer:.4f} "
          f"(korvo train_emalign on the same pairs: AER {ours_aer:.4f}); largest difference over "
          f"{cells:,} probabilities above 1e-6: {worst:.3g}")
    # NLTK normalises per target word, not per target position: a word that
    # occurs twice in a sentence gets the sum of both positions as its
    # normaliser. On pairs without a repeated target word both must agree.
    distinct = [(s, t) for s, t in pairs if len(set(t.split())) == len(t.split())]
    seconds, worst, cells, _, _ = nltk_compare(exe, [s for s, _ in distinct], [t for _, t in distinct], iterations,
                                               out, "nltk_distinct")
    print(f"  on its {len(distinct):,} pairs without a repeated target word: {seconds:.1f}s; largest difference "
          f"over {cells:,} probabilities above 1e-6: {worst:.3g}")


def core_report(exe, src, trg, iterations, label="korvo core alone"):
    r = korvo_train(exe, src, trg, iterations)
    print(f"corpus: {r['pairs']:,} pairs, {r['cooc_pairs']:,} distinct co-occurring word pairs")
    print(f"{label}: set-up {r['setup_s']:.2f}s, steps (s): "
          + " ".join(f"{x:.2f}" for x in r["model1_steps_s"] + r["model2_steps_s"])
          + f", total {r['total_s']:.2f}s, peak RSS {r['peak_rss_kb'] / 1024:.0f} MB")
    print(f"  per co-occurring pair: {r['table_bytes'] / r['cooc_pairs']:.1f} bytes of tables "
          f"(translation and count)")
    return r


def against_report(exe, other_exe, tree, src, trg, iterations):
    """The core of this tree and that of `tree`, in turn on the same pairs:
    each one's steps and peak RSS, and the ratios of this tree's to
    `tree`'s."""
    ours = core_report(exe, src, trg, iterations)
    theirs = core_report(other_exe, src, trg, iterations, label=f"core of {tree}")
    mine = ours["model1_steps_s"] + ours["model2_steps_s"]
    other = theirs["model1_steps_s"] + theirs["model2_steps_s"]
    print("  step time ratios, this tree / " + str(tree) + ": "
          + " ".join(f"{a / b:.2f}" for a, b in zip(mine, other))
          + f"; peak RSS ratio {ours['peak_rss_kb'] / theirs['peak_rss_kb']:.2f}")


def commands_report(src, trg, iterations, out):
    bindir = pathlib.Path(sys.executable).parent
    t = {name: str(out / f"cmd-{name}") for name in ("trans.gz", "align.gz", "scores", "links", "scores2", "links2")}
    runs = [("korvo-emalign-train", [src, trg, t["trans.gz"], t["align.gz"], "-s", t["scores"], "-d", t["links"],
                                     "-I", str(iterations), "-q"]),
            ("korvo-emalign-score", [src, trg, t["trans.gz"], t["align.gz"], "-s", t["scores2"], "-d", t["links2"],
                                     "-q"])]
    for name, args in runs:
        seconds, peak, _ = run_measured(pinned([str(bindir / name), *args]))
        print(f"{name} (both tables or read back, scores and links of every pair), cores {CPU[0]}: "
              f"{seconds:.1f}s, peak RSS {peak / 2**30:.2f} GiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=100000)
    ap.add_argument("--iterations", type=int, default=5)
    ap.add_argument("--dir", help="where to write the corpus (default: a temporary folder)")
    ap.add_argument("--nltk-pairs", type=int, default=5000)
    ap.add_argument("--no-eflomal", action="store_true")
    ap.add_argument("--no-fast-align", action="store_true")
    ap.add_argument("--no-nltk", action="store_true")
    ap.add_argument("--no-core", action="store_true", help="skip the run of the core alone")
    ap.add_argument("--commands", action="store_true",
                    help="also time the two console scripts as users run them: korvo-emalign-train writing both "
                         "tables, the scores and the links, then korvo-emalign-score reading the tables back and "
                         "writing the scores and the links")
    ap.add_argument("--shared-cores", action="store_true",
                    help="run only the shared-cores cases: the train command alone, two at once and beside a "
                         "busy loop on the cores of --cpu, the core driver held on one core fewer, and the core "
                         "driver on one thread alone and two together on one core")
    ap.add_argument("--against", metavar="TREE", type=pathlib.Path,
                    help="also run the core of another source tree (a checkout of main, say) in turn with this "
                         "one's and print the ratios of their step times and peak RSS")
    ap.add_argument("--cpu", default="0", help="the cores every run is pinned to, as taskset -c takes them "
                                               "(default: 0)")
    ap.add_argument("--trans-name", default="trans.txt",
                    help="the name of train_emalign's translation table (a .gz name is compressed)")
    a = ap.parse_args()
    CPU[0] = a.cpu
    TRANS_NAME[0] = a.trans_name
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(a.dir or tmp)
        made_folder(out)
        src, trg = write_corpus(str(out), a.pairs, gold_file=True)
        gold = read_gold(out / "gold.txt")
        exe = build_driver(out)
        if a.shared_cores:
            shared_report(exe, src, trg, a.iterations, out)
            return
        m = module_train(src, trg, a.iterations, out / "korvo")
        steps = m["model1_steps_s"] + m["model2_steps_s"]
        print(f"korvo train_emalign -I {a.iterations}, cores {a.cpu}: {m['wall_s']:.2f}s (process), "
              f"{m['total_s']:.2f}s in train_emalign of which {m['decode_s']:.2f}s decoding the links, "
              f"{m['trans_write_s']:.2f}s writing the translation table, "
              f"peak RSS {m['peak_rss_kb'] / 1024:.0f} MB, AER {aer(gold, korvo_links(m['links'])):.4f}")
        print("  Model 1 steps (s): " + " ".join(f"{x:.2f}" for x in m["model1_steps_s"]))
        print("  Model 2 steps (s): " + " ".join(f"{x:.2f}" for x in m["model2_steps_s"]))
        print(f"  slowest step {max(steps):.2f}s (target on 100k pairs: under 5 s)")
        if a.against:
            against_report(exe, build_driver(out, a.against.resolve(), "align_driver_against"), a.against, src, trg,
                           a.iterations)
        elif not a.no_core:
            core_report(exe, src, trg, a.iterations)
        if a.commands:
            commands_report(src, trg, a.iterations, out)
        if not a.no_eflomal:
            for mode in EFLOMAL_MODES:
                e = eflomal_run(src, trg, out, mode)
                if e is None:
                    print("eflomal: not installed (pip install '.[bench]')")
                    break
                seconds, peak, links = e
                print(f"eflomal {mode} run ({' '.join(EFLOMAL_MODES[mode]) or 'no options'}): {seconds:.2f}s, "
                      f"peak RSS {peak / 2**20:.0f} MB, AER {aer(gold, pharaoh_links(links)):.4f}")
                print(f"  ratio korvo process / eflomal {mode}: {m['wall_s'] / seconds:.2f}")
        if not a.no_fast_align:
            fast_align_report(src, trg, out, gold, a.iterations, m)
        if not a.no_nltk:
            nltk_report(exe, src, trg, gold, a.nltk_pairs, a.iterations, out)


if __name__ == "__main__":
    main()
