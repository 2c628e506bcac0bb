"""korvo.data_structs.trie: IDMap, TwoWayIDMap and Dict."""
import gc
import pickle
import random

import pytest

from korvo.common import compat
from korvo.data_structs import trie
from korvo.data_structs.trie import Dict, IDMap, TwoWayIDMap


# ------------------------------------------------------------------ module

def test_module_contents_and_docs():
    import logging
    import sys
    from korvo import _pycedar
    from korvo.backends import buildshim
    assert trie.__doc__ == "Dictionaries and ID Maps implemented by Double-Array Trie"
    assert IDMap.__doc__ == "auto mapping class from string to unique int"
    assert TwoWayIDMap.__doc__ == "auto mapping class from string to unique int and vice versa"
    assert Dict.__doc__ == "mapping class from string to any object"
    assert trie.logging is logging and trie.sys is sys and trie.compat is compat
    assert trie.pycedar is _pycedar and trie.buildshim is buildshim
    assert trie.logger is logging.getLogger("korvo.data_structs.trie")
    assert issubclass(TwoWayIDMap, IDMap)
    assert IDMap.__module__ == "korvo.data_structs.trie"


@pytest.mark.parametrize("cls", [IDMap, Dict])
def test_constructors_take_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1)
    with pytest.raises(TypeError):
        cls(x=1)


# ------------------------------------------------------------------- IDMap

@pytest.mark.parametrize("cls", [IDMap, TwoWayIDMap])
def test_ids_are_dense_and_freed_ids_are_reused_newest_first(cls):
    m = cls()
    assert [m.append(k) for k in "abc"] == [1, 2, 3]
    assert m.append("b") == 2
    assert m.remove("b") == 2
    assert m.append("d") == 2
    assert m.append("e") == 4
    assert m.remove("a") == 1 and m.remove("c") == 3
    assert m.append("f") == 3 and m.append("g") == 1
    assert len(m) == 4


@pytest.mark.parametrize("empty", ["", None])
def test_the_empty_key(empty):
    m = IDMap()
    assert len(m) == 0 and m.str2id("") == m.str2id(None) == -1
    assert list(m.keys()) == []
    assert m[empty] == 0 and m.append("") == 0
    assert len(m) == 1 and m.str2id(None) == 0
    m.append("a")
    assert list(m.keys()) == ["", "a"] and list(m.items()) == [("", 0), ("a", 1)]
    assert list(m.ids()) == [0, 1]
    assert None not in m and "" in m and m.__has__(None)
    assert m.remove(empty) == 0
    assert len(m) == 1 and list(m.ids()) == [1]
    with pytest.raises(KeyError) as e:
        m.remove(empty)
    assert e.value.args == (empty,)


def test_item_access_adds_and_deletion_removes():
    m = IDMap()
    assert m["x"] == 1 and len(m) == 1
    del m["x"]
    assert len(m) == 0 and m.str2id("x") == -1
    with pytest.raises(KeyError) as e:
        del m["x"]
    assert e.value.args == ("x",)


def test_has_and_membership():
    m = IDMap()
    m.append("a")
    assert m.__has__("a") and "a" in m
    m.remove("a")
    assert not m.__has__("a") and "a" not in m
    assert 5 not in m


@pytest.mark.parametrize("cls, name", [
    (IDMap, "korvo.data_structs.trie.IDMap"),
    (TwoWayIDMap, "korvo.data_structs.trie.TwoWayIDMap"),
])
def test_key_type_errors(cls, name):
    m = cls()
    with pytest.raises(NotImplementedError, match=f"^Subscript assignment not supported by {name}$"):
        m["k"] = 1
    for bad in (1, b"k", type("S", (str,), {})("k")):
        with pytest.raises(TypeError, match=f"^Expected unicode, got {type(bad).__name__}$"):
            m[bad]
        with pytest.raises(TypeError, match=f"^Expected unicode, got {type(bad).__name__}$"):
            del m[bad]
        with pytest.raises(TypeError, match=f"^Expected unicode, got {type(bad).__name__}$"):
            m.__has__(bad)
        for method in (m.append, m.remove, m.str2id):
            with pytest.raises(TypeError, match=(
                    rf"^Argument 'key' has incorrect type \(expected str, got {type(bad).__name__}\)$")):
                method(bad)
    assert len(m) == 0


@pytest.mark.parametrize("cls", [IDMap, TwoWayIDMap])
def test_a_key_that_cannot_be_stored_changes_nothing(cls):
    m = cls()
    m.append("a")
    m.remove("a")
    with pytest.raises(UnicodeEncodeError):
        m.append("\ud800")
    assert m.str2id("\ud800") == -1
    assert len(m) == 0
    assert m.append("b") == 1  # the freed ID was not lost


