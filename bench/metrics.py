"""Sentence BLEU and the RIBES word-order score against sacrebleu and NLTK.

On synthetic sentence pairs (already tokenised, 5 to 60 tokens, words drawn
from a Zipf-like vocabulary so that frequent words repeat, hypotheses made
from their references by replacing, dropping, inserting and moving words),
in one run:

  BLEU: korvo.metrics.bleu.eval_bleu(ref, hyp)
        vs nltk.translate.bleu_score.sentence_bleu([ref], hyp)
        vs sacrebleu.sentence_bleu(hyp, [ref]) (one BLEU object made per call)
        vs sacrebleu.metrics.BLEU(tokenize="none").sentence_score(hyp, [ref])
  RIBES word order: korvo.metrics.ribes.calc_kendalls_tau(hyp, ref)
        vs nltk.translate.ribes_score: kendall_tau(word_rank_alignment(ref, hyp))

It also checks the values: BLEU within 1e-12 relative of NLTK's unsmoothed
sentence BLEU on the pairs where every precision is positive; tau exactly
equal to the placement rules written out in plain Python, and within 1e-12
of NLTK's normalised tau where both define it (two or more placed words),
listing the pairs where NLTK's placement rule places words differently.
Finally it times one hypothesis and one reference that are both 200 copies
of one word.

Targets: at least 30x faster per sentence than NLTK for both metrics; the
200-copies pair under 1 ms for each metric.

Run by hand (pip install '.[bench]' first):

    python bench/metrics.py [--pairs 10000] [--repeat 3]

The contenders of each metric run in turn, one pass over the pairs each per
round, and the best pass of each counts.
"""
import argparse
import math
import os
import random
import sys
import time
import warnings

import nltk.translate.bleu_score as nltk_bleu
import nltk.translate.ribes_score as nltk_ribes
import sacrebleu
from sacrebleu.metrics import BLEU

from korvo.metrics.bleu import eval_bleu, get_ngram_count
from korvo.metrics.ribes import calc_kendalls_tau

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
from helpers import placement_orders, placement_tau  # noqa: E402


def make_pairs(count, seed=20240611):
    rng = random.Random(seed)
    vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9)))
                  for _ in range(5000)]
    weights = [1.0 / (rank + 1) for rank in range(len(vocabulary))]
    pairs = []
    for _ in range(count):
        ref = rng.choices(vocabulary, weights, k=rng.randint(5, 60))
        hyp = []
        for word in ref:
            roll = rng.random()
            if roll < 0.72:
                hyp.append(word)
            elif roll < 0.82:
                hyp.append(rng.choices(vocabulary, weights)[0])
            elif roll < 0.91:
                hyp.extend([word, rng.choices(vocabulary, weights)[0]])
        if rng.random() < 0.5 and len(hyp) > 4:
            cut = rng.randint(1, len(hyp) - 1)
            hyp = hyp[cut:] + hyp[:cut]
        while len(hyp) < 5:
            hyp.append(rng.choices(vocabulary, weights)[0])
        pairs.append((ref, hyp[:60]))
    return pairs


def best_time(run, repeat):
    best = math.inf
    for _ in range(repeat):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def nltk_tau(ref, hyp):
    return nltk_ribes.kendall_tau(nltk_ribes.word_rank_alignment(ref, hyp))


def check_bleu(pairs):
    checked = 0
    worst = 0.0
    for ref, hyp in pairs:
        if any(sum(get_ngram_count(hyp, n).values()) == 0 or
               all(get_ngram_count(ref, n)[g] == 0 for g in get_ngram_count(hyp, n))
               for n in range(1, 5)):
            continue
        ours = eval_bleu(ref, hyp)
        theirs = nltk_bleu.sentence_bleu([ref], hyp)
        worst = max(worst, abs(ours - theirs) / theirs)
        checked += 1
    return checked, worst


