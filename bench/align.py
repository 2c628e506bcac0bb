"""IBM Model 1 then Model 2 training, side by side with eflomal and NLTK.

Run by hand:  python bench/align.py [--pairs 100000] [--iterations 5] [--dir DIR]
              [--nltk-pairs 5000] [--no-eflomal] [--no-nltk]

Writes a synthetic corpus of PAIRS sentence pairs by the recipe of
bench/zipf_corpus.py (Zipf(1) vocabularies of 50k words a side, 5 to 60
words a line, seed 1), then, in one run:
  korvo:   the train command's training (Model 1, then Model 2 from its
           translation table, up to ITERATIONS EM steps each) on the
           aligner's core, built from lib/ as a small program and pinned to
           one core: seconds per EM step (E-step, M-step and the entropy
           pass) of each model, total time, peak RSS, and the number of
           distinct co-occurring word pairs with the bytes held per pair
  eflomal: its default run on the same pairs, forward direction, pinned to
           the same core (a different, sampling method)
  NLTK:    IBMModel1 for ITERATIONS steps and IBMModel2 for ITERATIONS steps
           from its translation table and the uniform alignment table, on
           the first NLTK_PAIRS pairs, beside the same run of korvo; prints
           the largest difference between the two translation tables over
           the probabilities above 1e-6, on the slice and on its pairs
           without a repeated target word
"""
import argparse
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from zipf_corpus import write_corpus  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "lib"


def build_driver(out):
    exe = out / "align_driver"
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    sources = [str(LIB / "align" / f"{name}.cpp") for name in ("numeric", "tables", "em", "writers")]
    subprocess.run([cxx, "-std=c++20", "-O3", "-DNDEBUG", f"-I{LIB}", str(ROOT / "bench" / "align_driver.cpp"),
                    *sources, "-o", str(exe)], check=True)
    return exe


def pinned(cmd):
    return (["taskset", "-c", "0"] if shutil.which("taskset") else []) + cmd


def korvo_train(exe, src, trg, iterations, trans_out="-", threshold=1e-6):
    run = subprocess.run(pinned([str(exe), src, trg, str(iterations), trans_out, repr(threshold)]),
                         check=True, capture_output=True, text=True)
    return json.loads(run.stdout)


def eflomal_run(src, trg, out):
    exe = shutil.which("eflomal-align")
    if not exe:
        return None
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    t0 = time.perf_counter()
    subprocess.run(pinned([exe, "--overwrite", "-s", src, "-t", trg, "-f", str(out / "eflomal.fwd")]),
                   check=True, capture_output=True)
    seconds = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
    return seconds, peak if peak > before else None


def nltk_compare(exe, src_lines, trg_lines, iterations, out, name):
    """Our run and NLTK's on the same pairs: NLTK's seconds, the largest
    difference of the translation tables, the number of our probabilities
    above 1e-6."""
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
    return seconds, worst, len(ours)


def nltk_report(exe, src, trg, n, iterations, out):
    try:
        import nltk.translate  # noqa: F401
    except ImportError:
        print("nltk: not installed (pip install '.[bench]')")
        return
    with open(src) as fs, open(trg) as ft:
        pairs = [p for _, p in zip(range(n), zip(fs, ft))]
    seconds, worst, cells = nltk_compare(exe, [s for s, _ in pairs], [t for _, t in pairs], iterations, out, "nltk")
    print(f"nltk IBM1+IBM2 on {len(pairs):,} pairs: {seconds:.1f}s; largest difference over "
          f"{cells:,} probabilities above 1e-6: {worst:.3g}")
    # NLTK normalises per target word, not per target position: a word that
    # occurs twice in a sentence gets the sum of both positions as its
    # normaliser. On pairs without a repeated target word both must agree.
    distinct = [(s, t) for s, t in pairs if len(set(t.split())) == len(t.split())]
    seconds, worst, cells = nltk_compare(exe, [s for s, _ in distinct], [t for _, t in distinct], iterations, out,
                                         "nltk_distinct")
    print(f"  on its {len(distinct):,} pairs without a repeated target word: {seconds:.1f}s; largest difference "
          f"over {cells:,} probabilities above 1e-6: {worst:.3g}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=100000)
    ap.add_argument("--iterations", type=int, default=5)
    ap.add_argument("--dir", help="where to write the corpus (default: a temporary folder)")
    ap.add_argument("--nltk-pairs", type=int, default=5000)
    ap.add_argument("--no-eflomal", action="store_true")
    ap.add_argument("--no-nltk", action="store_true")
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(a.dir or tmp)
        out.mkdir(parents=True, exist_ok=True)
        src, trg = write_corpus(str(out), a.pairs)
        exe = build_driver(out)
        r = korvo_train(exe, src, trg, a.iterations)
        steps = r["model1_steps_s"] + r["model2_steps_s"]
        print(f"corpus: {r['pairs']:,} pairs, {r['cooc_pairs']:,} distinct co-occurring word pairs")
        print(f"korvo: load {r['load_s']:.2f}s, set-up {r['setup_s']:.2f}s")
        print("  Model 1 steps (s): " + " ".join(f"{s:.2f}" for s in r["model1_steps_s"]))
        print("  Model 2 steps (s): " + " ".join(f"{s:.2f}" for s in r["model2_steps_s"]))
        print(f"  slowest step {max(steps):.2f}s (target < 5 s on 100k pairs); total {r['total_s']:.2f}s")
        print(f"  peak RSS {r['peak_rss_kb'] / 1024:.0f} MB; per co-occurring pair "
              f"{r['table_bytes'] / r['cooc_pairs']:.1f} bytes of tables + "
              f"{r['index_bytes'] / r['cooc_pairs']:.1f} bytes of cell index")
        if not a.no_eflomal:
            e = eflomal_run(src, trg, out)
            if e is None:
                print("eflomal: not installed (pip install '.[bench]')")
            else:
                seconds, peak = e
                print(f"eflomal default run: {seconds:.2f}s" + (f", peak RSS {peak / 1024:.0f} MB" if peak else ""))
                print(f"  ratio korvo total / eflomal: {r['total_s'] / seconds:.2f}")
        if not a.no_nltk:
            nltk_report(exe, src, trg, a.nltk_pairs, a.iterations, out)


if __name__ == "__main__":
    main()
