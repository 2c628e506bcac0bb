"""The aligner's core against a dense NumPy rendering of the models.

tests/align/core_driver.cpp trains with the core's training loop on a small
corpus of word ids (Model 1's loop, then Model 2's on the same tables, Model
1's last entropy handed on to Model 2 as the train command does) and writes
every output; the same run on dense arrays (tests/align/dense_reference.py)
must give identical table files and decoded alignments, and entropies and
scores equal to 1e-12 relative.
"""
import pathlib
import random
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "align"))
import dense_reference as ref  # noqa: E402

@pytest.fixture(scope="module")
def driver(core_objects, link_core):
    """The driver, linked against the core objects the session has built."""
    return link_core(core_objects, ROOT / "tests" / "align" / "core_driver.cpp")


def random_corpus(rng, n_pairs, vs, vt, max_src, max_trg, empty_ok):
    pairs = []
    for _ in range(n_pairs):
        ls = rng.randint(0 if empty_ok else 1, max_src)
        lt = rng.randint(0 if empty_ok else 1, max_trg)
        src = [0] + [rng.randint(1, vs - 1) for _ in range(ls)]
        trg = [rng.randint(0, vt - 1) for _ in range(lt)]
        pairs.append((src, trg))
    return pairs


def run_both(driver, tmp_path, pairs, vs, vt, iter1, iter2, threshold, nbest):
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(
        " ".join(map(str, s)) + " | " + " ".join(map(str, t)) + "\n" for s, t in pairs))
    subprocess.run([str(driver), str(corpus), str(vs), str(vt), str(iter1), str(iter2),
                    repr(threshold), "none" if nbest is None else str(nbest), str(tmp_path)],
                   check=True)
    trans, align, counts, acounts, entropies = ref.train(pairs, vs, vt, iter1, iter2)
    got = lambda name: (tmp_path / name).read_text()
    assert got("trans.txt") == ref.trans_lines(trans, counts, True, threshold, nbest)
    assert got("trans_plain.txt") == ref.trans_lines(trans, None, False, threshold, nbest)
    assert got("align.txt") == ref.align_lines(align, acounts, True, threshold)
    assert got("align_plain.txt") == ref.align_lines(align, None, False, threshold)
    assert got("decode.txt") == ref.decode_lines(pairs, trans, align)
    # The scores and the alignments of one pass, the alignments kept between.
    assert got("decode_kept.txt") == got("decode.txt")
    assert got("scores_kept.txt") == got("scores.txt")
    # Those that Model 2's last entropy pass kept, where it kept them.
    for name in ("scores_last.txt", "decode_last.txt"):
        if (tmp_path / name).exists():
            assert got(name) == got(name.replace("_last", "")), name
    expect = {
        "entropies.txt": entropies,
        "scores.txt": [ref.pair_entropy(2, s, t, trans, align) for s, t in pairs],
        "scores1.txt": [ref.pair_entropy(1, s, t, trans, align) for s, t in pairs],
    }
    for name, values in expect.items():
        lines = got(name).splitlines()
        assert len(lines) == len(values), name
        for text, want in zip(lines, values):
            assert float(text) == pytest.approx(want, rel=1e-12, abs=0), name
    return trans, counts


@pytest.mark.parametrize("seed, n_pairs, vs, vt, max_src, max_trg, iters, threshold, nbest", [
    (1, 6, 6, 5, 3, 3, (5, 5), 0.001, 100),
    (2, 30, 12, 14, 6, 7, (3, 4), 0.001, None),
    (3, 40, 9, 8, 5, 5, (2, 3), 0.05, 3),
    (4, 25, 20, 20, 4, 4, (4, 4), -1.0, -2),
    (5, 15, 7, 6, 8, 3, (1, 0), 0.0, 0),
    (6, 20, 10, 10, 3, 6, (0, 2), 0.01, 2),
    (7, 12, 5, 4, 6, 6, (0, 0), 0.2, None),
])
def test_core_matches_dense_training(driver, tmp_path, seed, n_pairs, vs, vt, max_src, max_trg,
                                     iters, threshold, nbest):
    rng = random.Random(seed)
    pairs = random_corpus(rng, n_pairs, vs, vt, max_src, max_trg, empty_ok=False)
    run_both(driver, tmp_path, pairs, vs, vt, *iters, threshold, nbest)