def test_host_subclass_overrides_reach_the_internal_calls():
    class Fixed(IDMap):
        def str2id(self, key):
            return 5

    m = Fixed()
    assert m["x"] == 5 and m.append("x") == 5
    assert m.__has__("anything") and len(m) == 0

    calls = []

    class Logged(IDMap):
        def append(self, key):
            calls.append(key)
            return super().append(key)

    m = Logged()
    assert m["k"] == 1 and calls == ["k"]

    class Bad(IDMap):
        def str2id(self, key):
            return "no"

    with pytest.raises(TypeError):
        Bad().append("x")


def test_subclass_keys_drive_iteration():
    class Keys(IDMap):
        def keys(self):
            return iter(["q"])

    m = Keys()
    m.append("a")
    assert list(m) == ["q"] and "q" in m and "a" not in m


def test_pickling_keeps_ids_order_and_next_ids():
    m = IDMap()
    for k in ["", "a", "b", "c", "d"]:
        m.append(k)
    m.remove("b")
    m.remove("d")
    m.append("e")
    back = pickle.loads(pickle.dumps(m))
    assert list(back.items()) == list(m.items())
    assert len(back) == len(m)
    assert [back.append(k) for k in "xyz"] == [m.append(k) for k in "xyz"]


@pytest.mark.parametrize("cls", [IDMap, Dict])
@pytest.mark.parametrize("key", ["x" * 32, "x" * 64, "é" + "x" * 32, "x" * 31 + "é"])
def test_pickles_load_whatever_the_key_lengths(cls, key):
    m = cls()
    if cls is Dict:
        m[key] = 1
    else:
        m.append(key)
    back = pickle.loads(pickle.dumps(m))
    assert list(back.items()) == list(m.items())


def test_pickled_form_and_checksum():
    m = IDMap()
    m.append("a")
    func, args, state = m.__reduce__()
    assert func is trie._unpickle_IDMap and args == (IDMap, 0x319b63f, None)
    assert state[1:] == (0, []) and state[0].num_keys() == 1
    with pytest.raises(pickle.PickleError, match=(
            r"^Incompatible checksums \(1 vs 0x319b63f = \(dict, numEmpty, unusedIDs\)\)$")):
        trie._unpickle_IDMap(IDMap, 1, None)
    bare = trie._unpickle_IDMap(IDMap, 0x319b63f, None)
    assert bare.str2id("a") == -1
    with pytest.raises(Exception):
        bare.append("a")


@pytest.mark.parametrize("cls", [IDMap, Dict])
@pytest.mark.parametrize("protocol", [0, 1])
def test_pickling_before_protocol_2_says_what_it_needs(cls, protocol):
    with pytest.raises(TypeError, match=f"^pickling {cls.__name__} needs protocol 2 or later, not protocol {protocol}$"):
        pickle.dumps(cls(), protocol)


def test_subclass_pickling_carries_the_instance_dict():
    m = Sub()
    m.append("a")
    m.note = "kept"
    back = pickle.loads(pickle.dumps(m))
    assert type(back) is Sub and back.note == "kept" and back.str2id("a") == 1


class Sub(IDMap):
    pass


@pytest.mark.parametrize("state, error, message", [
    ([], TypeError, "^Expected tuple, got list$"),
    (None, TypeError, "^'NoneType' object is not subscriptable$"),
    ((None, 0, ()), TypeError, "^Expected list, got tuple$"),
    ((None, 2**40, []), OverflowError, None),
])
def test_restoring_checks_the_state(state, error, message):
    m = IDMap()
    with pytest.raises(error, match=message):
        m.__setstate__(state)


@pytest.mark.parametrize("freed", [[0], [-3], ["x"]])
def test_restored_freed_ids_are_checked_at_use(freed):
    m = IDMap()
    m.__setstate__((trie.pycedar.dict(), 0, freed))
    with pytest.raises((ValueError, TypeError)):
        m.append("a")
    assert len(m) == 0 and m.str2id("a") == -1


def test_iteration_while_changing_never_fails():
    m = IDMap()
    for k in "abcdef":
        m.append(k)
    seen = []
    for k in m.keys():
        seen.append(k)
        if k == "b":
            m.remove("c")
            m.append("bb")
            m.append("a0")
    assert seen == ["a", "b", "bb", "d", "e", "f"]


