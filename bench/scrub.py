"""Corpus cleaning with korvo.commands.scrub against a host-language
implementation of the same rules and against OpusFilter's length filters.

Run by hand:  python bench/scrub.py [--pairs 1000000] [--repeat 3] [--dir DIR] [--cpu N]

Writes two synthetic corpora of line pairs: English-Japanese (ASCII English,
tokenised Japanese with some fullwidth forms) and English-English (both sides
ASCII). Cleans each with the default bounds (1 to 80 words, ratio 9), with no
options, with --normalize, and with --normalize --escape, by
  korvo:     korvo.commands.scrub.scrub()
  python:    the same rules written in the host language (unicodedata, re)
  opusfilter: LengthFilter(1, 80, word) and LengthRatioFilter(9, word), which
             have no normalisation, so they run in the no-options case only
Every run is its own process pinned to one processor; the figure is the best
of --repeat runs of the cleaning itself (imports and start-up excluded), and
the peak resident memory of that process; the tools run in turn, one run each
per round. Korvo also runs on a quarter of the pairs to show that its memory
does not grow with the corpus. All outputs of one case are compared with each
other.
"""
import argparse
import filecmp
import math
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from _measure import scratch_folder  # noqa: E402

# English-like text: a vocabulary of a few hundred words with commas and
# full stops, and the characters that escaping replaces at about the rate of
# news and parliament text (a bracketed aside in one sentence of ten, an
# ampersand, a comparison sign or a bar in one of fifty).
EN_WORDS = ("the of and to a in is that for it as was with be by on not he this are or his from at which but have "
            "an they you were her she there been one all we their has would when if so no will more can said who "
            "what its about up out them into only other time new some could these two may first then do any like "
            "my now over such our man me even most made after also did many before must through back years where "
            "much your way well down should because each just those people how too little state good very make "
            "world still own see men work long get here between both life being under never day same another know "
            "while last might us great old year off come since against go came right used take three translation "
            "corpus alignment model phrase table score language sentence pair token parliament committee member "
            "report council commission proposal amendment vote government policy european union market").split()


