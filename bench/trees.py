"""Tree and sequence edit distances against zss, apted and Levenshtein.

Run by hand after `pip install '.[bench]'`:

    python bench/trees.py [--seed N] [--peer-budget SECONDS]

Random tree pairs of 100, 500 and 1,000 nodes in five shapes (balanced,
left chain, right chain, flat, parse-like): `calcTreeEditDistance` against
zss and apted, all three checked to agree; then `calcEditDistance` on random
texts of 1k and 10k characters against `Levenshtein.distance`. A peer whose
estimated time on a case exceeds the budget is left out of that case (the
line says so) rather than run for minutes.

Targets: at least 100x faster than zss on 100-node trees; 1,000 by 1,000
parse-like trees in under 0.3 s; Levenshtein distance within 3x of the
Levenshtein package.
"""
import argparse
import random
import sys
import time

import Levenshtein
import zss
from apted import APTED, Config

from korvo.data_structs.trees import calcEditDistance, calcTreeEditDistance, indexTree

LABELS = ["S", "NP", "VP", "PP", "DT", "NN", "VB", "IN", "JJ", "ADJP"]
WORDS = ["the", "cat", "sat", "on", "a", "mat", "dog", "ran", "to", "big", "old", "house"]


def best_time(function, budget=1.0, least=3):
    """The best of repeated runs: at least `least`, more while within budget."""
    times = []
    started = time.perf_counter()
    while len(times) < least or time.perf_counter() - started < budget:
        t0 = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - t0)
        if len(times) >= 50:
            break
    return min(times), result


# ------------------------------------------------------------------ shapes


def from_parents(labels, parents):
    """Nested lists from parent links (parents[k] < k, parents[0] = -1)."""
    nodes = [[label] for label in labels]
    for k in range(1, len(nodes)):
        nodes[parents[k]].append(nodes[k])
    return simplify(nodes[0])


def simplify(root):
    """One-item lists become plain leaves, without recursion."""
    stack = [root]
    while stack:
        node = stack.pop()
        for k in range(1, len(node)):
            child = node[k]
            if len(child) == 1:
                node[k] = child[0]
            else:
                stack.append(child)
    return root if len(root) > 1 else root[0]