def test_cycles_through_the_fields_are_collected():
    class Holder(IDMap):
        pass

    m = Holder()
    m.me = m
    m.append("a")
    import weakref
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None


# ------------------------------------------------------------- TwoWayIDMap

def test_two_way_basics():
    m = TwoWayIDMap()
    assert list(m.ids()) == list(m.keys()) == list(m.items()) == [] and len(m) == 0
    with pytest.raises(IndexError) as e:
        m.id2str(0)
    assert e.value.args == ("",)
    assert m.append("a") == 1 and m.append("b") == 2 and m.append("a") == 1
    assert m.id2str(2) == "b"
    assert list(m.items()) == [(1, "a"), (2, "b")]
    assert m[""] == 0 and m.id2str(0) == ""
    assert list(m.ids()) == [0, 1, 2] and list(m.keys()) == ["a", "b"]
    assert "" not in m and m.__has__("")
    assert m.remove("a") == 1
    with pytest.raises(IndexError) as e:
        m.id2str(1)
    assert e.value.args == ("",)
    assert list(m.ids()) == [0, 2]
    assert m.append("c") == 1 and m.id2str(1) == "c"


def test_two_way_purge():
    m = TwoWayIDMap()
    for k in "abc":
        m.append(k)
    m.remove("b")
    m.remove("c")
    m.purge()
    assert list(m.ids()) == [1]
    assert m.append("d") == 3 and m.id2str(3) == "d"
    with pytest.raises(IndexError):
        m.id2str(2)
    assert m.append("e") == 2 and m.id2str(2) == "e"
    m.purge()
    assert list(m.items()) == [(1, "a"), (2, "e"), (3, "d")]


@pytest.mark.parametrize("num, error", [(-1, IndexError), (99, IndexError), (2**70, OverflowError),
                                        (1.0, TypeError), ("1", TypeError)])
def test_id2str_outside_the_list(num, error):
    m = TwoWayIDMap()
    m.append("a")
    with pytest.raises(error):
        m.id2str(num)


def test_two_way_generators_stop_at_the_current_end():
    m = TwoWayIDMap()
    for k in "abcd":
        m.append(k)
    ids, refilled = m.ids(), m.ids()
    assert next(ids) == 1 and next(refilled) == 1
    m.remove("c")
    m.remove("d")
    m.purge()
    assert list(ids) == [2]
    # Slot 4 comes back before the loop reaches it; slot 5 lies past the end
    # the loop fixed when it started.
    assert m.append("e") == 4 and m.append("f") == 3 and m.append("g") == 5
    assert list(refilled) == [2, 3, 4]


def test_two_way_keeps_non_ascii_keys_exactly():
    m = TwoWayIDMap()
    keys = ["日本語", "é", "😀", "a\0b"]
    ids = [m.append(k) for k in keys]
    assert [m.id2str(i) for i in ids] == keys
    assert list(m.keys()) == keys and [k for _, k in m.items()] == keys


def test_two_way_refuses_pickling_and_points_to_idmap():
    m = TwoWayIDMap()
    refusal = ("self.keyList cannot be converted to a Python object for pickling: TwoWayIDMap cannot be pickled "
               "(IDMap can)")
    for call in (lambda: pickle.dumps(m), lambda: pickle.dumps(m, protocol=0), m.__reduce__,
                 lambda: m.__setstate__(())):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == refusal


def test_two_way_overrides_and_far_ids():
    class Small(TwoWayIDMap):
        def str2id(self, key):
            return 5

    m = Small()
    assert m["x"] == 5 and m.id2str(5) == "x"

    class Far(TwoWayIDMap):
        def str2id(self, key):
            return 1 << 30

    with pytest.raises(ValueError):
        Far().append("x")


def test_two_way_uses_a_replaced_compat_conversion(monkeypatch):
    m = TwoWayIDMap()
    monkeypatch.setattr(compat, "to_bytes", lambda key: key.upper().encode())
    monkeypatch.setattr(compat, "to_str", lambda data: data.decode() + "!")
    m.append("ab")
    assert m.id2str(1) == "AB!"


def test_two_way_without_constructor_fails_cleanly():
    m = TwoWayIDMap.__new__(TwoWayIDMap)
    assert list(m.ids()) == []
    with pytest.raises(IndexError):
        m.id2str(0)
    with pytest.raises(Exception):
        m.append("a")


# -------------------------------------------------------------------- Dict