def check_ribes(pairs):
    rule_mismatches = 0
    compared = 0
    worst = 0.0
    differing = []
    for ref, hyp in pairs:
        ours = calc_kendalls_tau(hyp, ref)
        orders = placement_orders(hyp, ref)
        expected = placement_tau(orders)
        if ours != expected:
            rule_mismatches += 1
        theirs_orders = nltk_ribes.word_rank_alignment(ref, hyp)
        if len(orders) < 2 or len(theirs_orders) < 2:
            continue
        if orders != theirs_orders:
            differing.append((ref, hyp, orders, theirs_orders))
            continue
        compared += 1
        worst = max(worst, abs(ours - nltk_ribes.kendall_tau(theirs_orders)))
    return rule_mismatches, compared, worst, differing


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    warnings.simplefilter("ignore")

    pairs = make_pairs(args.pairs)
    tokens = sum(len(r) + len(h) for r, h in pairs)
    print(f"{len(pairs)} sentence pairs, {tokens} tokens")
    texts = [(" ".join(r), " ".join(h)) for r, h in pairs]
    reused = BLEU(tokenize="none", effective_order=True)

    bleu_runs = [
        ("korvo eval_bleu", lambda: [eval_bleu(r, h) for r, h in pairs]),
        ("nltk sentence_bleu", lambda: [nltk_bleu.sentence_bleu([r], h) for r, h in pairs]),
        ("sacrebleu sentence_bleu", lambda: [sacrebleu.sentence_bleu(h, [r]) for r, h in texts]),
        ("sacrebleu BLEU(tokenize='none').sentence_score", lambda: [reused.sentence_score(h, [r]) for r, h in texts]),
    ]
    ribes_runs = [
        ("korvo calc_kendalls_tau", lambda: [calc_kendalls_tau(h, r) for r, h in pairs]),
        ("nltk word_rank_alignment + kendall_tau", lambda: [nltk_tau(r, h) for r, h in pairs]),
    ]
    for title, runs in (("BLEU", bleu_runs), ("RIBES word order", ribes_runs)):
        print(f"\n{title} (best of {args.repeat}, in turn)")
        best = [math.inf] * len(runs)
        for _ in range(args.repeat):
            for i, (_, run) in enumerate(runs):
                best[i] = min(best[i], best_time(run, 1))
        base = None
        for (name, _), seconds in zip(runs, best):
            per = seconds / len(pairs) * 1e6
            base = base or per
            print(f"  {name:48s} {seconds:8.3f} s  {per:9.2f} us/pair  x{per / base:8.1f}")

    print("\nvalue checks")
    checked, worst = check_bleu(pairs)
    print(f"  BLEU vs nltk, pairs with every precision positive: {checked}, "
          f"largest relative difference {worst:.3g} ({'ok' if worst <= 1e-12 else 'FAIL'})")
    rule_mismatches, compared, worst, differing = check_ribes(pairs)
    print(f"  tau vs the placement rules in plain Python: {rule_mismatches} of {len(pairs)} differ "
          f"({'ok' if rule_mismatches == 0 else 'FAIL'})")
    print(f"  tau vs nltk where both place the same words (2 or more): {compared}, "
          f"largest difference {worst:.3g} ({'ok' if worst <= 1e-12 else 'FAIL'})")
    print(f"  pairs where nltk's placement rule places words differently: {len(differing)}")
    for ref, hyp, ours, theirs in differing[:3]:
        print(f"    ref: {' '.join(ref)}\n    hyp: {' '.join(hyp)}\n    korvo: {ours}\n    nltk:  {theirs}")

    same = ["w"] * 200
    print("\n200 copies of one word against themselves (best of 1000 calls)")
    for name, call in (("eval_bleu", lambda: eval_bleu(same, same)),
                       ("calc_kendalls_tau", lambda: calc_kendalls_tau(same, same))):
        seconds = min(best_time(call, 1) for _ in range(1000))
        print(f"  {name:20s} {seconds * 1e3:8.4f} ms ({'ok' if seconds < 1e-3 else 'FAIL'}: target < 1 ms)")
    seconds = best_time(lambda: nltk_tau(same, same), 1)
    print(f"  {'nltk (one call)':20s} {seconds * 1e3:8.4f} ms")


if __name__ == "__main__":
    main()
