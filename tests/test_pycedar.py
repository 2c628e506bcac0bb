"""The package's trie dictionaries (korvo._pycedar, bound as `pycedar` by the
string ID maps and the rule tables)."""
import pickle
import random

import pytest

from korvo import _pycedar as pycedar


def filled(*keys):
    d = pycedar.dict(str)
    for i, k in enumerate(keys, 1):
        d[k] = i
    return d


def test_store_lookup_count_and_membership():
    d = pycedar.dict()
    assert len(d) == d.num_keys() == 0
    d["ab"] = 1
    d.update("abc", 2)
    d.update("ab", 7)
    assert d["ab"] == 7 and d["abc"] == 2
    assert len(d) == d.num_keys() == 2
    assert "ab" in d and "a" not in d and 5 not in d
    with pytest.raises(KeyError):
        d["a"]


@pytest.mark.parametrize("key", ["", "a\0b", "\0", "日本語", "😀x", "a" * 1000])
def test_any_text_is_its_own_key(key):
    d = filled("a", "ab")
    d[key] = 42
    assert d[key] == 42 and key in d
    assert len(d) == 3
    node = d.get_node(key)
    assert d.trie.suffix(*node.track()) == node.key() == key
    assert list(d.find_keys(key))[0] == key


def test_empty_key_is_the_root():
    d = filled("x")
    assert d.get_node("").track() == (0, 0) and d.trie.suffix(0, 0) == ""
    assert "" not in d and list(d.find_keys("")) == ["x"]
    d.update("", 1)
    assert d.get_node("").track() == (0, 0)
    assert d.trie.suffix(0, 0) == ""
    assert list(d.find_keys("")) == ["", "x"]


def test_tracks_name_their_keys_and_survive_pickling():
    d = filled("das haus", "house", "0.5", "0-0 1-1", "home |COL| house")
    tracks = {k: d.get_node(k).track() for k in d.find_keys("")}
    assert all(d.trie.suffix(*t) == k for k, t in tracks.items())
    assert tracks["house"][1] == len("house")
    back = pickle.loads(pickle.dumps(d))
    assert {k: back.get_node(k).track() for k in back.find_keys("")} == tracks
    assert all(back.trie.suffix(*t) == k for k, t in tracks.items())


@pytest.mark.parametrize("track, error", [
    ((99, 1), ValueError),         # no such node
    ((1, 3), ValueError),          # node 1 holds "ab", of length 2
    ((0, 1), ValueError),          # the root's key is empty
    ((-1, 1), OverflowError),
    ((1, -1), OverflowError),
])
def test_foreign_tracks_are_refused(track, error):
    d = filled("ab")
    with pytest.raises(error):
        d.trie.suffix(*track)


def test_erase_frees_the_node_and_stale_nodes_refuse():
    d = filled("a", "b")
    node = d.get_node("a")
    d.erase("a")
    assert len(d) == 1 and "a" not in d
    with pytest.raises(ValueError):
        node.key()
    with pytest.raises(KeyError):
        d.erase("a")
    with pytest.raises(KeyError):
        d.get_node("a")


def test_enumeration_is_in_code_point_order():
    keys = ["b", "ab", "abc", "a", "ア", "z", "aé", "a\0"]
    d = filled(*keys)
    assert list(d.find_keys("")) == sorted(keys)
    assert list(d.find_keys("a")) == sorted(k for k in keys if k.startswith("a"))
    assert list(d.find_keys("a", force=False)) == list(d.find_keys("a"))
    assert [n.key() for n in d.nodes()] == keys  # node order: the order of first storing
    assert [(r.key(), r.value()) for r in d.predict("ab")] == [("ab", 2), ("abc", 3)]
    assert list(d.find_keys("q")) == []


def test_walk_resumes_after_changes():
    d = filled("a", "b", "c", "d")
    walk = d.find_keys("")
    assert next(walk) == "a"
    d.erase("b")
    d["bb"] = 5
    d["0"] = 5
    assert list(walk) == ["bb", "c", "d"]


@pytest.mark.parametrize("state", [
    b"", b"garbage", b"KVTRIE01", b"KVTRIE01" + b"\xff" * 8,
])
def test_a_bad_pickled_form_is_refused_whole(state):
    d = pycedar.dict.__new__(pycedar.dict)
    with pytest.raises(ValueError):
        d.__setstate__(state)


def test_a_forged_duplicate_or_invalid_key_is_refused():
    state = filled("aa", "ab").__getstate__()
    for last in (b"a", b"\xff"):
        forged = state[:-1] + last
        with pytest.raises(ValueError):
            pycedar.dict.__new__(pycedar.dict).__setstate__(forged)


@pytest.mark.parametrize("call", [
    lambda d: d.update(b"k", 1),
    lambda d: d.update("k", "1"),
    lambda d: d.update("k", 2**63),
    lambda d: d.update("\ud800", 1),
])
def test_bad_keys_and_values_raise_and_change_nothing(call):
    d = filled("a")
    with pytest.raises((TypeError, OverflowError, UnicodeEncodeError)):
        call(d)
    assert list(d.find_keys("")) == ["a"]


def test_values_are_64_bit():
    d = pycedar.dict()
    d["max"], d["min"] = 2**63 - 1, -2**63
    assert (d["max"], d["min"]) == (2**63 - 1, -2**63)


def test_randomised_against_a_dict():
    rng = random.Random(7)
    alphabet = "ab\0é日"
    d, model = pycedar.dict(str), {}
    for step in range(6000):
        key = "".join(rng.choice(alphabet) for _ in range(rng.randrange(5)))
        action = rng.randrange(5)
        if action < 2:
            d[key] = step
            model[key] = step
        elif action == 2:
            if key in model:
                d.erase(key)
                del model[key]
            else:
                with pytest.raises(KeyError):
                    d.erase(key)
        elif action == 3:
            prefix = key[: len(key) // 2]
            assert list(d.find_keys(prefix)) == sorted(k for k in model if k.startswith(prefix))
        else:
            d = pickle.loads(pickle.dumps(d))
        assert len(d) == len(model)
        assert (key in d) == (key in model)
        if key in model:
            assert d[key] == model[key]
            assert d.trie.suffix(*d.get_node(key).track()) == key


def test_setstate_replaces_a_live_dictionary_and_checks_first():
    d = filled("a", "b")
    walk = d.find_keys("")
    assert next(walk) == "a"
    d.__setstate__(filled("zz").__getstate__())
    assert list(d.find_keys("")) == ["zz"]
    assert list(walk) == ["zz"]
    with pytest.raises(ValueError):
        d.__setstate__(b"bad")
    with pytest.raises(TypeError):
        d.__setstate__("bad")
    assert list(d.find_keys("")) == ["zz"]
    bare = pycedar.dict.__new__(pycedar.dict)
    with pytest.raises(TypeError):
        bare["a"]