def english(rng):
    words = rng.choices(EN_WORDS, k=length(rng))
    for i in range(len(words) // 12):
        words[rng.randrange(len(words))] += ","
    words[-1] += "."
    if rng.random() < 0.1 and len(words) > 4:
        start = rng.randrange(len(words) - 2)
        words[start] = "(" + words[start]
        words[start + 1] += ")"
    if rng.random() < 0.02:
        words.insert(rng.randrange(len(words)), rng.choice(["&", "<", ">", "|", "[1]", "{x}"]))
    return " ".join(words)


KANA = [chr(c) for c in range(0x3041, 0x3097)] + [chr(c) for c in range(0x30A1, 0x30FB)]
KANJI = [chr(c) for c in range(0x4E00, 0x4E00 + 2000)]
FULLWIDTH = [chr(c) for c in range(0xFF01, 0xFF5F)]


# Sentence lengths in words: median 20, a few beyond the bound of 80.
def length(rng):
    return max(1, int(rng.lognormvariate(3.0, 0.5)))


def japanese(rng):
    words = []
    for _ in range(length(rng)):
        pool = FULLWIDTH if rng.random() < 0.05 else (KANJI if rng.random() < 0.5 else KANA)
        words.append("".join(rng.choices(pool, k=rng.randint(1, 4))))
    return " ".join(words)


def generate(folder, pairs):
    rng = random.Random(5)
    names = {"enja": ("corpus.en", "corpus.ja"), "enen": ("ascii.en", "ascii.fr")}
    sides = {"enja": (english, japanese), "enen": (english, english)}
    paths = {}
    for key, (a, b) in names.items():
        pa, pb = os.path.join(folder, a), os.path.join(folder, b)
        make_a, make_b = sides[key]
        with open(pa, "w", encoding="utf-8") as fa, open(pb, "w", encoding="utf-8") as fb:
            for start in range(0, pairs, 10000):
                n = min(10000, pairs - start)
                fa.write("".join(make_a(rng) + "\n" for _ in range(n)))
                fb.write("".join(make_b(rng) + "\n" for _ in range(n)))
        paths[key] = (pa, pb)
    return paths


# --- the three implementations, each run in its own process -------------------

def run_korvo(inputs, out_dir, normalize, escape):
    import korvo.commands.scrub as scrub
    start = time.perf_counter()
    scrub.scrub(srcFilePaths=list(inputs), outTag="k", min=1, max=80, ratio=9.0, target_directory=out_dir,
                normalize=normalize, escape=escape)
    return time.perf_counter() - start


REPLACE_MAP = {"<": "-LT-", ">": "-GT-", "(": "-LRB-", ")": "-RRB-", "{": "-LCB-", "}": "-RCB-", "[": "-LSB-",
               "]": "-RSB-", "|": "-BAR-", "&": "-AMP-", "\t": " ", "\u200b": " ", "\ufeff": " "}


def run_python(inputs, out_dir, normalize, escape):
    import re
    import unicodedata
    start = time.perf_counter()
    collapse = re.compile(r"\s+").sub
    nfkd = unicodedata.normalize
    get = REPLACE_MAP.get
    ins = [open(p, "rb") for p in inputs]
    outs = [open(os.path.join(out_dir, os.path.basename(p) + ".p"), "w", encoding="utf-8") for p in inputs]
    for raw in zip(*ins):
        try:
            lines = [r.decode("utf-8").strip() for r in raw]
        except UnicodeDecodeError:
            continue
        if normalize:
            cleaned = []
            for line in lines:
                text = nfkd("NFKD", line)
                if escape:
                    text = "".join([get(c, c) for c in text])
                cleaned.append(collapse(" ", nfkd("NFC", text)))
            lines = cleaned
        counts = [len(line.split()) for line in lines]
        if min(counts) < 1 or max(counts) > 80:
            continue
        worded = [c for c in counts if c]
        if len(worded) > 1 and max(worded) > 9.0 * min(worded):
            continue
        for out, line in zip(outs, lines):
            out.write(line + "\n")
    for f in ins + outs:
        f.close()
    return time.perf_counter() - start


def run_opusfilter(inputs, out_dir, normalize, escape):
    from opusfilter.filters import LengthFilter, LengthRatioFilter
    start = time.perf_counter()
    length = LengthFilter(min_length=1, max_length=80, unit="word")
    # Its ratio filter keeps ratios below the threshold; korvo's, ratios up to it.
    ratio = LengthRatioFilter(threshold=math.nextafter(9.0, math.inf), unit="word")
    ins = [open(p, encoding="utf-8") for p in inputs]
    outs = [open(os.path.join(out_dir, os.path.basename(p) + ".o"), "w", encoding="utf-8") for p in inputs]
    pairs = (tuple(line.strip() for line in raw) for raw in zip(*ins))
    for pair in ratio.filter(length.filter(pairs)):
        for out, line in zip(outs, pair):
            out.write(line + "\n")
    for f in ins + outs:
        f.close()
    return time.perf_counter() - start


RUNNERS = {"korvo": run_korvo, "python": run_python, "opusfilter": run_opusfilter}


def child(args):
    os.environ["KORVO_QUIET"] = "1"
    seconds = RUNNERS[args.child](args.inputs, args.out, args.normalize, args.escape)
    print(seconds)


def measure(impl, inputs, out_dir, normalize, escape, cpu):
    cmd = [sys.executable, __file__, "--child", impl, "--out", out_dir, *inputs]
    if normalize:
        cmd.append("--normalize")
    if escape:
        cmd.append("--escape")
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=lambda: os.sched_setaffinity(0, {cpu}))
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode:
        raise SystemExit(f"{impl} failed with status {proc.returncode}")
    return float(out), usage.ru_maxrss / 1024.0