def test_dict_basics():
    d = Dict()
    assert len(d) == 0 and list(d.keys()) == list(d.values()) == list(d.items()) == []
    assert d.get("a") is None and d.get("a", 5) == 5
    with pytest.raises(KeyError) as e:
        d["a"]
    assert e.value.args == ("a",)
    d["a"] = 1
    d["b"] = 2
    assert len(d) == 2 and d["a"] == 1 and d.get("b") == 2 and "a" in d
    assert list(d.items()) == [("a", 1), ("b", 2)]
    assert list(d) == list(d.keys()) == ["a", "b"] and list(d.values()) == [1, 2]


def test_dict_empty_key():
    d = Dict()
    d["z"] = 1
    d[""] = "empty"
    assert list(d.keys())[0] == "" and list(d.values())[0] == "empty"
    assert "" in d and d.get(None) == "empty"
    with pytest.raises(KeyError) as e:
        d[None]
    assert e.value.args == (None,)
    with pytest.raises(KeyError):
        d.__has__("")


def test_dict_remove_and_reuse():
    d = Dict()
    d["a"] = 1
    d["b"] = 2
    d[""] = 0
    assert d.remove("a") == 1
    assert d.get("a") is None and "a" not in d and len(d) == 2
    with pytest.raises(KeyError):
        d["a"]
    d["c"] = 3
    assert d.__reduce__()[2][1] == [0, 3, 2]  # the freed slot was reused
    with pytest.raises(KeyError) as e:
        d.remove("x")
    assert e.value.args == ("x",) and d.get("") == 0
    with pytest.raises(TypeError):
        d.remove(key="c")
    del d["c"]
    assert "c" not in d


def test_dict_setdefault():
    d = Dict()
    d["a"] = 1
    assert d.setdefault("a", 10) == 1 and d["a"] == 1
    assert d.setdefault(key="b", value=10) == 10 and d["b"] == 10
    assert d.setdefault(None, 5) == 5 and d.get("") == 5
    assert d.setdefault(None, 6) == 5  # None is the empty key, already holding 5


def test_dict_none_values_and_wrong_keys():
    d = Dict()
    d["a"] = None
    assert d.get("a", 1) is None and len(d) == 1 and list(d.keys()) == ["a"]
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        d[5] = 1
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected str, got int\)$"):
        d.get(5)
    with pytest.raises(KeyError) as e:
        d[5]
    assert e.value.args == (5,)
    assert d.__has__(5) is False
    S = type("S", (str,), {})
    with pytest.raises(TypeError, match="^Expected unicode, got S$"):
        d[S("a")]


def test_dict_overrides_are_honoured():
    class Defaulting(Dict):
        def get(self, key, default=None):
            return ("got", key)

        def remove(self, key):
            removed.append(key)
            return Dict.remove(self, key)

    removed = []
    d = Defaulting()
    d["a"] = 1
    assert d["a"] == ("got", "a")
    del d["a"]
    assert removed == ["a"] and len(d) == 0

    class Walked(Dict):
        def keys(self):
            return iter(["ghost"])

    w = Walked()
    w["a"] = 1
    with pytest.raises(KeyError):
        w["a"]  # the walk decides membership
    assert w.setdefault("a", 2) == 2


def test_dict_pickling():
    d = Dict()
    d[""] = "e"
    for k in "abcd":
        d[k] = k.upper()
    d.remove("b")
    d["x"] = "X"
    back = pickle.loads(pickle.dumps(d))
    assert list(back.items()) == list(d.items())
    back["y"] = 1
    d["y"] = 1
    assert back.__reduce__()[2][1] == d.__reduce__()[2][1]
    with pytest.raises(pickle.PickleError, match=(
            r"^Incompatible checksums \(7 vs 0x775ef3e = \(idmap, objectList\)\)$")):
        trie._unpickle_Dict(Dict, 7, None)


@pytest.mark.parametrize("state, message", [
    ((5, []), "^Cannot convert int to korvo.data_structs.trie.IDMap$"),
    ((None, ()), "^Expected list, got tuple$"),
    ([], "^Expected tuple, got list$"),
])
def test_dict_restore_checks(state, message):
    with pytest.raises(TypeError, match=message):
        Dict().__setstate__(state)


def test_dict_restored_state_checked_at_use():
    m = IDMap()
    m.append("a")
    m.append("b")
    d = trie._unpickle_Dict(Dict, 0x775ef3e, None)
    d.__setstate__((m, [None]))
    with pytest.raises(IndexError):
        d.get("b")
    with pytest.raises(ValueError):
        d["c"] = 1
    bare = Dict.__new__(Dict)
    with pytest.raises(TypeError):
        bare.get("a")


# ---------------------------------------------------- randomised models

