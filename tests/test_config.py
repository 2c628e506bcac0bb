import gc
import json
import weakref

import pytest

from korvo.common.config import Config, ConfigData


def test_entries_from_mapping_config_and_keywords():
    first = Config({"a": 1, "b": None}, tmpdir="/t")
    second = Config(first, a=2)
    assert second.to_json() == json.dumps({"a": 2, "b": None, "tmpdir": "/t"})
    # A record made from another is a snapshot of it.
    first.data.a = 100
    assert second.data.a == 2
    assert Config().to_json() == "{}"
    assert Config(None, x=1)["x"] == 1


def test_none_counts_as_absent():
    conf = Config({"b": None, "c": 0})
    assert conf.get("b", 5) == 5 and conf.get("c", 5) == 0 and conf.get("zz") is None
    assert conf.has(["c"]) and not conf.has(["b", "c"]) and not conf.has(["zz"])
    assert conf.has("c")
    assert conf.setdefault("b", 7) == 7 and conf.setdefault("c", 9) == 0
    assert conf.data.b == 7 and conf.data.c == 0
    assert conf.data.never_set is None
    # A stored None is still an entry for item access.
    assert Config({"n": None})["n"] is None
    with pytest.raises(KeyError):
        Config()["missing"]


def test_data_gives_the_stored_object_and_sets_entries():
    sizes = [0.8, 0.1, "*"]
    conf = Config()
    conf.update({"split_sizes": sizes})
    conf.data.split_sizes[2] = 0.1
    assert conf.data.split_sizes is sizes and sizes == [0.8, 0.1, 0.1]
    conf.data.seed = 3
    conf.update(threads=2)
    assert conf["seed"] == 3 and conf.get("threads") == 2
    assert "%(seed)s/%(threads)s" % conf == "3/2"
    assert isinstance(conf.data, ConfigData)
    assert not hasattr(conf.data, "__deepcopy__")


def test_json_round_trip_and_merge():
    conf = Config({"lineCount": 10, "tmpdir": "/w", "opt": None})
    text = conf.to_json(indent=4)
    assert text == json.dumps({"lineCount": 10, "tmpdir": "/w", "opt": None}, indent=4)
    other = Config({"lineCount": 3, "opt": None})
    other.load_json(text, override=False)
    assert other["lineCount"] == 3 and other["tmpdir"] == "/w" and other["opt"] is None
    other.load_json('{"lineCount": 5}', override=True)
    assert other["lineCount"] == 5
    with pytest.raises(ValueError):
        other.load_json("[1, 2]")
    with pytest.raises(json.JSONDecodeError):
        other.load_json("{")


def test_text_form_and_cycles():
    conf = Config({"a": 1})
    assert str(conf) == repr(conf) == "Config({'a': 1})"
    class Marker:
        pass

    marker = Marker()
    conf.data.me = conf
    conf.data.marker = marker
    ref = weakref.ref(marker)
    del conf, marker
    gc.collect()
    assert ref() is None


def test_an_entry_can_be_set_to_none():
    conf = Config(a=1, b=2)
    conf.data.a = None
    assert conf.get("a", 3) == 3 and conf["a"] is None
    assert conf.setdefault("a", None) is None and conf.setdefault("c", None) is None
    assert conf.setdefault("b", None) == 2
    assert conf.to_json() == json.dumps({"a": None, "b": 2, "c": None})