def best_in_turn(contenders, normalize, escape, cpu, repeat):
    """Runs the contenders ({name: (impl, inputs, out_dir)}) in turn, one run
    each per round, so that a change of load meets them all alike; the best
    time and the largest peak of each."""
    runs = {name: [] for name in contenders}
    for _ in range(repeat):
        for name, (impl, inputs, out_dir) in contenders.items():
            runs[name].append(measure(impl, inputs, out_dir, normalize, escape, cpu))
    return {name: (min(r[0] for r in rs), max(r[1] for r in rs)) for name, rs in runs.items()}


def compare_outputs(out_dir, inputs, tools):
    """Checks that every tool wrote the same files as korvo, one per input,
    and ends the run if one differs. korvo names its outputs from the inputs'
    common prefix and suffix, so its files are the ones of neither peer; they
    sort in the order of the inputs, as do each peer's."""
    names = sorted(os.listdir(out_dir))
    korvo_out = [n for n in names if not n.endswith((".p", ".o"))]
    if len(korvo_out) != len(inputs):
        raise SystemExit(f"korvo wrote {korvo_out}, expected {len(inputs)} outputs")
    for tool, suffix in (("python", ".p"), ("opusfilter", ".o")):
        if tool not in tools:
            continue
        peer_out = [os.path.basename(p) + suffix for p in inputs]
        for a, b in zip(korvo_out, peer_out):
            if not filecmp.cmp(os.path.join(out_dir, a), os.path.join(out_dir, b), shallow=False):
                raise SystemExit(f"outputs differ: korvo {a}, {tool} {b}")
    print(f"  outputs identical: {', '.join(tools)} ({len(korvo_out)} files each)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pairs", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--dir")
    parser.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    parser.add_argument("--child", choices=RUNNERS)
    parser.add_argument("--out")
    parser.add_argument("--normalize", action="store_true")
    parser.add_argument("--escape", action="store_true")
    parser.add_argument("inputs", nargs="*")
    args = parser.parse_args()
    if args.child:
        return child(args)

    with scratch_folder(args.dir) as folder:
        paths = generate(folder, args.pairs)
        small_dir = os.path.join(folder, "small")
        os.mkdir(small_dir)
        small = {}
        for key, pair in paths.items():
            small[key] = []
            for p in pair:
                target = os.path.join(small_dir, os.path.basename(p))
                with open(p, "rb") as src, open(target, "wb") as dst:
                    for i, line in enumerate(src):
                        if i == args.pairs // 4:
                            break
                        dst.write(line)
                small[key].append(target)
        print(f"{args.pairs} line pairs per corpus, one processor (cpu {args.cpu}), best of {args.repeat}")
        print(f"{'corpus':7} {'options':22} {'tool':11} {'seconds':>8} {'pairs/s':>10} {'peak MiB':>9} "
              f"{'korvo faster':>12}")
        for key, label in (("enen", "en-en"), ("enja", "en-ja")):
            for normalize, escape, options in ((False, False, "(none)"), (True, False, "--normalize"),
                                               (True, True, "--normalize --escape")):
                out_dir = os.path.join(folder, f"out-{key}-{int(normalize)}{int(escape)}")
                os.mkdir(out_dir)
                tools = ["korvo", "python"] + (["opusfilter"] if not normalize else [])
                small_out = out_dir + "-small"
                os.mkdir(small_out)
                contenders = {t: (t, paths[key], out_dir) for t in tools}
                contenders["korvo 1/4"] = ("korvo", small[key], small_out)
                results = best_in_turn(contenders, normalize, escape, args.cpu, args.repeat)
                korvo_small = results.pop("korvo 1/4")
                for tool, (seconds, peak) in results.items():
                    ratio = "" if tool == "korvo" else f"x{seconds / results['korvo'][0]:.1f}"
                    print(f"{label:7} {options:22} {tool:11} {seconds:8.3f} {args.pairs / seconds:10,.0f} "
                          f"{peak:9.1f} {ratio:>12}")
                print(f"{label:7} {options:22} {'korvo 1/4':11} {korvo_small[0]:8.3f} "
                      f"{(args.pairs // 4) / korvo_small[0]:10,.0f} {korvo_small[1]:9.1f}")
                compare_outputs(out_dir, paths[key], tools)


if __name__ == "__main__":
    main()
