import collections
import functools
import math
import random

import pytest

from korvo.common import compat
from korvo.common import logging as korvo_logging
from korvo.metrics import bleu
from korvo.metrics.bleu import calc_breavity_penalty, calc_ngram_precision, eval_bleu, get_ngram_count

W = str.split


# The scoring rules written out in plain host code, as the oracle for the
# fast path and for sentences of other token and sequence types.
def ref_counts(words, n):
    counter = collections.defaultdict(int)
    for left in range(len(words) - n + 1):
        counter[tuple(words[left:left + n])] += 1
    return counter


def ref_precision(ref, hyp, n, smooth=False):
    ref_c, hyp_c = ref_counts(ref, n), ref_counts(hyp, n)
    total = correct = 0
    for gram, count in hyp_c.items():
        total += count
        correct += min(count, ref_c[gram])
    if total == 0:
        return 0.0
    if smooth and n >= 2:
        return (correct + 1) / float(total + 1)
    return correct / float(total)


def ref_bleu(ref, hyp, order=4, smooth=False):
    precisions = [ref_precision(ref, hyp, n, smooth) for n in range(1, order + 1)]
    if len(hyp) >= len(ref):
        penalty = 1.0
    else:
        penalty = math.exp(1 - len(ref) / float(len(hyp)))
    return math.pow(functools.reduce(float.__mul__, precisions), 1.0 / order) * penalty


def test_module_binds_its_helpers():
    assert bleu.defaultdict is collections.defaultdict
    assert bleu.math is math
    assert bleu.reduce is compat.reduce
    assert bleu.logging is korvo_logging
    assert bleu.dprint is korvo_logging.debug_print


@pytest.mark.parametrize(
    "ref, hyp, kwargs, expected",
    [
        ("a b c d", "a b c d", {}, 1.0),
        ("a b c d", "a b c", {}, 0.0),
        ("a b c d", "a b c", {"smooth": True}, 0.0),
        ("", "", {}, 0.0),
        ("", "a b", {}, 0.0),
        ("", "a b", {"smooth": True}, 0.0),
        ("a b c", "a c b", {"order": 2}, 0.0),
        ("a b c", "a c b", {"order": 2, "smooth": True}, 0.5773502691896257),
        ("a b c d", "a b", {"order": 2}, 0.36787944117144233),
        ("a b c d", "a b", {}, 0.0),
        ("a b c d e", "a x c", {"order": 1}, math.exp(1 - 5 / 3) * (2 / 3)),
        ("a b", "a b x y z", {"order": 2}, math.pow(0.4 * 0.25, 0.5)),
    ],
)
def test_worked_examples(ref, hyp, kwargs, expected):
    assert eval_bleu(W(ref), W(hyp), **kwargs) == expected
    assert type(eval_bleu(W(ref), W(hyp), **kwargs)) is float


def test_clipping_and_precision_forms():
    assert calc_ngram_precision(["a"], W("a a a a"), 1) == 0.25
    assert calc_ngram_precision(["a"], W("a a a a"), 1, smooth=True) == 0.25
    assert calc_ngram_precision(W("a b c"), W("a c b"), 2, True) == 1 / 3
    assert calc_ngram_precision(W("a b c"), W("a c b"), 2) == 0.0
    assert calc_ngram_precision(W("a b"), ["a"], 2, smooth=True) == 0.0
    assert calc_breavity_penalty(W("a b"), W("a b c")) == 1.0
    assert calc_breavity_penalty(W("a b c d"), W("a b")) == math.exp(-1)
    assert calc_breavity_penalty([], []) == 1.0


