"""korvo.smt.trans_models.tables: rule tables indexed in trie dictionaries."""
import gzip
import inspect
import logging
import pickle

import pytest
from helpers import LevelsAndMessages, kept_records

from korvo.smt.trans_models import records, tables
from korvo.smt.trans_models.tables import MosesTable, Table, TravatarTable

LINE1 = "das haus ||| house ||| 0.5 ||| 0-0 1-1"
LINE2 = "das haus ||| home |COL| house ||| 0.25 ||| 0-0 1-1"


class Rec:
    """A record class that keeps the rebuilt line."""

    def __init__(self, line):
        self.line = line


def write(tmp_path, *lines, name="table.txt"):
    path = tmp_path / name
    path.write_text("".join(line + "\n" for line in lines), encoding="utf-8")
    return str(path)


@pytest.fixture
def example(tmp_path):
    return Table(write(tmp_path, LINE1, LINE2), Rec, trg_key=True)


def lines(found):
    return [r.line for r in found]


@pytest.fixture
def table_log():
    """The warnings and debug lines of the tables logger."""
    logger = logging.getLogger("korvo.smt.trans_models.tables")
    with kept_records(logger, LevelsAndMessages()) as handler:
        yield handler.lines


def test_module_contents():
    from korvo import _pycedar
    from korvo.common import logging as korvo_logging, progress
    assert tables.pycedar is _pycedar and tables.logging is korvo_logging
    assert tables.progress is progress and tables.records is records
    assert tables.key_types == ["src", "src_hiero", "src_symbols", "src_tree"]
    assert issubclass(MosesTable, Table) and issubclass(TravatarTable, Table)


def test_worked_example_sizes_and_keys(example):
    t = example
    assert len(t.field_dict) == 7
    assert sorted(t.field_dict.find_keys("")) == sorted(
        ["das haus", "house", "0.5", "0-0 1-1", "home |COL| house", "0.25", "home"])
    assert len(t.record_dict) == 2 and len(t.src_record_dict) == 2 and len(t.trg_record_dict) == 2
    assert [len(d) for d in t.trg_field_record_dicts] == [1, 1]

    def track(text):
        return str(t.field_dict.get_node(text).track()).replace(" ", "")

    r1, r2 = (str(t.record_dict.get_node(t.line2tracks(line)).track()).replace(" ", "") for line in (LINE1, LINE2))
    assert t.line2tracks(LINE1) == " | ".join(map(track, ["das haus", "house", "0.5", "0-0 1-1"]))
    assert set(t.src_record_dict.find_keys("")) == {track("das haus") + " | " + r1, track("das haus") + " | " + r2}
    assert set(t.trg_record_dict.find_keys("")) == {track("house") + " | " + r1,
                                                    track("home |COL| house") + " | " + r2}
    assert list(t.trg_field_record_dicts[0].find_keys("")) == [track("home") + " | " + r2]
    assert list(t.trg_field_record_dicts[1].find_keys("")) == [track("house") + " | " + r2]


def test_worked_example_lookups(example):
    t = example
    assert sorted(lines(t.find("das haus"))) == sorted([LINE1, LINE2])
    assert lines(t.find("das haus ||| house")) == [LINE1]
    assert len(lines(t.find("das haus |||"))) == 2
    assert lines(t.find("haus")) == []
    assert len(lines(t.find_src("das haus"))) == 2 and lines(t.find_src("das")) == []
    assert lines(t.find_trg("house")) == [LINE1]
    for index in (1, -1, True):
        assert lines(t.find_trg("house", index)) == [LINE2]
    assert lines(t.find_trg("home", 0)) == [LINE2]
    assert lines(t.find_trg("house", 0)) == []
    with pytest.raises(IndexError):
        t.find_trg("house", 2)
    assert sorted(lines(t)) == sorted([LINE1, LINE2]) and len(t) == 2


def test_lines_differing_in_blanks_are_one_record(tmp_path):
    t = Table(write(tmp_path, "a |||  b|||c", "a ||| b ||| c  ", "a ||| bb ||| c"), Rec)
    assert len(t) == 2
    assert sorted(lines(t)) == ["a ||| b ||| c", "a ||| bb ||| c"]
    assert lines(t.find("a ||| b")) == ["a ||| b ||| c"]
    assert lines(t.find_src("")) and len(lines(t.find_src(""))) == 2


def test_track_line_codec(example):
    t = example
    assert t.line2tracks("") == ""
    assert t.line2tracks("nowhere") == "(-1,-1)"
    tracks = t.line2tracks("das haus |||  ||| house")
    first, middle, last = tracks.split(" | ")
    assert middle == "" and first.startswith("(")
    assert t.tracks2line(tracks) == "das haus |||  ||| house"
    assert t.tracks2line("") == ""
    with pytest.raises(TypeError, match="line"):
        t.line2tracks(5)


@pytest.mark.parametrize("track, error", [
    ("(99,3)", ValueError),        # no such node
    ("(1,3)", ValueError),         # node 1 holds a key of another length
    ("(-1,-1)", OverflowError),
    ("(1)", IndexError),
    ("(x,1)", ValueError),
])
def test_foreign_tracks_are_refused(example, track, error):
    with pytest.raises(error):
        example.tracks2line(track)