class IDMapModel:
    """The ID map's algorithms over a plain dict; keys enumerate sorted."""

    def __init__(self):
        self.d, self.unused, self.empty = {}, [], 0

    def str2id(self, key):
        if not key:
            return 0 if self.empty else -1
        return self.d.get(key, -1)

    def append(self, key):
        n = self.str2id(key)
        if not key:
            self.empty = 1
            return 0
        if n >= 0:
            return n
        n = self.unused.pop() if self.unused else len(self.d) + 1
        self.d[key] = n
        return n

    def remove(self, key):
        n = self.str2id(key)
        if n == 0:
            self.empty = 0
            return 0
        if n < 0:
            raise KeyError(key)
        del self.d[key]
        self.unused.append(n)
        return n

    def items(self):
        return ([("", 0)] if self.empty else []) + sorted(self.d.items())


class TwoWayModel(IDMapModel):
    def __init__(self):
        super().__init__()
        self.key_list = [b""]

    def append(self, key):
        n = super().append(key)
        data = compat.to_bytes(key)
        if n < len(self.key_list):
            self.key_list[n] = data
        else:
            self.key_list += [b""] * (n - len(self.key_list)) + [data]
        return n

    def remove(self, key):
        n = super().remove(key)
        if n < len(self.key_list):
            self.key_list[n] = b""
        return n

    def purge(self):
        while len(self.key_list) >= 2 and not self.key_list[-1]:
            self.key_list.pop()

    def two_way_items(self):
        return [(i, k.decode()) for i, k in enumerate(self.key_list) if i and k]


KEYS = ["", None, "a", "b", "ab", "日本", "a\0", "é", "zz"]


@pytest.mark.parametrize("seed", range(3))
def test_randomised_maps_against_models(seed):
    rng = random.Random(seed)
    m, model = IDMap(), IDMapModel()
    t, tmodel = TwoWayIDMap(), TwoWayModel()
    for step in range(3000):
        key = rng.choice(KEYS)
        action = rng.randrange(6)
        for real, ref in ((m, model), (t, tmodel)):
            if action < 3:
                assert real.append(key) == ref.append(key)
            elif action < 5:
                try:
                    expected = ref.remove(key)
                except KeyError:
                    with pytest.raises(KeyError):
                        real.remove(key)
                else:
                    assert real.remove(key) == expected
            elif real is m:
                m = pickle.loads(pickle.dumps(m))
            else:
                t.purge()
                tmodel.purge()
        assert len(m) == len(model.d) + model.empty
        assert m.str2id(key) == model.str2id(key)
        assert list(m.items()) == model.items()
        assert list(t.items()) == tmodel.two_way_items()
        for i, k in tmodel.two_way_items():
            assert t.id2str(i) == k


@pytest.mark.parametrize("seed", range(3))
def test_randomised_dict_against_a_model(seed):
    rng = random.Random(seed)
    d, model_map, values = Dict(), IDMapModel(), [None]
    for step in range(3000):
        key = rng.choice(KEYS[2:] + [""])
        action = rng.randrange(6)
        if action < 2:
            d[key] = step
            n = model_map.append(key)
            if n < len(values):
                values[n] = step
            else:
                values.append(step)
        elif action == 2:
            try:
                n = model_map.remove(key)
            except KeyError:
                with pytest.raises(KeyError):
                    d.remove(key)
            else:
                assert d.remove(key) == values[n]
                values[n] = None
        elif action == 3:
            n = model_map.str2id(key)
            expected = values[n] if n >= 0 else "absent"
            assert d.setdefault(key, "absent") == expected
            if n < 0:
                n = model_map.append(key)
                if n < len(values):
                    values[n] = "absent"
                else:
                    values.append("absent")
        elif action == 4:
            d = pickle.loads(pickle.dumps(d))
        else:
            n = model_map.str2id(key)
            if n >= 0:
                assert d[key] == values[n]
            else:
                with pytest.raises(KeyError):
                    d[key]
        assert len(d) == len(model_map.d) + model_map.empty
        assert list(d.items()) == [(k, values[n]) for k, n in model_map.items()]


@pytest.mark.parametrize("cls, walk", [(Sub, "keys"), (TwoWayIDMap, "ids"), (Dict, "values")])
def test_a_generator_kept_by_its_map_is_collected(cls, walk):
    import weakref

    class Holder(cls):
        pass

    m = Holder()
    if cls is Dict:
        m["a"] = 1
    else:
        m.append("a")
    m.walk = getattr(m, walk)()
    next(m.walk)
    ref = weakref.ref(m)
    del m
    gc.collect()
    assert ref() is None
