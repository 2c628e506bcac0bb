"""String ID maps of korvo.data_structs.trie against a host dict plus list
doing the same job, marisa-trie and datrie.

For each size (default 1M; 10M with --keys 1000000,10000000), word kind
(ASCII, Japanese) and structure, a child process times per call:
  append   adding a new key and getting its ID (TwoWayIDMap.append; for the
           baseline `i = d.setdefault(k, len(l))` and `l.append(k)` when new;
           the whole build for the static marisa-trie; `t[k] = i` for datrie,
           inserting in sorted order, its fast case)
  hit      the ID of a present key (str2id; d.get(k, -1); t.get(k, -1))
  miss     the same for absent keys
  churn    removing a key and adding a new one that reuses its ID
           (remove + append; d.pop, d[k2] = i, l[i] = k2)
  id2str   the key of an ID (id2str; l[i]; marisa's restore_key)
  pickle   pickle.dumps + loads of the whole structure, per key (IDMap, as
           TwoWayIDMap refuses pickling; the dict, which maps keys to IDs
           as an IDMap does)
Hit, miss and id2str are the best of 3 runs of a host loop over the keys (in
random order) minus the same loop calling a no-op built-in (`id`); append is
the build minus the same loop decoding the keys, churn the loop minus the
bare loop, so both count the whole of each side's work. Memory per key is
the child's resident-memory growth while building, from keys that start as
UTF-8 bytes. Targets on 1M keys: hit lookup and id2str within 1.5x of the
baseline, append within 2x; memory at most half of the baseline's. Run by
hand (`pip install '.[bench]'` first):

    python bench/idmap.py [--keys 1000000[,10000000]] [--only korvo,dict+list]
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import _measure  # noqa: E402

STRUCTURES = ["dict+list", "korvo", "marisa-trie", "datrie"]
FIELDS = ["append", "hit", "miss", "churn", "id2str", "pickle", "bytes"]


def child(structure, kind, count):
    lines = _measure.read_words(kind, count)
    ns = {"lines": lines, "noop": id}
    result = {}
    before = _measure.rss_bytes()
    decode_only = _measure.best_time("for b in lines:\n    k = b.decode()\n", ns, 1)
    if structure == "dict+list":
        build = ("d = {}\nl = [None]\nsetdefault = d.setdefault\nadd = l.append\n"
                 "for b in lines:\n    k = b.decode()\n    i = setdefault(k, len(l))\n"
                 "    if i == len(l):\n        add(k)\n")
    elif structure == "korvo":
        from korvo.data_structs import trie
        ns["trie"] = trie
        build = "m = trie.TwoWayIDMap()\nappend = m.append\nfor b in lines:\n    i = append(b.decode())\n"
    else:
        build = _measure.peer_build(structure, kind, ns, "t")
        if isinstance(build, dict):
            return build
    build_time = _measure.best_time(build, ns, 1)
    result["bytes"] = (_measure.rss_bytes() - before) / count
    result["append"] = max(build_time - decode_only, 0.0) / count * 1e9

    keys = [b.decode() for b in lines]
    rng = random.Random(1)
    rng.shuffle(keys)
    suffix = "#" if kind == "ascii" else "ー"
    ns.update(keys=keys, misses=[k + suffix for k in keys])
    if structure == "dict+list":
        ns.update(get=ns["d"].get, lget=ns["l"].__getitem__, pop=ns["d"].pop)
        hit, at = "get(k, -1)", "lget(i)"
    elif structure == "korvo":
        m = ns["m"]
        ns.update(str2id=m.str2id, id2str=m.id2str, remove=m.remove)
        hit, at = "str2id(k)", "id2str(i)"
    else:
        t = ns["t"]
        ns.update(get=t.get)
        hit = "get(k, -1)"
        at = "restore_key(i)" if structure == "marisa-trie" else None
        if at:
            ns["restore_key"] = t.restore_key
    result["hit"] = _measure.per_call_ns(hit, "noop(k)", ns, count)
    result["miss"] = _measure.per_call_ns(hit, "noop(k)", ns, count, loop="for k in misses:")
    if at:
        ids = list(range(1, count + 1)) if structure != "marisa-trie" else list(range(count))
        rng.shuffle(ids)
        ns["ids"] = ids
        result["id2str"] = _measure.per_call_ns(at, "noop(i)", ns, count, loop="for i in ids:")
    churn_count = min(count, 200_000)
    ns["pairs"] = list(zip(keys[:churn_count], [k + "~" for k in keys[:churn_count]]))
    loop = "for k, k2 in pairs:"
    if structure == "dict+list":
        result["churn"] = _measure.per_call_ns("i = pop(k)\n    d[k2] = i\n    l[i] = k2",
                                               "pass", ns, churn_count, repeat=1, loop=loop)
    elif structure == "korvo":
        result["churn"] = _measure.per_call_ns("remove(k)\n    i = append(k2)",
                                               "pass", ns, churn_count, repeat=1, loop=loop)
    import pickle
    ns["pickle"] = pickle
    if structure == "korvo":
        ns["m1"] = trie.IDMap()
        _measure.best_time("append1 = m1.append\nfor k in keys:\n    append1(k)\n", ns, 1)
        target = "m1"
    elif structure == "dict+list":
        # An IDMap maps keys to IDs only, as the dict does.
        target = "d"
    else:
        target = "t"
    result["pickle"] = _measure.best_time(f"pickle.loads(pickle.dumps({target}, -1))\n", ns, 3) / count * 1e9
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", default="1000000")
    parser.add_argument("--only", default=",".join(STRUCTURES))
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(child(args.child[0], args.child[1], int(args.keys))))
        return
    for count in map(int, args.keys.split(",")):
        for kind in ("ascii", "japanese"):
            _measure.word_file(kind, count)
            results = _measure.run_children(__file__, count, kind, args.only.split(","))
            base = results["dict+list"]
            print(f"\n{count} {kind} words (ns per call, bytes per key; ratio to dict+list)")
            print(f"{'structure':<12} " + " ".join(f"{f:>15}" for f in FIELDS))
            for structure, r in results.items():
                if "skipped" in r:
                    print(f"{structure:<12} skipped: {r['skipped']}")
                    continue
                cells = []
                for f in FIELDS:
                    if f not in r:
                        cells.append("-")
                    elif base.get(f):
                        cells.append(f"{r[f]:7.1f} x{r[f] / base[f]:5.2f}")
                    else:
                        cells.append(f"{r[f]:7.1f}")
                print(f"{structure:<12} " + " ".join(f"{c:>15}" for c in cells))
            k = results.get("korvo")
            if k:
                print(f"targets: hit x{k['hit'] / base['hit']:.2f} (<= 1.5), id2str x{k['id2str'] / base['id2str']:.2f}"
                      f" (<= 1.5), append x{k['append'] / base['append']:.2f} (<= 2), "
                      f"memory x{k['bytes'] / base['bytes']:.2f} (<= 0.5)")


if __name__ == "__main__":
    main()