def test_lookup_keys_of_several_fields_find_nothing(example):
    assert lines(example.find_src("das haus ||| house")) == []
    assert lines(example.find_trg("house ||| 0.5")) == []


def test_without_target_keys(tmp_path):
    t = Table(write(tmp_path, LINE1, "lonely"), Rec)
    assert t.trg_record_dict is None and t.trg_field_record_dicts is None
    with pytest.raises(TypeError):
        t.find_trg("house", 0)
    found = t.find_trg("house")
    with pytest.raises(AttributeError):
        next(found)
    assert lines(t.find("lonely")) == ["lonely"]


def test_lookups_are_lazy_and_check_types_at_the_call(example):
    found = example.find(None)
    with pytest.raises(AttributeError):
        next(found)
    for call in (lambda: example.find(5), lambda: example.find_src(b"x"), lambda: example.find_trg(1)):
        with pytest.raises(TypeError):
            call()
    a, b = list(example.find_src("das haus")), list(example.find_src("das haus"))
    assert [r.line for r in a] == [r.line for r in b] and all(x is not y for x, y in zip(a, b))


def test_pass_warnings_name_the_file_and_line(tmp_path, table_log):
    path = write(tmp_path, LINE1, "no target here")
    with pytest.raises(IndexError):
        Table(path, Rec, trg_key=True)
    warnings = [m for level, m in table_log if level == "WARNING"]
    assert warnings[0] == f"file: {path}, line: 2"
    assert len(warnings) == 2


def test_pass_three_warnings(tmp_path, table_log):
    class Failing(Table):
        def tracks2line(self, tracks):
            raise ValueError("broken")

    with pytest.raises(ValueError, match="broken"):
        Failing(write(tmp_path, LINE1), Rec)
    warnings = [m for level, m in table_log if level == "WARNING"]
    assert warnings[0].startswith("line_tracks: ") and warnings[1].startswith("line: ")
    assert warnings[2] == "broken"


def test_overrides_reach_loading_and_lookups(tmp_path):
    class Lower(Table):
        def format_src_key(self, src):
            return src.lower()

    t = Lower(write(tmp_path, "Das Haus ||| house ||| 1"), Rec)
    assert lines(t.find_src("DAS HAUS")) == ["Das Haus ||| house ||| 1"]

    class BadResult(Table):
        def line2tracks(self, line):
            return 5

    with pytest.raises(TypeError):
        BadResult(write(tmp_path, LINE1), Rec)


def test_constructor_checks(tmp_path):
    path = write(tmp_path, LINE1)
    with pytest.raises(TypeError):
        Table(path)
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        Table(path, Rec, key_type=5)
    with pytest.raises(TypeError, match="Expected unicode, got bytes"):
        Table(path.encode(), Rec)
    with pytest.raises(FileNotFoundError):
        Table(str(tmp_path / "missing.txt"), Rec)


def test_gzip_table(tmp_path):
    path = tmp_path / "table.txt.gz"
    with gzip.open(path, "wt", encoding="utf-8") as f:
        f.write(LINE1 + "\n")
    assert lines(Table(str(path), Rec).find_src("das haus")) == [LINE1]


def test_pickling_round_trip(example):
    back = pickle.loads(pickle.dumps(example))
    assert type(back) is Table and len(back) == 2
    assert lines(back.find_trg("house", 1)) == [LINE2]
    assert sorted(lines(back.find_src("das haus"))) == sorted([LINE1, LINE2])
    func, args, state = example.__reduce__()
    assert func is tables._unpickle_Table and args == (Table, 0x25cf22c, None) and len(state) == 10
    with pytest.raises(pickle.PickleError, match=(
            r"^Incompatible checksums \(1 vs 0x25cf22c = \(RecordClass, field_dict, key_type, record_dict, "
            r"src_record_dict, table_file, table_path, trg_field_record_dicts, trg_key_enabled, "
            r"trg_record_dict\)\)$")):
        tables._unpickle_Table(Table, 1, None)


TRAVATAR = [
    'x0:NP "haus" ||| x0:NP "house" ||| egfp=0.5 p=0.1 ||| 1 2 1 ||| 0-0',
    'x0:NP "haus" ||| x0:NP "home" ||| egfp=0.25 ||| 1 1 1 ||| 0-0',
]


def test_travatar_and_moses_tables(tmp_path):
    t = TravatarTable(write(tmp_path, *TRAVATAR), trg_key=True)
    found = list(t.find_src('x0:NP "haus"'))
    assert all(type(r) is records.TravatarRecord for r in found)
    assert sorted(r.trg for r in found) == ['x0:NP "home"', 'x0:NP "house"']
    symbols = TravatarTable(write(tmp_path, *TRAVATAR, name="sym.txt"), key_type="src_symbols")
    key = symbols.format_src_key('x0:NP "haus"')
    assert key == " ".join(records.TravatarRecord.getSymbols('x0:NP "haus"', hiero=False))
    assert len(list(symbols.find_src('x0:NP "haus"'))) == 2
    back = pickle.loads(pickle.dumps(t))
    assert type(back) is TravatarTable and len(list(back.find_src('x0:NP "haus"'))) == 2
    moses = MosesTable(write(tmp_path, "das haus ||| house ||| 0.5 0.1 0.2 0.3 ||| 0-0 1-0 ||| 1 2 1",
                             name="moses.txt"))
    assert [type(r) for r in moses] == [records.MosesRecord]


