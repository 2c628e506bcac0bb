import itertools
import random

import pytest

from helpers import context_positions, placement_orders, placement_tau
from korvo.metrics import ribes
from korvo.metrics.ribes import calc_kendalls_tau, find_context

W = str.split


def test_module_binds_combinations():
    assert ribes.combinations is itertools.combinations


@pytest.mark.parametrize(
    "hyp, ref, expected",
    [
        ("a b c d", "a b c d", 1.0),
        ("a b c", "c b a", 0.0),
        ("", "", 0.0),
        ("a b", "", 0.0),
        ("", "a b", 0.0),
        ("a b", "c d", 0.0),
        ("a", "a", 1.0),
        ("a a", "a a", 0.0),
        ("the cat saw the dog", "the dog saw the cat", 0.2),
        ("a b x c b", "c b a b x", 0.4),
        ("b w x w c", "b w c", 0.8333333333333334),
    ],
)
def test_worked_examples(hyp, ref, expected):
    result = calc_kendalls_tau(W(hyp), W(ref))
    assert result == expected and type(result) is float
    assert calc_kendalls_tau(tuple(W(hyp)), tuple(W(ref))) == expected


@pytest.mark.parametrize(
    "context, target, expected",
    [
        ([], W("a b c"), [0, 1, 2]),
        (W("a b"), W("a b a b"), [0, 2]),
        (W("b c"), W("a b"), []),
        (W("a"), [], []),
        ([], [], []),
        (W("a b c"), W("a b"), []),
        (("a", "b"), W("a b a b"), []),
        ((), ("a", "b"), [0, 1]),
        ([1, 2], [1, 2, 1, 2], [0, 2]),
        ([1.0], [1, True, 2], [0, 1]),
        ("ab", "abab", [0, 2]),
    ],
)
def test_find_context(context, target, expected):
    assert find_context(context, target) == expected
    assert find_context(target_words=target, context=context) == expected


def random_sentence(rng, alphabet, longest):
    return [rng.choice(alphabet) for _ in range(rng.randint(0, longest))]


@pytest.mark.parametrize("seed", range(4))
def test_random_sentences_follow_the_rules(seed):
    rng = random.Random(seed)
    alphabet = ["a", "b", "c", "d", "e"][: 1 + seed]
    for _ in range(600):
        hyp = random_sentence(rng, alphabet, 12)
        ref = random_sentence(rng, alphabet, 12)
        assert calc_kendalls_tau(hyp, ref) == placement_tau(placement_orders(hyp, ref)), (hyp, ref)
        context = hyp[: rng.randint(0, 3)]
        assert find_context(context, ref) == context_positions(context, ref)


class Token:
    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Token) and other.text == self.text

    __hash__ = None  # compared, never hashed


@pytest.mark.parametrize(
    "convert_hyp, convert_ref",
    [
        pytest.param(lambda s: [Token(w) for w in s], lambda s: [Token(w) for w in s], id="unhashable-objects"),
        pytest.param(lambda s: [ord(w) for w in s], lambda s: [ord(w) for w in s], id="ints"),
        pytest.param(lambda s: "".join(s), lambda s: "".join(s), id="texts"),
        pytest.param(list, tuple, id="list-and-tuple"),
        pytest.param(tuple, list, id="tuple-and-list"),
        pytest.param(lambda s: [float(ord(w)) for w in s], lambda s: [ord(w) for w in s], id="floats-and-ints"),
    ],
)
def test_other_tokens_and_sequences_follow_the_same_rules(convert_hyp, convert_ref):
    rng = random.Random(9)
    for _ in range(300):
        hyp = convert_hyp(random_sentence(rng, ["a", "b", "c"], 9))
        ref = convert_ref(random_sentence(rng, ["a", "b", "c"], 9))
        assert calc_kendalls_tau(hyp, ref) == placement_tau(placement_orders(hyp, ref)), (hyp, ref)


def test_mixed_sequence_kinds_place_unique_words_only():
    # a b a c against the same words: only b and c are unique, in order.
    assert calc_kendalls_tau(W("c a b a"), tuple(W("b a c a"))) == 0.0
    assert calc_kendalls_tau(W("a b a c"), tuple(W("a b a c"))) == 1.0
    assert calc_kendalls_tau(W("a b a c"), W("a b a c")) == 1.0


def test_long_repetitive_sentences():
    same = ["w"] * 2000
    assert calc_kendalls_tau(same, same) == 0.0
    marked = same[:]
    marked[700] = "x"
    marked[1500] = "y"
    # Every word is placed by a unique context around the two marks.
    assert calc_kendalls_tau(marked, marked) == 1.0


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: calc_kendalls_tau(["a"]), TypeError, "calc_kendalls_tau() missing 1 required positional argument: 'ref'"),
        (lambda: calc_kendalls_tau(["a"], ["a"], ["a"]), TypeError,
         "calc_kendalls_tau() takes 2 positional arguments but 3 were given"),
        (lambda: find_context(context=[], target=[]), TypeError,
         "find_context() got an unexpected keyword argument 'target'"),
        (lambda: calc_kendalls_tau({"a", "b"}, ["a"]), AttributeError, "'set' object has no attribute 'count'"),
        (lambda: find_context([], 3), TypeError, "object of type 'int' has no len()"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message