def test_ngram_counter_is_a_real_defaultdict():
    counts = get_ngram_count(W("a b a b"), 2)
    assert type(counts) is collections.defaultdict and counts.default_factory is int
    assert list(counts.items()) == [(("a", "b"), 2), (("b", "a"), 1)]
    assert counts[("z", "z")] == 0
    assert ("z", "z") in counts
    assert get_ngram_count(("a", "b"), 1) == get_ngram_count(["a", "b"], 1) == {("a",): 1, ("b",): 1}
    assert get_ngram_count(W("a b"), 3) == {}
    assert get_ngram_count(W("a b"), 0) == {(): 3}
    # The host's slice rules for n below 0: words[left:left - 1].
    assert get_ngram_count(W("a b c"), -1) == ref_counts(W("a b c"), -1)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: eval_bleu(["a"], []), ZeroDivisionError, "float division"),
        (lambda: calc_breavity_penalty(["a"], []), ZeroDivisionError, "float division"),
        (lambda: eval_bleu(["a"], ["a"], 0), TypeError, "reduce() of empty iterable with no initial value"),
        (lambda: eval_bleu(["a"], [], 0), ZeroDivisionError, "float division"),
        (lambda: eval_bleu(["a"], ["a"], 2.0), TypeError, "'float' object cannot be interpreted as an integer"),
        (lambda: get_ngram_count([["a"]], 1), TypeError, "unhashable type: 'list'"),
        (lambda: eval_bleu([["a"]], ["a"]), TypeError, "unhashable type: 'list'"),
        (lambda: eval_bleu(["a"]), TypeError, "eval_bleu() missing 1 required positional argument: 'hyp'"),
        (lambda: eval_bleu(["a"], ["a"], 4, False, 1), TypeError,
         "eval_bleu() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda: calc_ngram_precision(ref=["a"], hyp=["a"], m=1), TypeError,
         "calc_ngram_precision() got an unexpected keyword argument 'm'"),
        (lambda: get_ngram_count(5, 1), TypeError, "object of type 'int' has no len()"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


def random_sentence(rng, alphabet, longest):
    return [rng.choice(alphabet) for _ in range(rng.randint(0, longest))]


@pytest.mark.parametrize("seed", range(4))
def test_scores_are_bit_identical_to_the_rules(seed):
    rng = random.Random(seed)
    alphabet = ["a", "b", "c", "d", "ab", "é"][: 2 + seed]
    for _ in range(400):
        ref = random_sentence(rng, alphabet, 14)
        hyp = random_sentence(rng, alphabet, 14)
        if ref and not hyp:
            continue
        order = rng.randint(1, 6)
        smooth = rng.random() < 0.5
        expected = ref_bleu(ref, hyp, order, smooth)
        assert eval_bleu(ref, hyp, order, smooth) == expected
        n = rng.randint(1, 5)
        assert calc_ngram_precision(ref, hyp, n, smooth) == ref_precision(ref, hyp, n, smooth)
        assert get_ngram_count(hyp, n) == ref_counts(hyp, n)


class Token:
    """A token that equals its text but is not one: takes the host path."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Token) and other.text == self.text

    def __hash__(self):
        return hash(self.text)


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda words: [Token(w) for w in words], id="objects"),
        pytest.param(lambda words: [float(len(w)) for w in words], id="floats"),
        pytest.param(lambda words: [ord(w[0]) for w in words], id="ints"),
        pytest.param(lambda words: "".join(w[0] for w in words), id="text-as-sentence"),
        pytest.param(lambda words: collections.deque(words), id="deque"),
    ],
)
def test_other_tokens_and_sequences_score_by_the_same_rules(convert):
    rng = random.Random(5)
    for _ in range(150):
        ref = convert(random_sentence(rng, ["a", "b", "c"], 10))
        hyp = convert(random_sentence(rng, ["a", "b", "c"], 10))
        if len(ref) and not len(hyp):
            continue
        if isinstance(ref, collections.deque):
            # Deques take no slices: the counter's slicing fails as the host's does.
            if len(ref):
                with pytest.raises(TypeError, match="sequence index must be integer, not 'slice'"):
                    eval_bleu(ref, hyp)
            continue
        order = rng.randint(1, 4)
        smooth = rng.random() < 0.5
        assert eval_bleu(ref, hyp, order, smooth) == ref_bleu(ref, hyp, order, smooth)


def test_list_and_tuple_ngrams_are_equal_keys():
    assert eval_bleu(("a", "b", "c"), ["a", "b", "c"]) == eval_bleu(["a", "b", "c"], ("a", "b", "c")) == 0.0
    assert eval_bleu(("a", "b", "c", "d"), ["a", "b", "c", "d"]) == 1.0
    assert eval_bleu([1, 2, 3, 4], (1, 2, 3, 4)) == 1.0
    # 1 and "1" are different tokens; True equals 1.
    assert eval_bleu([1], ["1"], 1) == 0.0
    assert eval_bleu([1], [True], 1) == 1.0


def test_truth_of_smooth_is_asked_per_order_with_ngrams():
    asked = []

    class Flag:
        def __bool__(self):
            asked.append(1)
            return True

    assert eval_bleu(W("a b c"), W("a c"), 4, Flag()) == ref_bleu(W("a b c"), W("a c"), 4, True)
    assert len(asked) == 2