@pytest.mark.parametrize("key_type", ["src_symbols", "src_hiero"])
def test_moses_tables_keyed_by_symbols(tmp_path, key_type):
    moses = MosesTable(write(tmp_path, "das haus ||| house ||| 0.5 0.1 0.2 0.3 ||| 0-0 1-0 ||| 1 2 1",
                             "das ||| the ||| 0.5 0.1 0.2 0.3 ||| 0-0 ||| 1 2 1"), key_type=key_type)
    assert moses.format_src_key("das haus") == "das haus"
    assert [r.trg for r in moses.find_src("das haus")] == ["house"]


@pytest.mark.parametrize("cls, record", [(MosesTable, "MosesRecord"), (TravatarTable, "TravatarRecord")])
def test_table_classes_tell_what_they_are(cls, record):
    assert str(inspect.signature(cls)) == "(table_path, **options)"
    assert record in cls.__doc__ and "table_path" in cls.__doc__
    assert cls.__init__.__doc__


def test_a_line_with_an_empty_source_loads(tmp_path):
    t = Table(write(tmp_path, " ||| x ||| 1", LINE1), Rec)
    assert len(t) == 2
    assert lines(t.find_src("")) and len(lines(t.find_src(""))) == 2


def dump(table):
    """Every key of every trie with its track, in node order."""
    def keys(d):
        return None if d is None else [(n.key(), n.track()) for n in d.nodes()]
    columns = table.trg_field_record_dicts
    return ([keys(getattr(table, name)) for name in ("field_dict", "record_dict", "src_record_dict",
                                                     "trg_record_dict")],
            None if columns is None else [keys(d) for d in columns])


class LineByLine(Table):
    """The table's own operations, reached through host overrides: loading
    then goes one line and one record at a time."""

    def format_src_key(self, src):
        return Table.format_src_key(self, src)

    def line2tracks(self, line):
        return Table.line2tracks(self, line)

    def tracks2line(self, tracks):
        return Table.tracks2line(self, tracks)


def mixed_table(tmp_path, trg_key):
    import random
    rng = random.Random(15)
    words = ["a", "b", "c d", "é", "ß x", "|", "||", "x|COL|y", "\u3000z", "日本", "\\x"]
    out = []
    for _ in range(9000):  # more than one batch
        fields = [" ".join(rng.choice(words) for _ in range(rng.randint(0, 3))) for _ in range(rng.randint(2, 6))]
        if rng.random() < 0.3:
            fields[1] = " |COL| ".join(rng.choice(words) for _ in range(rng.randint(1, 4)))
        line = rng.choice([" ||| ", "|||", "  |||\t"]).join(fields) + rng.choice(["", "  "])
        out.append(line.encode())
        if rng.random() < 0.01:
            out.append(b"bad \xff byte ||| " + line.encode())
        if not trg_key and rng.random() < 0.01:
            out.append(rng.choice([b"", b"lonely", b"  "]))
    path = tmp_path / "mixed.txt"
    path.write_bytes(b"\n".join(out) + b"\n")
    return str(path)


@pytest.mark.parametrize("trg_key", [False, True])
def test_batched_loading_gives_the_tries_of_line_by_line_loading(tmp_path, trg_key):
    path = mixed_table(tmp_path, trg_key)
    batched, one_by_one = Table(path, Rec, trg_key=trg_key), LineByLine(path, Rec, trg_key=trg_key)
    assert dump(batched) == dump(one_by_one)
    if trg_key:
        assert len(batched.trg_field_record_dicts) > 1
    assert sorted(lines(batched)) == sorted(lines(one_by_one))


def test_every_pass_reads_through_progress_view(tmp_path, monkeypatch):
    seen = []
    original = tables.progress.view

    def view(source, header=None, max_count=-1, env=True):
        seen.append([header, max_count, 0])
        for item in original(source, header, max_count, env):
            seen[-1][2] += 1
            yield item

    monkeypatch.setattr(tables.progress, "view", view)
    t = Table(write(tmp_path, LINE1, LINE2, LINE1 + "  "), Rec, trg_key=True)
    assert seen == [["building trie of all fields", -1, 3], ["building trie of all records", -1, 3],
                    ["registering pair of (key,record)", 2, 2]]
    assert sorted(lines(t)) == sorted([LINE1, LINE2])


def test_a_failing_line_after_many_names_its_number(tmp_path, table_log):
    path = write(tmp_path, *[LINE1] * 5000, "no target here", LINE2)
    with pytest.raises(IndexError):
        Table(path, Rec, trg_key=True)
    assert [m for level, m in table_log if level == "WARNING"][0] == f"file: {path}, line: 5001"
