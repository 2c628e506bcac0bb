"""korvo.smt.trans_models.records: counts, records, the Travatar and Moses
line codecs and the rule-symbol helpers."""
import copy
import logging
import math
import pickle
import random
import struct
import sys

import pytest

from helpers import Records
from korvo.smt.trans_models import records
from korvo.smt.trans_models.records import (CoOccurrence, MosesRecord, Record, TravatarRecord, getAlignMap,
                                            getAlignSet, getCounts, getFlattenSymbols, getMosesFeatures,
                                            getNumber, getRevAlignSet, getStrMosesFeatures,
                                            getStrTravatarFeatures, getTravatarFeatures, isTree, syncTags)

NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"
COUNTS_TYPE = "korvo.smt.trans_models.records.CoOccurrence"

TRAVATAR_EXAMPLE = ("S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfp=-0.5 egfl=-1.386294 p=1 w=0 "
                    "||| 2 4 6 ||| 1-1 0-0\n")
MOSES_EXAMPLE = "das Haus ||| the house ||| 0.5 0.25 0.8 0.4 ||| 1-1 0-0 ||| 10 16 8\n"


@pytest.fixture
def warnings_logged():
    logger = logging.getLogger("korvo.smt.trans_models.records")
    handler = Records()
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)


@pytest.fixture
def unraisable(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    return reports


def counts_of(record):
    c = record.counts
    return (c.src, c.trg, c.cooc)


# ---------------------------------------------------------------------------
# Module


def test_module_names_and_constants():
    assert records.MATCH == ["tree", "tag", "string", "ftree"]
    for name in ("math", "compat", "logging", "numbers"):
        assert hasattr(records, name)
    assert records.compat.__name__ == "korvo.common.compat"
    assert TravatarRecord.__mro__[1] is Record
    assert MosesRecord.__mro__[1] is Record
    assert MosesRecord.__module__ == "korvo.smt.trans_models.records"
    assert repr(CoOccurrence) == f"<class '{COUNTS_TYPE}'>"


@pytest.mark.parametrize("make", [CoOccurrence, Record, TravatarRecord, MosesRecord])
def test_nothing_pickles_or_copies(make):
    obj = make()
    for attempt in (lambda: pickle.dumps(obj), lambda: copy.copy(obj), lambda: obj.__setstate__(None)):
        with pytest.raises(TypeError, match="^" + NO_REDUCE + "$"):
            attempt()


# ---------------------------------------------------------------------------
# CoOccurrence


def test_counts_defaults_and_text():
    c = CoOccurrence()
    assert (c.src, c.trg, c.cooc) == (0.0, 0.0, 0.0)
    assert str(c) == f"{COUNTS_TYPE}(src = 0, trg = 0, cooc = 0)"
    assert str(CoOccurrence(3, 4, 2)) == f"{COUNTS_TYPE}(src = 3, trg = 4, cooc = 2)"
    assert CoOccurrence(cooc=5).cooc == 5.0


def test_counts_are_32_bit():
    c = CoOccurrence(0.1, 1e20, 1e39)
    assert c.src == 0.10000000149011612
    assert c.trg == float(struct.unpack("f", struct.pack("f", 1e20))[0])
    assert c.cooc == math.inf
    c.cooc = 2
    assert c.to_str() == f"{COUNTS_TYPE}(src = 0.10000000149011612, trg = 100000002004087734272, cooc = 2)"
    assert c.to_str(-1) == f"{COUNTS_TYPE}(src = 0.10000000149011612, trg = 1.0000000200408773e+20, cooc = 2.0)"
    c.src = 2.999
    assert c.to_str(0.01).startswith(f"{COUNTS_TYPE}(src = 3,")


@pytest.mark.parametrize("value, error", [(math.inf, OverflowError), (math.nan, ValueError)])
def test_counts_text_of_non_finite_count(value, error):
    with pytest.raises(error):
        str(CoOccurrence(value, 1, 1))


def test_counts_refuse_text_and_deletion():
    with pytest.raises(TypeError):
        CoOccurrence("3")
    c = CoOccurrence(1, 2, 3)
    with pytest.raises(TypeError):
        c.src = "3"
    assert c.src == 1.0
    with pytest.raises(NotImplementedError, match="^__del__$"):
        del c.src
    with pytest.raises(AttributeError):
        c.other = 1
    with pytest.raises(AttributeError):
        c.egfp = 1


def test_relative_frequencies_and_zero_divisor(unraisable, capsys):
    c = CoOccurrence(0, 4, 2)
    assert c.egfp == 0.0
    assert c.fgep == 0.5
    assert c.calcFGEP() == 0.5
    assert len(unraisable) == 1
    assert isinstance(unraisable[0].exc_value, ZeroDivisionError)
    assert str(unraisable[0].exc_value) == "float division"
    assert unraisable[0].object == "korvo.smt.trans_models.records.CoOccurrence.calcEGFP"
    assert "ZeroDivisionError: float division" in capsys.readouterr().err
    assert CoOccurrence(3, 1, 1).egfp == pytest.approx(1 / 3, rel=1e-7)
    assert CoOccurrence(3, 1, 1).egfp == float(struct.unpack("f", struct.pack("f", 1 / 3))[0])


def test_get_reversed_makes_a_new_plain_counts():
    class Sub(CoOccurrence):
        pass

    c = Sub(1, 2, 3)
    r = c.getReversed()
    assert type(r) is CoOccurrence
    assert (r.src, r.trg, r.cooc) == (2.0, 1.0, 3.0)
    assert (c.src, c.trg, c.cooc) == (1.0, 2.0, 3.0)


def test_set_counts_skips_false_values_and_reports_bad_ones(unraisable):
    c = CoOccurrence(1, 2, 3)
    assert c.setCounts(src=0, cooc=5) is None
    assert (c.src, c.trg, c.cooc) == (1.0, 2.0, 5.0)
    c.setCounts()
    assert (c.src, c.trg, c.cooc) == (1.0, 2.0, 5.0)
    assert c.setCounts(7, "8", 9) is None
    assert (c.src, c.trg, c.cooc) == (7.0, 2.0, 5.0)
    assert [r.object for r in unraisable] == ["korvo.smt.trans_models.records.CoOccurrence.setCounts"]
    assert isinstance(unraisable[0].exc_value, TypeError)


def test_host_subclass_overrides_reach_the_table():
    module = type(sys)("m")
    exec("""
from korvo.smt.trans_models.records import CoOccurrence
class Counts(CoOccurrence):
    pass
class Loud(CoOccurrence):
    def to_str(self, margin=0):
        return "loud"
    def calcEGFP(self):
        return 0.25
""", module.__dict__)
    assert str(module.Counts(1, 2, 3)) == "m.Counts(src = 1, trg = 2, cooc = 3)"
    loud = module.Loud(1, 2, 3)
    assert str(loud) == "loud"
    assert loud.egfp == 0.25
    assert loud.fgep == 1.5


def test_set_counts_override_is_used_by_the_readers():
    seen = []

    class Watching(CoOccurrence):
        def setCounts(self, src=None, trg=None, cooc=None):
            seen.append((src, trg, cooc))

    record = TravatarRecord()
    record.counts = Watching()
    record.loadLine("a ||| b ||| p=1 ||| 1 2.5 3 ||| 0-0")
    assert seen == [(2.5, 3, 1)]
    assert [type(v) for v in seen[0]] == [float, int, int]


# ---------------------------------------------------------------------------
# Record


def test_record_ignores_arguments_and_starts_empty():
    for record in (Record(), Record(1, "text", key=2)):
        assert record.src == "" and record.trg == ""
        assert record.features == {} and record.aligns == set()
        assert counts_of(record) == (0.0, 0.0, 0.0)
        assert record.data is None
    a, b = Record(), Record()
    assert a.features is not b.features and a.counts is not b.counts
    assert a.features is a.features and a.aligns is a.aligns
    with pytest.raises(AttributeError):
        a.other = 1


class TextChild(str):
    pass


@pytest.mark.parametrize("field, value, message", [
    ("src", TextChild("a"), "Expected unicode, got TextChild"),
    ("trg", b"a", "Expected unicode, got bytes"),
    ("aligns", frozenset(), "Expected set, got frozenset"),
    ("features", __import__("collections").OrderedDict(), "Expected dict, got collections.OrderedDict"),
    ("counts", 3, f"Cannot convert int to {COUNTS_TYPE}"),
])
def test_record_field_types(field, value, message):
    record = Record()
    before = getattr(record, field)
    with pytest.raises(TypeError, match="^" + message + "$"):
        setattr(record, field, value)
    assert getattr(record, field) is before


def test_record_fields_take_none_and_deletion_sets_none():
    record = Record()
    for field in ("src", "trg", "features", "counts", "aligns", "data"):
        setattr(record, field, None)
        assert getattr(record, field) is None
    record = Record()
    del record.src
    assert record.src is None

    class Counts(CoOccurrence):
        pass

    record.counts = Counts()
    record.data = [1]
    assert type(record.counts) is Counts and record.data == [1]
    for prop in ("alignMap", "alignMapRev", "src_symbols", "srcTerms", "trgSymbols", "trgTerms"):
        with pytest.raises(AttributeError):
            setattr(record, prop, 1)


def test_base_views():
    assert Record.getTerms("a  b") == ["a", "", "b"]
    assert Record.getSymbols("") == [""]
    # A plain phrase has no variable labels for the hiero flag to hide.
    assert Record.getSymbols("das  haus", hiero=True) == Record.getSymbols("das  haus", False) == ["das", "", "haus"]
    tokens = ["x", "y"]
    assert Record.getTerms(tokens) is tokens
    assert Record.getSymbols(phrase="a b") == ["a", "b"]
    with pytest.raises(TypeError):
        Record.getTerms("a", "b")
    with pytest.raises(TypeError):
        Record.getTerms(rule="a")
    record = Record()
    record.src, record.trg = "a b c", "x y"
    assert record.getSrcTerms() == record.srcTerms == ["a", "b", "c"]
    assert record.src_symbols == ["a", "b", "c"] and record.trgSymbols == record.trgTerms == ["x", "y"]


def test_align_set_and_reversal():
    assert getAlignSet("0-1 2-3\t0-1\n") == {"0-1", "2-3"}
    assert getAlignSet("") == set()
    assert getRevAlignSet(["0-2", "0-10", "00-2"]) == ["10-0", "2-0"]
    assert getRevAlignSet(["03-1", "1-2"]) == ["1-3", "2-1"]


def test_align_map():
    assert getAlignMap(["0-1", "0-2", "1-1"]) == {0: [1, 2], 1: [1]}
    assert getAlignMap(["0-1", "0-2", "1-1"], reverse=True) == {1: [0, 1], 2: [0]}
    assert getAlignMap(["0-1", "0-1"]) == {0: [1, 1]}
    record = Record()
    record.aligns = {"0-1"}
    assert record.alignMap == {0: [1]} and record.getAlignMapRev() == {1: [0]}


@pytest.mark.parametrize("point, message", [
    ("3", "need more than 1 value to unpack"),
    ("1-2-3", r"too many values to unpack \(expected 2\)"),
    ("a-1", "invalid literal for int"),
])
def test_align_map_errors(point, message):
    for call in (lambda: getAlignMap([point]), lambda: getRevAlignSet([point])):
        with pytest.raises(ValueError, match=message):
            call()
    with pytest.raises(TypeError):
        getAlignMap(None)


def test_align_map_override_reaches_the_property():
    class Mapped(Record):
        def getAlignMap(self):
            return "mine"

    assert Mapped().alignMap == "mine"
    assert Mapped().alignMapRev == {}


@pytest.mark.parametrize("args, expected", [
    (("3",), 3), (("3.0",), 3), (("0.5",), 0.5), ((0.5, 0.6), 0), ((1.5, 0.6), 2), ((2.5, 0.5), 2.5),
    ((-0.0,), 0), ((b" 1e3 ",), 1000), ((2.5,), 2.5), ((7,), 7), (("1_0",), 10),
])
def test_get_number(args, expected):
    result = getNumber(*args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("value, error", [
    ("abc", ValueError), ("inf", OverflowError), ("nan", ValueError), (None, TypeError), ([], TypeError),
])
def test_get_number_errors(value, error):
    with pytest.raises(error):
        getNumber(value)
    with pytest.raises(TypeError):
        getNumber(1.5, "x")


def test_get_counts():
    result = getCounts("1 2.5 3")
    assert result == [1, 2.5, 3] and [type(v) for v in result] == [int, float, int]
    assert getCounts("") == []
    with pytest.raises(ValueError):
        getCounts("1 x")


def make_record(cls=Record):
    record = cls()
    record.src, record.trg = "a b c", "x y"
    record.features = {"egfp": 0.5, "fgep": 0.25, "egfl": 0.1, "fgel": 0.2, "p": 1, "w": 9, "lm": 3}
    record.counts = CoOccurrence(4, 2, 1)
    record.aligns = {"0-1", "2-0"}
    return record


def test_record_reversal():
    record = make_record()
    reversed_ = record.getReversed()
    assert type(reversed_) is Record
    assert (reversed_.src, reversed_.trg) == ("x y", "a b c")
    assert reversed_.features == {"fgep": 0.5, "egfp": 0.25, "fgel": 0.1, "egfl": 0.2, "p": 1, "w": 3}
    assert counts_of(reversed_) == (2.0, 4.0, 1.0)
    assert reversed_.aligns == {"1-0", "0-2"}
    assert reversed_.data is None
    assert record.features["lm"] == 3 and record.aligns == {"0-1", "2-0"} and counts_of(record) == (4.0, 2.0, 1.0)
    twice = reversed_.getReversed()
    assert (twice.src, twice.trg, counts_of(twice)) == ("a b c", "x y", (4.0, 2.0, 1.0))
    assert twice.features == {"egfp": 0.5, "fgep": 0.25, "egfl": 0.1, "fgel": 0.2, "p": 1, "w": 2}
    empty = Record()
    assert empty.getReversed().features == {"w": 1}


def test_record_reversal_failures_leave_the_record():
    record = make_record()
    record.aligns = {"1"}
    with pytest.raises(ValueError):
        record.getReversed()
    record = make_record()
    record.features = None
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        record.getReversed()

    class Odd(Record):
        def __new__(cls, *args):
            return super().__new__(cls) if args else 5

    with pytest.raises(TypeError, match="^Cannot convert int to korvo.smt.trans_models.records.Record$"):
        Odd(1).getReversed()


# ---------------------------------------------------------------------------
# Travatar lines


def test_travatar_worked_example():
    record = TravatarRecord(TRAVATAR_EXAMPLE)
    assert record.src == "S ( x0:NP x1:VP )" and record.trg == "x0:NP x1:VP @ S"
    assert record.features == {"egfp": 0.6065306597126334, "egfl": 0.250000090279989, "p": 1, "w": 0}
    assert type(record.features["p"]) is int
    assert (record.counts.cooc, record.counts.src, record.counts.trg) == (2.0, 4.0, 6.0)
    assert record.aligns == {"1-1", "0-0"}
    expected = ("S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfl=-1.386294 egfp=-0.5 p=1 w=0 "
                "||| 2.0 4.0 6.0 ||| 0-0 1-1")
    assert record.to_str() == expected
    # Writing from the dicts that the reader's fields become gives the same.
    record.features, record.aligns = dict(record.features), set(record.aligns)
    assert record.to_str() == expected


@pytest.mark.parametrize("line", ["", b"", None])
def test_travatar_empty_records(line):
    record = TravatarRecord() if line is None else TravatarRecord(line)
    assert record.to_str() == " ||| " * 4
    assert (record.src, record.trg, record.features, record.aligns) == ("", "", {}, set())


@pytest.mark.parametrize("line, written", [
    ("a ||| b ||| glue=1 unk=1 ||| 1 1 1 ||| ", "a ||| b ||| glue=1.0 unk=1 ||| 1.0 1.0 1.0 ||| "),
    ("a ||| b ||| egfp=1 ||| |||", "a ||| b ||| egfp=1.0 |||  ||| "),
    ("a ||| b ||| egfp=0 ||| |||", "a ||| b ||| egfp=0.0 |||  ||| "),
    ("a ||| b ||| p=1 ||| |||", "a ||| b ||| p=1 |||  ||| "),
    ("a ||| b ||| egf=0.5 ||| |||", "a ||| b ||| egf=0.5 |||  ||| "),
    ("a ||| b ||| p=1 ||| 5 7 ||| ", "a ||| b ||| p=1 |||  ||| "),
    ("a ||| b ||| p=1 ||| 0 4 6 ||| ", "a ||| b ||| p=1 |||  ||| "),
    ("a ||| b ||| p=1 ||| 0.1 1 1 ||| ", "a ||| b ||| p=1 ||| 0.1 1.0 1.0 ||| "),
    ("a ||| b ||| p=1 ||| 1 1 1 ||| 10-2 2-1 0-0 2-1", "a ||| b ||| p=1 ||| 1.0 1.0 1.0 ||| 0-0 10-2 2-1"),
    ("a|||b|||p=1|||1 2 3|||0-0|||extra", "a ||| b ||| p=1 ||| 1.0 2.0 3.0 ||| 0-0"),
    ("a ||| b ||| p=1 p=2 q=-1.5e-07 ||| 1 1 1 ||| ", "a ||| b ||| p=2 q=-1.5e-07 ||| 1.0 1.0 1.0 ||| "),
    ("a ||| b ||| long=2.5 ||| 1 1 1 ||| ", "a ||| b ||| long=2.5 ||| 1.0 1.0 1.0 ||| "),
    ("a ||| b ||| egfp=-1e-07 ||| ||| ", "a ||| b ||| egfp=-0.0 |||  ||| "),
])
def test_travatar_lines_read_and_written(line, written):
    assert TravatarRecord(line).to_str() == written


def test_travatar_features_values():
    features = getTravatarFeatures("glue=1 unk=1 egf=0.5 egfp=0 big=1e300")
    assert features["glue"] == math.e ** 1 == 2.718281828459045
    assert features["unk"] == 1 and type(features["unk"]) is int
    assert features["egf"] == 0.5 and features["egfp"] == 1.0
    with pytest.raises(OverflowError):
        getTravatarFeatures("egfp=1000")
    assert getTravatarFeatures("egfp=-1000") == {"egfp": 0.0}
    assert getTravatarFeatures("  ") == {}


def test_travatar_zero_probability_is_written_as_the_smallest_logarithm(warnings_logged):
    assert TravatarRecord("a ||| b ||| egfp=-1000 ||| |||").to_str() == "a ||| b ||| egfp=-744.440072 |||  ||| "
    assert getStrTravatarFeatures({"fgep": 0}) == "fgep=-744.440072"
    assert getStrTravatarFeatures({"fgep": 0.0, "p": 0}) == "fgep=-744.440072 p=0"
    assert warnings_logged.messages == ["('egfp', 0.0)", "('fgep', 0)", "('fgep', 0.0)"]
    assert [r.levelno for r in warnings_logged.records] == [logging.WARNING] * 3


def test_travatar_feature_writer_keeps_what_has_no_logarithm(warnings_logged):
    features = {"egfp": -0.5, "name": "text", "p": "x", "lm": 10 ** 30, "long": 10 ** 30}
    text = getStrTravatarFeatures(features)
    assert text == f"egfp=-0.5 lm={10 ** 30} long={round(math.log(10 ** 30), 6)} name=text p=x"
    assert warnings_logged.messages == ["('egfp', -0.5)", "('name', 'text')"]
    assert features["egfp"] == -0.5


def test_travatar_feature_writer_errors():
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        getStrTravatarFeatures({1: 2})
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'find'"):
        getStrTravatarFeatures({None: 2})
    with pytest.raises(TypeError, match="incorrect type"):
        getStrTravatarFeatures(__import__("collections").OrderedDict())
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        getStrTravatarFeatures(None)


@pytest.mark.parametrize("field, error, quoted", [
    ("p", ValueError, "need more than 1 value to unpack"),
    ("p=1=2", ValueError, r"too many values to unpack \(expected 2\)"),
    ("p=abc", ValueError, "could not convert string to float: 'abc'"),
    ("p=nan", ValueError, "cannot convert float NaN to integer"),
])
def test_travatar_malformed_features(field, error, quoted):
    with pytest.raises(error, match=quoted) as info:
        TravatarRecord(f"a ||| b ||| {field} ||| 1 1 1 ||| ")
    assert repr(field) in str(info.value)


@pytest.mark.parametrize("record_class, make, piece", [
    (TravatarRecord, lambda long: f"{long} ||| b", lambda long: f"{long} ||| b"),
    (TravatarRecord, lambda long: f"a ||| b ||| p=1 {long} ||| 1 1 1 ||| ", lambda long: f"p=1 {long}"),
    (TravatarRecord, lambda long: f"a ||| b ||| p={long} ||| 1 1 1 ||| ", lambda long: long),
    (MosesRecord, lambda long: f"a ||| b ||| 0.5 {long} ||| 0-0 ||| 1 1 1", lambda long: long),
])
def test_long_pieces_of_a_line_are_cut_in_messages(record_class, make, piece):
    long = "\u00e9" * 150 + "9" * 10_000_000
    with pytest.raises((IndexError, ValueError)) as info:
        record_class(make(long))
    message = str(info.value)
    assert len(message) < 1000
    quoted = piece(long)
    assert f"{quoted[:200]!r}\u2026[{len(quoted.encode()):,} bytes]" in message
    # Pieces of at most 200 characters are quoted whole.
    short = "\u00e9" * 150 + "9"
    with pytest.raises((IndexError, ValueError)) as info:
        record_class(make(short))
    assert repr(piece(short)) in str(info.value) and "\u2026" not in str(info.value)


def test_travatar_short_lines_keep_what_was_read():
    record = TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| 7-7")
    with pytest.raises(IndexError) as info:
        record.loadLine("c ||| d ||| q=2 ||| 3 4 5")
    assert str(info.value) == "no fifth field in the line 'c ||| d ||| q=2 ||| 3 4 5'"
    assert (record.src, record.trg, record.features, record.aligns) == ("c", "d", {"q": 2}, {"7-7"})
    assert counts_of(record) == (4.0, 5.0, 3.0)
    for line in ("\n", None):
        with pytest.raises(IndexError):
            TravatarRecord(line) if line else TravatarRecord(None)
    record = TravatarRecord()
    with pytest.raises(IndexError):
        record.loadLine("  \n")
    assert record.src == ""


def test_travatar_counts_update_only_with_three_numbers():
    record = TravatarRecord("a ||| b ||| p=1 ||| 1 5 6 ||| ")
    record.loadLine("a ||| b ||| p=1 ||| 3 0 2 ||| ")
    assert counts_of(record) == (5.0, 2.0, 3.0)
    record.loadLine("a ||| b ||| p=1 ||| 9 9 ||| ")
    assert counts_of(record) == (5.0, 2.0, 3.0)
    with pytest.raises(OverflowError):
        record.loadLine("a ||| b ||| p=1 ||| 1 inf 1 ||| ")


def test_travatar_separators():
    assert TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| 0-0").to_str("\t") == "a\tb\tp=1\t1.0 1.0 1.0\t0-0"
    record = TravatarRecord("a # b # p=1 # 1 1 1 # 0-0", "#")
    assert (record.src, record.trg) == ("a", "b")
    record = TravatarRecord("a b p=1 1 1 1 0-0", None)
    assert (record.src, record.trg, record.aligns) == ("a", "b", {"1"})
    with pytest.raises(ValueError, match="empty separator"):
        TravatarRecord("a ||| b", "")
    with pytest.raises(TypeError):
        TravatarRecord("a", 5)
    with pytest.raises(TypeError):
        TravatarRecord("a", TextChild("|||"))
    with pytest.raises(TypeError, match="incorrect type"):
        TravatarRecord().loadLine(b"a ||| b ||| p=1 ||| 1 1 1 ||| ")
    with pytest.raises(TypeError, match="descriptor 'join' requires a 'unicode' object but received a 'NoneType'"):
        TravatarRecord().to_str(None)
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        TravatarRecord().to_str(3)


def test_travatar_writer_field_errors():
    record = TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| 0-0")
    record.src = None
    with pytest.raises(TypeError):
        record.to_str()
    record = TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| 0-0")
    record.features = None
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        record.to_str()
    record = TravatarRecord("a ||| b ||| p=1 ||| 1 1 1 ||| 0-0")
    record.aligns = {1, 2}
    with pytest.raises(TypeError):
        record.to_str()


def test_travatar_bytes_and_text_forms():
    record = TravatarRecord(b"\xc3\xa9 ||| \xff ||| p=1 ||| 1 1 1 ||| ")
    assert (record.src, record.trg) == ("é", "\\xff")
    record = TravatarRecord("\ud800 ||| b ||| p=1 ||| 1 1 1 ||| 0-0")
    assert record.src == "\ud800"
    assert record.to_str() == "\ud800 ||| b ||| p=1 ||| 1.0 1.0 1.0 ||| 0-0"
    record = TravatarRecord("α\u3000|||\u2003β|||naïve=0\x85|||1 1 1|||0-0")
    assert (record.src, record.trg, record.features) == ("α", "β", {"naïve": 1.0})
    assert record.to_str() == "α ||| β ||| naïve=0.0 ||| 1.0 1.0 1.0 ||| 0-0"
    # Digits of other scripts are numbers too, as float() reads them.
    assert getTravatarFeatures("p=\u0661\u0662") == {"p": 12}


def test_travatar_writing_rounds_the_counts():
    record = TravatarRecord("a ||| b ||| p=1 ||| 0.1234567 2 3 ||| ")
    assert record.counts.cooc == float(struct.unpack("f", struct.pack("f", 0.1234567))[0])
    assert record.to_str() == "a ||| b ||| p=1 ||| 0.123457 2.0 3.0 ||| "
    assert record.counts.cooc == 0.12345699965953827


def test_travatar_reversal():
    record = TravatarRecord(TRAVATAR_EXAMPLE)
    reversed_ = record.getReversed()
    assert type(reversed_) is TravatarRecord
    assert (reversed_.src, reversed_.trg) == ("x0:NP x1:VP @ S", "S ( x0:NP x1:VP )")
    assert reversed_.features == {"fgep": 0.6065306597126334, "fgel": 0.250000090279989, "p": 1, "w": 0}
    assert (reversed_.counts.cooc, reversed_.counts.src, reversed_.counts.trg) == (2.0, 6.0, 4.0)
    assert reversed_.aligns == {"1-1", "0-0"}

    class Sub(TravatarRecord):
        pass

    assert type(Sub(TRAVATAR_EXAMPLE).getReversed()) is TravatarRecord
    assert TravatarRecord('a ||| "x" "y" @ X ||| p=1 ||| 1 1 1 ||| ').getReversed().features["w"] == 0
    assert TravatarRecord('"x" "y" @ X ||| a ||| p=1 ||| 1 1 1 ||| ').getReversed().features["w"] == 2


def test_travatar_load_line_override_is_used_by_the_constructor():
    calls = []

    class Sub(TravatarRecord):
        def loadLine(self, line, delim="|||"):
            calls.append((line, delim))

    Sub(b"x", "#")
    assert calls == [("x", "#")]


# ---------------------------------------------------------------------------
# Moses lines


def test_moses_worked_example():
    record = MosesRecord(MOSES_EXAMPLE)
    assert (record.src, record.trg) == ("das Haus", "the house")
    assert record.features == {"fgep": 0.5, "fgel": 0.25, "egfp": 0.8, "egfl": 0.4}
    assert (record.counts.trg, record.counts.src, record.counts.cooc) == (10.0, 16.0, 8.0)
    assert record.aligns == {"1-1", "0-0"}
    assert record.delim == "|||"
    assert record.to_str() == "das Haus ||| the house ||| 0.5 0.25 0.8 0.4 ||| 0-0 1-1 ||| 10.0 16.0 8.0"
    reversed_ = record.getReversed()
    assert type(reversed_) is MosesRecord
    assert (reversed_.src, reversed_.trg) == ("the house", "das Haus")
    assert reversed_.features == {"fgep": 0.8, "fgel": 0.4, "egfp": 0.5, "egfl": 0.25, "w": 2}
    assert (reversed_.counts.trg, reversed_.counts.src, reversed_.counts.cooc) == (16.0, 10.0, 8.0)
    assert reversed_.to_str() == "the house ||| das Haus ||| 0.8 0.4 0.5 0.25 ||| 0-0 1-1 ||| 16.0 10.0 8.0"


@pytest.mark.parametrize("line, written", [
    ("", " |||  ||| 0 0 0 0 |||  ||| 0.0 0.0 0.0"),
    ("a ||| b ||| 1 0.5 1 0.5 ||| 0-1 ||| 0 0 0", "a ||| b ||| 1 0.5 1 0.5 ||| 0-1 ||| 0.0 0.0 0.0"),
    ("a ||| b ||| 0.5 0.25 0.8 0.4 0.1 ||| ||| 1 1 1", "a ||| b ||| 0.5 0.25 0.8 0.4 |||  ||| 1.0 1.0 1.0"),
    ("a ||| b ||| 1 1 1 1 ||| ||| 2.5 0.1 1", "a ||| b ||| 1 1 1 1 |||  ||| 2.5 0.10000000149011612 1.0"),
    ("a|||b|||1 1 1 1|||0-1|||1 2 3|||k=v", "a ||| b ||| 1 1 1 1 ||| 0-1 ||| 1.0 2.0 3.0"),
])
def test_moses_lines_read_and_written(line, written):
    assert MosesRecord(line).to_str() == written


def test_moses_read_details():
    record = MosesRecord("a|||b|||1 1 1 1|||0-1|||1 2 3|||k=v")
    assert (record.counts.trg, record.counts.src, record.counts.cooc) == (1.0, 2.0, 3.0)
    record = MosesRecord("a ||| b ||| 1 0.5 1 0.5 ||| ||| 1 1 1")
    assert [type(v) for v in record.features.values()] == [int, float, int, float]
    one, two = MosesRecord("same ||| x ||| 1 1 1 1 ||| ||| 1 1 1"), MosesRecord("same ||| y ||| 1 1 1 1 ||| ||| 1 1 1")
    assert one.src is two.src
    assert MosesRecord("s" + "ame ||| x ||| 1 1 1 1 ||| ||| 1 1 1").src is one.src
    assert list(one.features)[0] is "fgep"


def test_moses_delim_lives_in_the_instance_dictionary():
    record = MosesRecord("a ||| b ||| 1 1 1 1 ||| ||| 1 1 1")
    assert vars(record) == {"delim": "|||"}
    record.note = "kept"
    del record.delim
    assert vars(record) == {"note": "kept"}
    assert MosesRecord("a ; b ; 1 1 1 1 ; ; 1 1 1", ";").__dict__ == {"delim": ";"}

    class Sub(MosesRecord):
        pass

    assert vars(Sub()) == {"delim": "|||"}


@pytest.mark.parametrize("make, reason", [
    (lambda: MosesRecord("a"), "no target side field in the line 'a'"),
    (lambda: MosesRecord("a ||| b ||| 1 1 1 1"), "no fourth field in the line 'a ||| b ||| 1 1 1 1'"),
    (lambda: MosesRecord("a ||| b ||| 0.5 0.25 0.8 ||| ||| 1 1 1"),
     "fewer than four scores in the scores field '0.5 0.25 0.8'"),
    (lambda: MosesRecord("a ||| b ||| 1 1 1 1 ||| 0-0 ||| 7 3"), "fewer than three counts in the counts field '7 3'"),
    (lambda: TravatarRecord("a ||| b"), "no third field in the line 'a ||| b'"),
])
def test_a_short_line_is_told_by_its_reason(make, reason):
    with pytest.raises(IndexError) as info:
        make()
    assert str(info.value) == reason


def test_moses_failures_keep_what_was_read():
    record = MosesRecord()
    with pytest.raises(IndexError):
        record.loadLine("a ||| b ||| 1 1 1 1 ||| 0-0 ||| 7 3")
    assert (record.src, record.trg, record.aligns) == ("a", "b", {"0-0"})
    assert record.features == {"fgep": 1, "fgel": 1, "egfp": 1, "egfl": 1}
    with pytest.raises(IndexError):
        MosesRecord("a ||| b ||| 0.5 0.25 0.8 ||| ||| 1 1 1")
    with pytest.raises(ValueError):
        MosesRecord("a ||| b ||| 1 1 1 1 x ||| ||| 1 1 1")
    with pytest.raises(IndexError):
        MosesRecord(" \n")
    with pytest.raises(TypeError):
        MosesRecord(b"a ||| b")
    with pytest.raises(ValueError, match="empty separator"):
        MosesRecord("a ||| b", "")
    record = MosesRecord(MOSES_EXAMPLE)
    record.counts = None
    with pytest.raises(AttributeError):
        record.to_str()


def test_moses_scores_codec():
    assert getMosesFeatures("1 0.5 1 0.5") == {"fgep": 1, "fgel": 0.5, "egfp": 1, "egfl": 0.5}
    assert getStrMosesFeatures({"egfp": 0.7, "glue": 1}) == "0 0 0.7 0"

    class Getter:
        def get(self, key, default):
            return {"fgep": "x"}.get(key, default)

    assert getStrMosesFeatures(Getter()) == "x 0 0 0"
    record = MosesRecord(MOSES_EXAMPLE)
    record.features = {"egfp": 0.7, "glue": 1}
    assert record.to_str() == "das Haus ||| the house ||| 0 0 0.7 0 ||| 0-0 1-1 ||| 10.0 16.0 8.0"


def test_moses_subclass_load_line_is_used():
    class Sub(MosesRecord):
        def loadLine(self, line, delim="|||"):
            self.data = (line, delim)

    assert Sub("x").data == ("x", "|||")


# ---------------------------------------------------------------------------
# Numbers written exactly as the host writes them


def test_floats_are_written_as_repr():
    rng = random.Random(11)
    values = [struct.unpack("d", rng.getrandbits(64).to_bytes(8, "little"))[0] for _ in range(3000)]
    values += [rng.uniform(-1e6, 1e6) for _ in range(3000)] + [1e16, 1e-4, 1e-5, 9999999999999998.0, -0.0,
                                                                  0.1, 5e-324, math.inf, -math.inf]
    # Decimals of every number of places, around the bounds of the short form.
    values += [round(rng.random(), places) * scale for places in range(1, 14)
               for scale in (1e-4, 1e-3, 1, 7, 1e5, 999999, 1e6, 1e8, 1e9) for _ in range(20)]
    values += [0.000123456789, 123456.123456789, 999999.999999999, 1000000.123456, 0.1 + 0.2]
    values = [v for v in values if not math.isnan(v)]
    for v in values:
        assert getStrMosesFeatures({"fgep": v}) == f"{v!r} 0 0 0"
    logs = [v for v in values if v > 0]
    expected = " ".join(sorted(f"long{i}={round(math.log(v), 6)!r}" for i, v in enumerate(logs)))
    assert getStrTravatarFeatures({f"long{i}": v for i, v in enumerate(logs)}) == expected


def test_numbers_are_read_as_float_reads_them():
    rng = random.Random(5)
    tokens = ["1_000", "+.5e-3", "5.", "-Infinity", "00012", "1e-400", "4e-320", "0.1e1_0", "1" + "0" * 30,
              "-7", "-0", "-0.000", "+3.000", ".0", "-12.50", "99999999999999.9", "0.000000000000001",
              "-999999999999999", "1000000000000000", "123456789012345.0"]
    tokens += [f"{rng.random() * 10 ** rng.randint(-30, 30)!r}" for _ in range(2000)]
    tokens += [f"{rng.random():.{rng.randint(0, 20)}f}" for _ in range(2000)]
    for token in tokens:
        value = float(token)
        if math.isinf(value):
            with pytest.raises(OverflowError):
                getMosesFeatures(f"{token} 0 0 0")
            continue
        expected = int(value) if value == int(value) else value
        read = getMosesFeatures(f"{token} 0 0 0")["fgep"]
        assert read == expected and type(read) is type(expected), token
    for bad in ["1__0", "_1", "1_", ".", "e5", "1e", "0x10", "1.2.3", "--1"]:
        with pytest.raises(ValueError):
            getMosesFeatures(f"{bad} 0 0 0")
    # Any blank str.split() knows separates the numbers.
    for field in ["1\t0.5\x1c2 -3", " 1\u30000.5\u00a02\u2028-3 ", "1\n0.5\r2\x0b-3\x0c"]:
        assert getMosesFeatures(field) == {"fgep": 1, "fgel": 0.5, "egfp": 2, "egfl": -3}, repr(field)
    with pytest.raises(ValueError):
        getMosesFeatures("1 0.5\u00ad 2 3")


@pytest.mark.parametrize("side", ["", "plain", "caf\u00e9 na\u00efve", "\u00ff", "\u0100\u07ff", "\u0800 \uffff",
                                  "\U00010000 \U0010ffff", "a\u00e9\u4e2d\U0001f600z", "\u00e9" * 40,
                                  "\u4e2d" * 30])
def test_sides_of_every_width_read_back_equal_and_interned(side):
    record = MosesRecord(f"x ||| {side} ||| 1 1 1 1 ||| ||| 1 1 1")
    assert record.trg == side and record.trg is sys.intern(side)
    assert record.to_str() == f"x ||| {side} ||| 1 1 1 1 |||  ||| 1.0 1.0 1.0"
    # A separator wider than the sides, and a rest of the line wider than both.
    for sep in [" \u4e2d ", " \U0001f600 ", "\u00e9"]:
        assert record.to_str(sep) == sep.join([
            "x", side, "1 1 1 1", "", "1.0 1.0 1.0"])
    wide = TravatarRecord(f"x ||| {side} ||| \u00e9t\u00e9=1 \u4e2d=2 ||| 1 1 1 ||| 0-0")
    assert wide.to_str() == f"x ||| {side} ||| \u00e9t\u00e9=1 \u4e2d=2 ||| 1.0 1.0 1.0 ||| 0-0"


@pytest.mark.parametrize("record_class, line, written", [
    (MosesRecord, "caf\u00e9 ||| \u4e2d \U0001f600 ||| 1 2 3 4 ||| 0-0 ||| 1 2 3",
     "caf\u00e9{s}\u4e2d \U0001f600{s}1 2 3 4{s}0-0{s}1.0 2.0 3.0"),
    (MosesRecord, "\ud800 x ||| b ||| 1 2 3 4 ||| ||| 1 2 3", "\ud800 x{s}b{s}1 2 3 4{s}{s}1.0 2.0 3.0"),
    (TravatarRecord, "\u00e9 ||| \ud83d ||| p=1 ||| 1 2 3 ||| 0-0", "\u00e9{s}\ud83d{s}p=1{s}1.0 2.0 3.0{s}0-0"),
])
@pytest.mark.parametrize("sep", [" ||| ", " \u4e2d "])
def test_sides_never_read_are_written_and_read_afterwards(record_class, line, written, sep):
    record = record_class(line)
    assert record.to_str(sep) == written.format(s=sep)
    src, trg = written.split("{s}")[:2]
    assert (record.src, record.trg) == (src, trg)
    assert record.getReversed().src == trg


@pytest.mark.parametrize("record_class, line, short", [
    (MosesRecord, "a ||| b ||| 1 1 1 1 ||| 0-0 ||| 1 1 1", "c"),
    (TravatarRecord, "a ||| b ||| p=1 ||| 1 1 1 ||| 0-0", "c"),
])
def test_a_short_line_over_sides_never_read_keeps_the_earlier_target(record_class, line, short):
    record = record_class(line)
    with pytest.raises(IndexError):
        record.loadLine(short)
    assert (record.src, record.trg) == ("c", "b")
    assert record.to_str() == record_class(f"c ||| b ||| {line.split(' ||| ', 2)[2]}").to_str()

# ---------------------------------------------------------------------------
# Rule-symbol helpers

TREE = "VP ( x0:NP \"saw\" PP ( \"to\" x1:NN ) )"


def test_is_tree():
    assert isTree(TREE.split(" ")) is True
    assert isTree("x0 \"of\" x1 @ NP".split(" ")) is False
    assert isTree(["A", "(", ")"]) is False
    assert isTree(["A", "(", "b", ")"]) is True


def test_get_symbols_and_terms():
    assert TravatarRecord.getSymbols(TREE) == ["[NP]", "saw", "to", "[NN]"]
    assert TravatarRecord.getSymbols(TREE, True) == ["[X]", "saw", "to", "[X]"]
    assert TravatarRecord.getSymbols('x0:NP "of" x1 @ NP') == ["[NP]", "of", "[X]"]
    assert TravatarRecord.getSymbols('x12:NP "" x0:') == ["[:NP]", "", "[X]"]
    assert TravatarRecord.getSymbols("@ a \"b\"") == []
    assert TravatarRecord.getTerms(TREE) == ["saw", "to"]
    assert TravatarRecord.getTerms('x0 "of" x1 @ NP "z"'.split(" ")) == ["of"]
    with pytest.raises(TypeError):
        TravatarRecord.getTerms(None)
    with pytest.raises(AttributeError):
        TravatarRecord.getSymbols(None)
    record = TravatarRecord(f"{TREE} ||| x1 \"vio\" x0 ||| p=1 ||| 1 1 1 ||| ")
    assert record.src_symbols == ["[NP]", "saw", "to", "[NN]"]
    assert record.trgTerms == ["vio"] and record.getTrgSymbols() == ["[X]", "vio", "[X]"]


@pytest.mark.parametrize("grammar, expected", [
    ("scfg", "x0:NP \"saw\" \"to\" x1:NN @ VP"),
    ("hiero", "x0:X \"saw\" \"to\" x1:X @ X"),
    ("tag", "x0:X \"saw\" \"to\" x1:X @ VP"),
])
def test_flatten_symbols(grammar, expected):
    assert getFlattenSymbols(TREE.split(" "), grammar) == expected.split(" ")
    string_side = "x0 \"of\" x1 @ NP".split(" ")
    assert getFlattenSymbols(string_side, grammar) is string_side
    assert getFlattenSymbols(["A", "(", "x0", ")"], "hiero") == ["x0:X", "@", "X"]


@pytest.mark.parametrize("sync, expected", [
    ("scfg", "x1:NN \"vio\" x0:NP @ VP"),
    ("hiero", "x1:X \"vio\" x0:X @ X"),
    ("tag", "x1 \"vio\" x0 @ VP"),
])
def test_sync_tags(sync, expected):
    src = "VP ( x0:NP \"saw\" x1:NN )".split(" ")
    trg = "x1 \"vio\" x0".split(" ")
    pair = syncTags(src, trg, sync)
    assert pair[0] is src and pair[1] is trg
    assert trg == expected.split(" ")
    syncTags(src, trg, sync)
    assert trg == expected.split(" ")
    tagged = "x1 \"vio\" x0 @ VP".split(" ")
    assert syncTags(src, tagged, sync)[1] == "x1 \"vio\" x0 @ VP".split(" ")
    empty = []
    syncTags(src, empty, sync)
    assert empty == ["@", "X" if sync == "hiero" else "VP"]
    swapped = "x1 \"vio\" x0".split(" ")
    assert syncTags(swapped, src[:], sync) == (swapped, src)


def test_sync_tags_edge_cases():
    src = "VP ( x0:NP \"saw\" x1:NN )".split(" ")
    trg = ["x1:VB", "x0"]
    syncTags(src, trg, "scfg")
    assert trg == ["x1:VB", "x0:NP", "@", "VP"]
    with pytest.raises(IndexError):
        syncTags(src, ["x5"], "scfg")
    with pytest.raises(TypeError):
        syncTags(src, ("x0",), "hiero")


def test_fix_order_strings():
    fix = TravatarRecord.fixOrderStrings
    assert fix("VP ( x1:NP \"saw\" x0:NN )", "x0 \"a\" x1 @ VP") == ("VP ( x0:NP \"saw\" x1:NN )",
                                                                     "x1 \"a\" x0 @ VP")
    src, trg = "S ( x0:NP x1:VP )", "x1  x0 @ S"
    result = fix(src, trg)
    assert result[0] is src and result[1] is trg
    reverse = " ".join(f"x{i}" for i in range(9, -1, -1))
    assert fix(reverse, "x9 x0") == (" ".join(f"x{i}" for i in range(10)), "x0 x9")
    assert fix("x0 x0 x1", "x0") == ("x0 x1 x1", "x1")
    with pytest.raises(AttributeError):
        fix("x1 a", None)
    with pytest.raises(IndexError, match="string index out of range"):
        fix("a  b", "c")
    with pytest.raises(IndexError):
        fix("x", "c")
    with pytest.raises(KeyError):
        fix("x1 x0", "x5")
    with pytest.raises(TypeError):
        fix(3, "a")
    assert fix("a b", None) == ("a b", None)


def test_fix_order_and_sync_tags_methods():
    record = TravatarRecord("VP ( x1:NP \"saw\" x0:NN ) ||| x0 \"a\" x1 @ VP ||| p=1 ||| 1 1 1 ||| ")
    assert record.fixOrder() is True
    assert (record.src, record.trg) == ("VP ( x0:NP \"saw\" x1:NN )", "x1 \"a\" x0 @ VP")
    assert record.fixOrder() is False
    assert Record().fixOrder() is False
    record = TravatarRecord("VP ( x0:NP \"saw\" x1:NN ) ||| x1 \"vio\" x0 ||| p=1 ||| 1 1 1 ||| ")
    assert record.syncTags() is None
    assert record.trg == "x1:X \"vio\" x0:X @ X"
    assert record.src == "VP ( x0:NP \"saw\" x1:NN )"
    unary = TravatarRecord("x0:NP @ NP ||| x0:NP @ NP ||| p=1 ||| 1 1 1 ||| ")
    unary.syncTags()
    assert unary.src == "" and unary.trg == "x0:NP @ NP"


# ---------------------------------------------------------------------------
# A table's lines read and written back

TABLE = [
    ("S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfp=-0.5 egfl=-1.386294 fgep=-2 fgel=-3.25 p=1 w=2 "
     "||| 2 4 6 ||| 1-1 0-0",
     "S ( x0:NP x1:VP ) ||| x0:NP x1:VP @ S ||| egfl=-1.386294 egfp=-0.5 fgel=-3.25 fgep=-2.0 p=1 w=2 "
     "||| 2.0 4.0 6.0 ||| 0-0 1-1"),
    ('NN ( "Haus" ) ||| "house" @ NN ||| egfp=0 p=1 ||| 0.5 1.5 3 ||| 0-0',
     'NN ( "Haus" ) ||| "house" @ NN ||| egfp=0.0 p=1 ||| 0.5 1.5 3.0 ||| 0-0'),
    ('x0:NP "of" x1 @ NP ||| x1 "de" x0 @ NP ||| egfp=-0.25 glue=1 ||| ||| ',
     'x0:NP "of" x1 @ NP ||| x1 "de" x0 @ NP ||| egfp=-0.25 glue=1.0 |||  ||| '),
]


@pytest.mark.parametrize("line, written", TABLE)
def test_table_lines_round_trip(line, written):
    record = TravatarRecord(line + "\n")
    assert record.to_str() == written
    assert TravatarRecord(written).to_str() == written


@pytest.mark.parametrize("features", [
    {"p": 1, "": 1, "\u00e9": 1}, {"p": 1, "p2": 1}, {"\u00e9": 1, "e": 1, "\u00e9\u00e9": 1, "e\u00e9": 1},
    {"\u4e00": 1, "\U0001f600": 2, "z": 3, "z\u00e9": 4},
])
def test_travatar_features_are_written_in_code_point_order(features):
    record = TravatarRecord()
    record.features = features
    written = record.to_str()
    field = written.split(" ||| ")[2]
    assert field == " ".join(sorted(f"{name}={value}" for name, value in features.items()))
    # Read and written again, the line stays the same.
    assert TravatarRecord(written).to_str() == written


def test_written_features_agree_however_they_were_kept():
    # Written from the line as read, or from the dict the reader's fields
    # become: the same text for every value.
    rng = random.Random(9)
    values = [f"{rng.uniform(-30, 5):.{rng.randint(0, 9)}f}" for _ in range(3000)]
    values += ["0", "-1", "699.999999", "-699.5", "-744.5", "1e-07", "-2.5e-3", "3", "0.000001"]
    for value in values:
        line = f"a ||| b ||| egfp={value} p=1 ||| 1 1 1 ||| "
        record = TravatarRecord(line)
        copy_ = TravatarRecord(line)
        copy_.features = dict(copy_.features)
        assert record.to_str() == copy_.to_str(), value
        expected = round(math.log(math.e ** getNumber(value)), 6) if math.e ** getNumber(value) > 0 else -744.440072
        assert record.to_str().split(" ||| ")[2] == f"egfp={expected!r} p=1", value
