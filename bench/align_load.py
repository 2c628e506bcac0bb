"""Loading a parallel corpus for alignment against reading it with the usual tools.

Run by hand:  python bench/align_load.py [--pairs 1000000] [--repeat 3] [--dir DIR]

Writes a synthetic corpus of PAIRS sentence pairs by the recipe of
bench/zipf_corpus.py (Zipf vocabularies of 50k words a side, 5 to 60 words a
line, seed 1) and its gzip form, then, in one run on the same data:
  korvo: the alignment corpus loader (the core behind Vocab.load_sent_pairs:
         both files read, split into words, every word given its id, the
         corpus kept as flat id arrays), built from lib/ as a small program
  peer:  `wc -l` of both files plus the host's `line.split()` of every line of
         both (text mode, UTF-8 with backslash escapes; gzip.open for .gz)
Prints the best time of each, the ratio korvo / peer (target: at most 2) and
the loader's peak memory beyond its vocabulary per corpus word (target: under
8 bytes).
"""
import argparse
import gzip
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from _measure import data_folder  # noqa: E402
from zipf_corpus import write_corpus  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "lib"
SOURCES = ["align/corpus_loader.cpp", "text/interner.cpp", "text/utf8_escape.cpp", "io/line_source.cpp",
           "io/line_buffer.cpp", "io/file_probe.cpp", "io/gzip_probe.cpp", "io/gzip_stream.cpp",
           "io/inflater.cpp", "io/descriptor.cpp", "io/newlines.cpp", "io/opened_size.cpp", "threads/workers.cpp"]


def build_driver(out):
    exe = out / "align_load_driver"
    cxx = os.environ.get("CXX") or shutil.which("c++") or "g++"
    subprocess.run([cxx, "-std=c++20", "-O2", "-DNDEBUG", f"-I{LIB}", str(ROOT / "bench" / "align_load_driver.cpp"),
                    *(str(LIB / s) for s in SOURCES), "-lz", "-pthread", "-o", str(exe)], check=True)
    return exe


def korvo_load(exe, src, trg):
    run = subprocess.run([str(exe), src, trg], check=True, capture_output=True, text=True)
    return json.loads(run.stdout)


def peer_load(src, trg, opener, count_cmd):
    start = time.perf_counter()
    for path in (src, trg):
        subprocess.run(["sh", "-c", count_cmd.format(path)], check=True, capture_output=True)
    words = 0
    for path in (src, trg):
        with opener(path) as f:
            for line in f:
                words += len(line.split())
    return time.perf_counter() - start, words


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--pairs", type=int, default=1000000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dir", help="where the corpus goes (kept and reused when given)")
    a = ap.parse_args()
    with data_folder(a.dir, "align_load_") as work:
        measure(a, pathlib.Path(work))


def measure(a, work):
    stamp = work / f"corpus-{a.pairs}"
    src, trg = str(work / "src.txt"), str(work / "trg.txt")
    if not stamp.exists():
        print(f"writing {a.pairs:,d} pairs into {work} ...", flush=True)
        write_corpus(str(work), a.pairs)
        for path in (src, trg):
            subprocess.run(["sh", "-c", f"gzip -c1 {path} > {path}.gz"], check=True)
        stamp.touch()
    exe = build_driver(work)

    def text(path):
        return open(path, encoding="utf-8", errors="backslashreplace")

    def gzip_text(path):
        return gzip.open(path, "rt", encoding="utf-8", errors="backslashreplace")

    cases = [
        ("plain", src, trg, text, "wc -l < {}"),
        ("gzip", src + ".gz", trg + ".gz", gzip_text, "gzip -dc {} | wc -l"),
    ]
    size = (os.path.getsize(src) + os.path.getsize(trg)) / 2**20
    print(f"corpus: {a.pairs:,d} pairs, {size:,.0f} MiB of text; best of {a.repeat}")
    for name, s, t, opener, count in cases:
        korvo = min((korvo_load(exe, s, t) for _ in range(a.repeat)), key=lambda r: r["seconds"])
        peer, words = min(peer_load(s, t, opener, count) for _ in range(a.repeat))
        assert words == korvo["words"], (words, korvo["words"])
        beyond = korvo["peak"] - korvo["peak_before"] - korvo["vocab_bytes"]
        print(f"{name:6s} korvo {korvo['seconds']:7.2f} s   wc -l + split() {peer:7.2f} s   "
              f"ratio {korvo['seconds'] / peer:5.2f} (target <= 2)   "
              f"memory {beyond / korvo['words']:4.2f} bytes/word beyond the vocabulary (target < 8; "
              f"{korvo['words']:,d} words, vocabularies {korvo['src_vocab']:,d} + {korvo['trg_vocab']:,d})")


if __name__ == "__main__":
    main()