@pytest.mark.parametrize("seed", [11, 12, 13])
def test_core_matches_dense_with_empty_sides(driver, tmp_path, seed):
    # Sources of the empty word alone and empty targets, as character mode
    # makes them from empty lines.
    rng = random.Random(seed)
    pairs = random_corpus(rng, 30, 8, 7, 4, 4, empty_ok=True)
    pairs += [([0], [1, 2]), ([0, 3], []), ([0], [])]
    run_both(driver, tmp_path, pairs, 8, 7, 3, 3, 0.001, 100)


def test_vocabulary_words_outside_the_corpus(driver, tmp_path):
    # Words of the vocabulary that no pair holds keep the uniform start in
    # their rows and columns (implicit cells) and show up in the files.
    pairs = [([0, 1, 3], [0, 2]), ([0, 3], [2]), ([0, 1], [0, 0])]
    trans, counts = run_both(driver, tmp_path, pairs, 6, 5, 2, 2, 0.001, None)
    assert trans[5].tolist() == [0.2] * 5
    assert (tmp_path / "trans.txt").read_text().count("s5\t") == 5


@pytest.mark.parametrize("vocab, longest, kept", [(200, 6, True), (3, 30, False)])
def test_last_pass_keeps_the_scores_only_in_the_memory_it_gave_back(driver, tmp_path, vocab, longest, kept):
    # Model 2's last entropy pass keeps the scores and links when the spare
    # count table given back just before it is larger: so with many
    # distinct word pairs, and not with few words in long sentences.
    rng = random.Random(31)
    pairs = random_corpus(rng, 50, vocab, vocab, longest, longest, empty_ok=False)
    run_both(driver, tmp_path, pairs, vocab, vocab, 2, 3, 0.001, None)
    assert (tmp_path / "scores_last.txt").exists() == kept
    assert (tmp_path / "decode_last.txt").exists() == kept


@pytest.mark.parametrize("seed, iters", [(21, (5, 5)), (22, (1, 3)), (23, (3, 1)), (24, (8, 8))])
def test_one_count_table_gives_the_bytes_of_two(driver, tmp_path, seed, iters):
    # Without room for a second count table (limit 0) each E-step fills the
    # trainer's, and what makes the counts it replaces again is kept. Both
    # ways must write the same bytes, including the counts of the last step
    # when the entropy stops falling before the step limit.
    rng = random.Random(seed)
    pairs = random_corpus(rng, 40, 9, 8, 5, 5, empty_ok=True)
    corpus = tmp_path / "corpus.txt"
    corpus.write_text("".join(
        " ".join(map(str, s)) + " | " + " ".join(map(str, t)) + "\n" for s, t in pairs))
    outputs = {}
    for limit in ("1073741824", "0"):
        out = tmp_path / limit
        out.mkdir()
        subprocess.run([str(driver), str(corpus), "9", "8", *map(str, iters), "0.0", "none", str(out), limit],
                       check=True)
        outputs[limit] = {p.name: p.read_bytes() for p in sorted(out.iterdir())}
    two, one = outputs.values()
    # What Model 2's last entropy pass kept is what the passes of their own
    # write; with a single count table it gives none back, and keeps none.
    assert "scores_last.txt" not in one
    for name in ("scores_last.txt", "decode_last.txt"):
        if name in two:
            assert two.pop(name) == two[name.replace("_last", "")], name
    assert two.keys() == one.keys() and "entropies.txt" in two
    assert two == one
    assert len(two["entropies.txt"].splitlines()) >= 2