def balanced(rng, n):
    return from_parents([rng.choice(LABELS) for _ in range(n)], [-1] + [(k - 1) // 2 for k in range(1, n)])


def left_chain(rng, n):
    # Each inner node: the rest of the chain first, then a leaf.
    tree = rng.choice(WORDS)
    count = 1
    while count + 2 <= n:
        tree = [rng.choice(LABELS), tree, rng.choice(WORDS)]
        count += 2
    return tree if count == n else [rng.choice(LABELS), tree]


def right_chain(rng, n):
    tree = rng.choice(WORDS)
    count = 1
    while count + 2 <= n:
        tree = [rng.choice(LABELS), rng.choice(WORDS), tree]
        count += 2
    return tree if count == n else [rng.choice(LABELS), tree]


def flat(rng, n):
    return [rng.choice(LABELS)] + [rng.choice(WORDS) for _ in range(n - 1)]


def parse_like(rng, n):
    """Phrase structure: phrases of 1 to 3 constituents, preterminals over
    words, until about n nodes."""
    root = ["S"]
    open_ = [root]
    count = 1
    while count < n:
        parent = open_[rng.randrange(len(open_))] if open_ else root
        if count + 2 <= n and rng.random() < 0.5:
            node = [rng.choice(["DT", "NN", "VB", "IN", "JJ"]), rng.choice(WORDS)]
            count += 2
        else:
            node = [rng.choice(["NP", "VP", "PP", "ADJP"])]
            count += 1
            open_.append(node)
        parent.append(node)
        if len(parent) >= 4 and parent in open_:
            open_.remove(parent)
    return root


SHAPES = {
    "balanced": balanced,
    "left chain": left_chain,
    "right chain": right_chain,
    "flat": flat,
    "parse-like": parse_like,
}


def copy_tree(tree):
    """A copy of a nested-list tree, without recursion."""
    if not isinstance(tree, list):
        return tree
    root = list(tree)
    stack = [root]
    while stack:
        node = stack.pop()
        for k in range(1, len(node)):
            if isinstance(node[k], list):
                node[k] = list(node[k])
                stack.append(node[k])
    return root


def mutate(rng, tree, edits):
    """A copy of `tree` with some labels changed and some leaves removed."""
    copy = copy_tree(tree)
    if not isinstance(copy, list):
        return copy
    lists = [copy]
    nodes = []
    while lists:
        node = lists.pop()
        nodes.append(node)
        lists.extend(child for child in node[1:] if isinstance(child, list))
    for _ in range(edits):
        node = rng.choice(nodes)
        if rng.random() < 0.5:
            node[0] = rng.choice(LABELS)
        elif len(node) > 2:
            leaves = [k for k in range(1, len(node)) if not isinstance(node[k], list)]
            if leaves:
                del node[rng.choice(leaves)]
    return copy


# ------------------------------------------------------------------- peers


def children(node):
    return node[1:] if isinstance(node, list) else []


def label(node):
    return node[0] if isinstance(node, list) else node


def zss_distance(t1, t2):
    return zss.simple_distance(t1, t2, get_children=children, get_label=label,
                               label_dist=lambda a, b: 0 if a == b else 1)


class NestedConfig(Config):
    def rename(self, node1, node2):
        return 0 if label(node1) == label(node2) else 1

    def children(self, node):
        return children(node)


def apted_distance(t1, t2):
    return APTED(t1, t2, NestedConfig()).compute_edit_distance()


def keyroot_cells(tree):
    """Sum of keyroot subtree sizes: what the keyroot method's work grows with."""
    _, lefts = indexTree(tree)
    seen = set()
    cells = 0
    for k in range(len(lefts) - 1, -1, -1):
        if lefts[k] not in seen:
            seen.add(lefts[k])
            cells += k - lefts[k] + 1
    return cells


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--peer-budget", type=float, default=60.0,
                        help="skip a peer whose estimated time on a case exceeds this (seconds)")
    args = parser.parse_args()
    sys.setrecursionlimit(100_000)
    rng = random.Random(args.seed)

    # Seconds per estimated unit of work of each pure-Python peer, refined
    # as the cases run: zss grows with the keyroot cells of both trees, apted
    # with the product of their sizes.
    peers = [
        {"name": "zss", "run": zss_distance, "rate": 5e-7,
         "work": lambda t1, t2: keyroot_cells(t1) * keyroot_cells(t2)},
        {"name": "apted", "run": apted_distance, "rate": 5e-7,
         "work": lambda t1, t2: len(indexTree(t1)[0]) * len(indexTree(t2)[0]) * 10},
    ]

    print("calcTreeEditDistance against zss and apted (best of several runs)")
    print(f"{'shape':12} {'nodes':>5} {'dist':>5} {'korvo':>10} {'zss':>10} {'apted':>10} {'x zss':>8} {'x apted':>8}")
    for size in (100, 500, 1000):
        for shape, make in SHAPES.items():
            t1 = make(rng, size)
            t2 = mutate(rng, make(rng, size) if shape == "parse-like" else t1, max(2, size // 20))
            ours_time, ours = best_time(lambda: calcTreeEditDistance(t1, t2))
            times, ratios = [], []
            for peer in peers:
                work = peer["work"](t1, t2)
                if work * peer["rate"] > args.peer_budget:
                    times.append(f"{'skipped':>10}")
                    ratios.append(f"{'':8}")
                    continue
                their_time, theirs = best_time(lambda: peer["run"](t1, t2), budget=0, least=1)
                if work > 10**6:
                    peer["rate"] = max(peer["rate"], their_time / work)
                assert theirs == ours, (shape, size, peer["name"], theirs, ours)
                times.append(f"{their_time * 1e3:8.1f}ms")
                ratios.append(f"{their_time / ours_time:7.0f}x")
            print(f"{shape:12} {size:5d} {ours:5d} {ours_time * 1e3:8.2f}ms", *times, *ratios, flush=True)

    print()
    print("calcEditDistance against Levenshtein.distance (best of several runs)")
    print(f"{'length':>7} {'dist':>6} {'korvo':>10} {'Levenshtein':>12} {'ratio':>7}")
    for length in (1_000, 10_000):
        for alphabet in ("acgt", "abcdefghijklmnopqrstuvwxyz"):
            a = "".join(rng.choice(alphabet) for _ in range(length))
            b = "".join(rng.choice(alphabet) for _ in range(length))
            ours_time, ours = best_time(lambda: calcEditDistance(a, b))
            theirs_time, theirs = best_time(lambda: Levenshtein.distance(a, b))
            assert ours == theirs, (length, ours, theirs)
            print(f"{length:7d} {ours:6d} {ours_time * 1e3:8.3f}ms {theirs_time * 1e3:10.3f}ms "
                  f"{ours_time / theirs_time:6.2f}x  ({len(alphabet)} letters)", flush=True)


if __name__ == "__main__":
    main()
