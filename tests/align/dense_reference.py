"""IBM Model 1 and 2 training, entropies, decoding and table files computed
step by step on dense NumPy arrays, the straightforward way the models are
defined. The aligner's core is held against it on small corpora.

A corpus is a list of (source ids, target ids); source lists start with the
empty word's id 0.
"""
import numpy as np


def word_src(i):
    return "__NULL__" if i == 0 else ("" if i == 2 else "s%d" % i)


def word_trg(i):
    return "" if i == 1 else "t%d" % i


def normalize(tensor, axis, target):
    denom = np.broadcast_to(tensor.sum(axis=axis, keepdims=True), tensor.shape)
    positive = denom > 0
    target[positive] = tensor[positive] / denom[positive]
    return target


def sub_matrix(table, xs, ys):
    return table[np.ix_(np.asarray(xs, dtype=np.int64), np.asarray(ys, dtype=np.int64))]


def align_block(align, ls, lt):
    """a(i | j) laid out (ls, lt); 1 for a source of the empty word alone."""
    if ls < 2:
        return None
    return align[ls - 2, lt - 1, :lt, :ls].T


def pair_entropy(kind, src, trg, trans, align):
    ls, lt = len(src), len(trg)
    if lt == 0:
        return 0.0
    t = sub_matrix(trans, src, trg)
    if kind == 1:
        p = t.sum(axis=0) / ls
    else:
        a = align_block(align, ls, lt)
        p = (t if a is None else a * t).sum(axis=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        h = -np.sum(np.log(p))
    return float(h / lt)


def corpus_entropy(kind, pairs, trans, align):
    total = 0.0
    for src, trg in pairs:
        total += pair_entropy(kind, src, trg, trans, align)
    return float(np.float32(total)) / len(pairs)


def expect1(pairs, trans):
    counts = np.zeros_like(trans)
    for src, trg in pairs:
        if not trg:
            continue
        c = sub_matrix(trans, src, trg)
        normalize(c, 0, c)
        np.add.at(counts, np.ix_(src, trg), c)
    return counts


def expect2(pairs, trans, align):
    counts = trans * 0
    acounts = align * 0
    for src, trg in pairs:
        ls, lt = len(src), len(trg)
        if not trg:
            continue
        t = sub_matrix(trans, src, trg)
        a = align_block(align, ls, lt)
        q = t * 1.0 if a is None else t * a
        normalize(q, 0, q)
        np.add.at(counts, np.ix_(src, trg), q)
        if a is not None:
            np.add.at(acounts[ls - 2, lt - 1], np.ix_(range(lt), range(ls)), q.T)
    return counts, acounts


def uniform_align(ms, mt):
    table = np.zeros((ms - 1, mt, mt, ms))
    for x in range(ms - 1):
        table[x] = 1.0 / (x + 2)
    return table


def train(pairs, vs, vt, iter1, iter2):
    """The train command's two phases on one Model 2 trainer."""
    ms = max(len(s) for s, _ in pairs)
    mt = max(len(t) for _, t in pairs)
    trans = np.ones((vs, vt)) / vt
    align = uniform_align(ms, mt)
    counts = acounts = None
    entropies = []
    for phase in (1, 2):
        last = corpus_entropy(2, pairs, trans, align)
        entropies.append(last)
        for _ in range(iter1 if phase == 1 else iter2):
            if phase == 1:
                counts = expect1(pairs, trans)
                normalize(counts, 1, trans)
            else:
                counts, acounts = expect2(pairs, trans, align)
                normalize(counts, 1, trans)
                normalize(acounts, 3, align)
            entropy = corpus_entropy(2, pairs, trans, align)
            entropies.append(entropy)
            if entropy >= last:
                break
            last = entropy
    return trans, align, counts, acounts, entropies


def trans_lines(trans, counts, counted, threshold, nbest, src_words=None, trg_words=None):
    word_src_ = src_words.__getitem__ if src_words else word_src
    word_trg_ = trg_words.__getitem__ if trg_words else word_trg
    out = []
    for s in range(trans.shape[0]):
        row = trans[s]
        order = np.argsort(-row, kind="stable")[:nbest]
        for t in order:
            p = float(np.float32(row[t]))
            if not p > threshold:
                continue
            if counted:
                c = 0.0 if counts is None else counts[s, t]
                out.append("%s\t%s\t%.8f\t%.2f\n" % (word_src_(s), word_trg_(t), p, c))
            else:
                out.append("%s\t%s\t%r\n" % (word_src_(s), word_trg_(t), p))
    return "".join(out)


def align_lines(align, acounts, counted, threshold):
    trained = align.max(axis=3) != align.min(axis=3)
    out = []
    for x, y, j, i in np.argwhere(np.broadcast_to(trained[..., None], align.shape)):
        p = float(np.float32(align[x, y, j, i]))
        if not p > threshold:
            continue
        head = "%d\t%d\t%d\t%d\t" % (x + 1, y + 1, j + 1, i)
        if counted:
            c = 0.0 if acounts is None else acounts[x, y, j, i]
            out.append(head + "%.8f\t%.2f\n" % (p, c))
        else:
            out.append(head + "%r\n" % p)
    return "".join(out)


def decode_lines(pairs, trans, align):
    out = []
    for src, trg in pairs:
        ls, lt = len(src), len(trg)
        best = [0] * lt
        if lt and ls >= 2:
            p = align_block(align, ls, lt) * sub_matrix(trans, src, trg)
            for j in range(lt):
                arg, top = 0, p[0, j]
                for i in range(1, ls):
                    v = p[i, j]
                    if v > top or (np.isnan(top) and not np.isnan(v)):
                        arg, top = i, v
                best[j] = arg
        out.append(" ".join("%d-%d" % (j + 1, i) for j, i in enumerate(best)) + "\n")
    return "".join(out)


def load(src_lines, trg_lines):
    """Ids as the corpus loader gives them: the empty word first, then every
    word by first appearance, source before target in each pair."""
    src_words, trg_words = {"__NULL__": 0}, {}
    pairs = []
    for s, t in zip(src_lines, trg_lines):
        src = [0] + [src_words.setdefault(w, len(src_words)) for w in s.split(" ")]
        trg = [trg_words.setdefault(w, len(trg_words)) for w in t.split(" ")]
        pairs.append((src, trg))
    return pairs, list(src_words), list(trg_words)
