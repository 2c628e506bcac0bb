"""korvo.common.vocab: the string enumerator and its C-level variables."""
import pickle

import pytest

from helpers import capsule_name
from korvo.common import vocab
from korvo.common.vocab import StringEnumerator


def test_ids_are_dense_in_order_of_first_registration():
    words = StringEnumerator()
    assert len(words) == 0
    assert words.append("__NULL__") == 0
    assert [words.str2id(w) for w in ["b", "", "a", "b", "__NULL__", "é"]] == [1, 2, 3, 1, 0, 4]
    assert words.append("a") == 3
    assert len(words) == 5
    assert [words.id2str(i) for i in range(5)] == ["__NULL__", "b", "", "a", "é"]


def test_id2str_indexes_like_a_list():
    words = StringEnumerator()
    for w in "xyz":
        words.append(w)
    assert words.id2str(-1) == "z"
    assert words.id2str(-3) == "x"
    for bad in (3, -4):
        with pytest.raises(IndexError, match="list index out of range"):
            words.id2str(bad)


@pytest.mark.parametrize("method", ["append", "str2id"])
def test_registration_takes_text_only(method):
    words = StringEnumerator()
    with pytest.raises(TypeError):
        getattr(words, method)(b"bytes")
    with pytest.raises(TypeError):
        getattr(words, method)(None)
    assert len(words) == 0


def test_enumerators_are_independent():
    a, b = StringEnumerator(), StringEnumerator()
    a.append("only in a")
    assert len(b) == 0
    assert b.str2id("only in a") == 0


def test_word_and_phrase_enumerators_are_published_as_variables():
    assert set(vocab.__capi__) == {"word_enum", "phrase_enum"}
    for capsule in vocab.__capi__.values():
        assert capsule_name(capsule) == "StringEnumerator *"
    # C-level only.
    assert not hasattr(vocab, "word_enum")
    assert not hasattr(vocab, "phrase_enum")


def test_enumerator_does_not_pickle_silently():
    words = StringEnumerator()
    words.append("a")
    with pytest.raises(TypeError):
        pickle.dumps(words)
