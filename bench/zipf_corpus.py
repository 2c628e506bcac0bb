"""Synthetic sentence-aligned parallel corpus with Zipf-distributed vocabularies,
for the alignment benchmarks.

Zipf(1) vocabularies of `vocab` words a side ("s<i>" and "t<i>"), sentences of
`min_len` to `max_len` words; each target word is the image of its source
word under a fixed permutation with probability 0.8 and a Zipf draw
otherwise, and every third target line is reversed, so there is something to
align. Writes OUTDIR/src.txt and OUTDIR/trg.txt, with `pair_file`
OUTDIR/pair.txt ("src ||| trg", the form some peers read), and with
`gold_file` OUTDIR/gold.txt, the links that follow from the construction,
one line a pair: "SURE ||| POSSIBLE". Links are "i-j", source position i
and target position j from 0. Target position j comes from source position
j, or L-1-j on a reversed line of L words; its link is sure when the target
word is the image of that source word and possible only when it is a Zipf
draw (noise). Asking for the gold links draws nothing more, so the corpus
is the same with or without them.

As a script:  python bench/zipf_corpus.py PAIRS OUTDIR [--vocab 50000] [--min 5] [--max 60] [--seed 1]
                  [--pairs-file] [--gold-file]
"""
import argparse
import contextlib
import os

import numpy as np


def write_corpus(outdir, pairs, vocab=50000, min_len=5, max_len=60, seed=1, pair_file=False, gold_file=False):
    """Writes the corpus; returns the paths of the source and target files."""
    rng = np.random.default_rng(seed)
    os.makedirs(outdir, exist_ok=True)
    ranks = np.arange(1, vocab + 1)
    p = 1.0 / ranks
    p /= p.sum()
    perm = rng.permutation(vocab)  # source word i translates mostly to target word perm[i]
    sw = np.array([f"s{i}" for i in range(vocab)])
    tw = np.array([f"t{i}" for i in range(vocab)])
    src_path, trg_path = os.path.join(outdir, "src.txt"), os.path.join(outdir, "trg.txt")
    with contextlib.ExitStack() as stack:
        fs = stack.enter_context(open(src_path, "w"))
        ft = stack.enter_context(open(trg_path, "w"))
        fp = stack.enter_context(open(os.path.join(outdir, "pair.txt"), "w")) if pair_file else None
        fg = stack.enter_context(open(os.path.join(outdir, "gold.txt"), "w")) if gold_file else None
        done = 0
        while done < pairs:
            n = min(100000, pairs - done)
            lens = rng.integers(min_len, max_len + 1, size=n)
            toks = rng.choice(vocab, size=int(lens.sum()), p=p)
            noise = rng.random(toks.size) < 0.2
            ttoks = np.where(noise, rng.choice(vocab, size=toks.size, p=p), perm[toks])
            off = np.concatenate([[0], np.cumsum(lens)])
            S = sw[toks]
            T = tw[ttoks]
            for k in range(n):
                s = " ".join(S[off[k]:off[k + 1]])
                reverse = k % 3 == 0
                t = " ".join(T[off[k]:off[k + 1]][::-1] if reverse else T[off[k]:off[k + 1]])
                fs.write(s + "\n")
                ft.write(t + "\n")
                if fp:
                    fp.write(s + " ||| " + t + "\n")
                if fg:
                    fg.write(gold_links(noise[off[k]:off[k + 1]], reverse) + "\n")
            done += n
    return src_path, trg_path


def gold_links(noise, reverse):
    """The "SURE ||| POSSIBLE" line of one pair from the noise flags of its
    target words in source order."""
    n = len(noise)
    links = ([], [])
    for j in range(n):
        i = n - 1 - j if reverse else j
        links[bool(noise[i])].append(f"{i}-{j}")
    return " ".join(links[0]) + " ||| " + " ".join(links[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("pairs", type=int)
    ap.add_argument("outdir")
    ap.add_argument("--vocab", type=int, default=50000)
    ap.add_argument("--min", type=int, default=5)
    ap.add_argument("--max", type=int, default=60)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pairs-file", action="store_true", help="also write pair.txt")
    ap.add_argument("--gold-file", action="store_true", help="also write gold.txt, the links of the construction")
    a = ap.parse_args()
    write_corpus(a.outdir, a.pairs, a.vocab, a.min, a.max, a.seed, a.pairs_file, a.gold_file)


if __name__ == "__main__":
    main()
