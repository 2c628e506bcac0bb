"""The package's trie dictionaries (korvo._pycedar, the `pycedar` of the ID
maps and rule tables) against a host dict, marisa-trie and datrie.

For each word kind (ASCII words, Japanese words) and each structure, a child
process builds the structure from N distinct words (default 1M), then times
per key: inserting (`d[k] = i`, or the whole build for the static
marisa-trie; datrie inserts in sorted order, its fast case), a hit lookup (`d[k]`) and a miss (`k in d`), over the keys in
random order; each time is the loop's best of 3 minus the same loop with a
bare `k` as its body. Memory per key is the child's resident-memory growth
while building, from keys that start as UTF-8 bytes (so the host dict pays for
its own text and integer objects, as a dict holding the keys and values
does). Targets: hit lookup within 1.5x of the dict's time; memory per key at
most half of the dict's. Run by hand (`pip install '.[bench]'` first):

    python bench/trie.py [--keys 1000000]
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _measure  # noqa: E402

STRUCTURES = ["dict", "korvo", "marisa-trie", "datrie"]


def child(structure, kind, count):
    lines = _measure.read_words(kind, count)
    ns = {"lines": lines}
    before = _measure.rss_bytes()
    decode_only = _measure.best_time("for i, b in enumerate(lines):\n    b.decode()\n", ns, 1)
    if structure == "dict":
        build = "d = {}\nfor i, b in enumerate(lines):\n    d[b.decode()] = i\n"
    elif structure == "korvo":
        from korvo import _pycedar
        ns["pycedar"] = _pycedar
        build = "d = pycedar.dict(str)\nfor i, b in enumerate(lines):\n    d[b.decode()] = i\n"
    else:
        build = _measure.peer_build(structure, kind, ns, "d")
        if isinstance(build, dict):
            return build
    build_time = _measure.best_time(build, ns, 1)
    after = _measure.rss_bytes()
    keys = [b.decode() for b in lines]
    random.Random(1).shuffle(keys)
    misses = [k + "#" if kind == "ascii" else k + "ー" for k in keys]
    ns.update(keys=keys, misses=misses)
    hit = _measure.per_call_ns("d[k]", "k", ns, count)
    miss = _measure.per_call_ns("k in d", "k", ns, count, loop="for k in misses:")
    return {
        "insert": max(build_time - decode_only, 0.0) / count * 1e9,
        "hit": hit,
        "miss": miss,
        "bytes": (after - before) / count,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], args.child[1], args.keys)))
        return
    for kind in ("ascii", "japanese"):
        _measure.word_file(kind, args.keys)
        results = _measure.run_children(__file__, args.keys, kind, STRUCTURES)
        base = results["dict"]
        print(f"\n{args.keys} {kind} words (ns per key; ratio to dict)")
        print(f"{'structure':<12} {'insert':>16} {'hit lookup':>16} {'miss lookup':>16} {'bytes/key':>16}")
        for structure, r in results.items():
            if "skipped" in r:
                print(f"{structure:<12} skipped: {r['skipped']}")
                continue
            cells = [f"{r[f]:8.1f} x{r[f] / base[f]:5.2f}" if base[f] else f"{r[f]:8.1f}"
                     for f in ("insert", "hit", "miss", "bytes")]
            print(f"{structure:<12} " + " ".join(f"{c:>16}" for c in cells))
        korvo = results.get("korvo")
        if korvo:
            print(f"targets: hit lookup x{korvo['hit'] / base['hit']:.2f} (at most 1.5), "
                  f"memory x{korvo['bytes'] / base['bytes']:.2f} (at most 0.5)")


if __name__ == "__main__":
    main()
