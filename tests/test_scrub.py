"""korvo.commands.scrub: output names, line normalisation and escaping, and the
cleaning engine and command, checked against host-language renderings of the
same rules."""
import functools
import gzip
import logging
import os
import random
import re
import signal
import subprocess
import sys
import unicodedata

import pytest

from helpers import call_error, console_script, host_function, kept_records

import korvo.commands.scrub as scrub

LOGGER = "korvo.commands.scrub"
REPLACE_MAP = dict(scrub.REPLACE_MAP)


def reference_normalize(line, escape=False, table=REPLACE_MAP):
    text = unicodedata.normalize("NFKD", line)
    if escape:
        text = "".join(table.get(c, c) for c in text)
    text = unicodedata.normalize("NFC", text)
    return re.sub(r"\s+", " ", text)


def reference_clean(columns, normalize=False, escape=False, low=1, high=80, ratio=None, table=REPLACE_MAP):
    """What the engine writes for line-aligned inputs (lists of byte lines
    without terminators), and the tuple indexes it warns about."""
    kept = [[] for _ in columns]
    warned = []
    for i, raw in enumerate(zip(*columns)):
        try:
            lines = [r.decode("utf-8").strip() for r in raw]
        except UnicodeDecodeError:
            warned.append(i)
            continue
        if normalize:
            lines = [reference_normalize(line, escape, table) for line in lines]
        counts = [len(line.split()) for line in lines]
        if any(n < low or n > high for n in counts):
            continue
        worded = [n for n in counts if n]
        if ratio is not None and len(worded) > 1 and max(worded) > ratio * min(worded):
            continue
        for out, line in zip(kept, lines):
            out.append(line)
    return kept, warned


@pytest.fixture
def records():
    with kept_records(logging.getLogger(LOGGER)) as handler:
        yield handler


@pytest.fixture
def table():
    """REPLACE_MAP, restored after the test changes it."""
    saved = dict(scrub.REPLACE_MAP)
    yield scrub.REPLACE_MAP
    scrub.REPLACE_MAP.clear()
    scrub.REPLACE_MAP.update(saved)


# --- module ------------------------------------------------------------------


def test_module_attributes_in_load_order():
    # The load order of the module's attributes is part of its definition.
    names = [n for n in vars(scrub) if not n.startswith("__")]
    assert names == [
        "argparse", "os", "re", "sys", "unicodedata", "reduce", "compat", "logging", "progress", "logger",
        "REPLACE_MAP", "getLongestCommonPrefix", "getLongestCommonSuffix", "replaceChar", "normalize",
        "checkLength", "getDiff", "scrub", "main",
    ]
    import functools
    import korvo.common.compat
    import korvo.common.progress
    assert scrub.reduce is functools.reduce
    assert scrub.unicodedata is unicodedata and scrub.re is re and scrub.sys is sys
    assert scrub.compat is korvo.common.compat and scrub.progress is korvo.common.progress
    assert scrub.logger is logging.getLogger(LOGGER)


def test_replace_map_entries_in_source_order():
    assert list(scrub.REPLACE_MAP.items()) == [
        ("<", "-LT-"), (">", "-GT-"), ("(", "-LRB-"), (")", "-RRB-"), ("{", "-LCB-"), ("}", "-RCB-"),
        ("[", "-LSB-"), ("]", "-RSB-"), ("|", "-BAR-"), ("&", "-AMP-"), ("\t", " "), ("\u200b", " "),
        ("\ufeff", " "),
    ]


@pytest.mark.parametrize("name, parameters, calls", [
    ("getLongestCommonPrefix", "s1, s2", [("a",), ("a", "b", "c"), ()]),
    ("getDiff", "s, prefix, suffix", [("a", "b"), ()]),
    ("checkLength", "lines, minLength, maxLength", [([], 1)]),
    ("normalize", "line, escape=False", [(), ("a", True, 3)]),
    ("replaceChar", "c", [(), ("a", "b")]),
    ("main", "", [("x",)]),
])
def test_call_errors_are_the_hosts(name, parameters, calls):
    model = host_function(name, parameters)
    for args in calls:
        assert call_error(getattr(scrub, name), *args) == call_error(model, *args)


def test_scrub_takes_keywords_only():
    assert call_error(scrub.scrub, ["a"]) == "scrub() takes 0 positional arguments but 1 was given"


# --- names ---------------------------------------------------------------------


@pytest.mark.parametrize("s1, s2, prefix, suffix", [
    ("corpus.en", "corpus.ja", "corpus", ""),
    ("train.en.txt", "train.ja.txt", "train", "txt"),
    ("corpusA", "corpusB", "", ""),
    ("a.txt", "a.txt", "a.txt", "a.txt"),
    ("a.b", "a.b.c", "a.b", ""),
    ("", "", "", ""),
    (".x", ".y", "", ""),
    ("a..b", "a..c", "a.", ""),
    ("x.a.b", "y.a.b", "", "a.b"),
])
def test_common_prefix_and_suffix_are_whole_fields(s1, s2, prefix, suffix):
    assert scrub.getLongestCommonPrefix(s1, s2) == prefix
    assert scrub.getLongestCommonSuffix(s1, s2) == suffix


@pytest.mark.parametrize("s, prefix, suffix, expected", [
    ("corpus.en", "corpus", "", ".en"),
    ("a.b.c", "a.b", "", ".c"),
    ("train.en.txt", "train", "txt", ".en."),
    ("abc", "xxxx", "", ""),
    ("abc", "", "abcde", ""),
    ("abc", "ab", "bc", ""),
    ("abcdef", "12", "34", "cd"),
])
def test_get_diff_counts_lengths_only(s, prefix, suffix, expected):
    assert scrub.getDiff(s, prefix, suffix) == expected


# --- lengths ---------------------------------------------------------------------


@pytest.mark.parametrize("lines, low, high, expected", [
    ([], 5, 1, True),
    (["a b", "c"], 1, 2, True),
    (["a b c"], 1, 2, False),
    ([""], 1, 80, False),
    ([""], 0, 80, True),
    (["a\u3000b\u00a0c\u2028d"], 4, 4, True),
    (["a\u200bb"], 1, 1, True),
    (["x " * 80], 1, 80, True),
    (["x " * 81], 1, 80, False),
    (["a b"], 1.5, 2.5, True),
    (["a"], 1.5, 2.5, False),
    ([b"a b"], 2, 2, True),
])
def test_check_length_bounds_are_inclusive(lines, low, high, expected):
    assert scrub.checkLength(lines, low, high) is expected


def test_check_length_compares_through_the_host():
    with pytest.raises(TypeError, match="'<' not supported between instances of 'int' and 'NoneType'"):
        scrub.checkLength(["a"], None, 3)


# --- normalisation --------------------------------------------------------------------


@pytest.mark.parametrize("line, plain, escaped", [
    ("", "", ""),
    ("caf\u00e9 (x)", "caf\u00e9 (x)", "caf\u00e9 -LRB-x-RRB-"),
    ("\uff08a\uff09", "(a)", "-LRB-a-RRB-"),
    ("\u2474", "(1)", "-LRB-1-RRB-"),
    ("\u226e", "\u226e", "-LT-\u0338"),
    ("a\u200bb", "a\u200bb", "a b"),
    ("a\u200b", "a\u200b", "a "),
    ("\ufeffa", "\ufeffa", " a"),
    ("a\t\tb", "a b", "a b"),
    ("a\u00a0b", "a b", "a b"),
    ("a\u3000b", "a b", "a b"),
    ("a\u2028b", "a b", "a b"),
    ("x\n", "x ", "x "),
    ("A &amp; B", "A &amp; B", "A -AMP-amp; B"),
    ("(\u0301", "(\u0301", "-LRB-\u0301"),
    ("<{[|]}>", "<{[|]}>", "-LT--LCB--LSB--BAR--RSB--RCB--GT-"),
    ("  two  blanks  ", " two blanks ", " two blanks "),
])
def test_normalize_examples(line, plain, escaped):
    assert scrub.normalize(line) == plain
    assert scrub.normalize(line, escape=escaped is not None) == escaped
    assert scrub.normalize(line, False) == plain


@functools.lru_cache(maxsize=None)
def every_code_point(escape):
    """Every character of the running Unicode version and its reference
    normalisation."""
    chars = [chr(c) for c in range(sys.maxunicode + 1)]
    return chars, [reference_normalize(c, escape) for c in chars]


@pytest.mark.parametrize("escape", [False, True])
def test_normalize_agrees_on_every_code_point(escape):
    chars, want = every_code_point(escape)
    got = [scrub.normalize(c, escape) for c in chars]
    assert [c for c, g, w in zip(chars, got, want) if g != w] == []


# Pieces random lines are made of: ASCII, accents, combining marks, Hangul
# jamo and syllables, fullwidth and enclosed forms, whitespace of every kind,
# the characters of the escape table, and a few from anywhere.
ALPHABET = (
    [chr(c) for c in range(0x20, 0x7F)] * 3
    + list("\t\n\r\x0b\x0c\x1c\x1f\x85\xa0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\u200b\ufeff")
    + [chr(c) for c in range(0x300, 0x36F)]
    + list("\u00e9\u00c5\u1e9b\u0387\u212b\u2126\u00bd\u2474\uff08\uff09\uff1c\ufe59\ufb01\u226e\u2260")
    + [chr(c) for c in range(0x1100, 0x1113)] + [chr(c) for c in range(0x1161, 0x1176)]
    + [chr(c) for c in range(0x11A8, 0x11C3)] + ["\uac00", "\ud4db", "\u3042", "\u30ac", "\u304b\u3099"]
)


def random_lines(seed, count, extra=()):
    rng = random.Random(seed)
    pool = ALPHABET + list(extra)
    lines = []
    for _ in range(count):
        n = rng.randrange(0, 30)
        line = "".join(rng.choice(pool) if rng.random() < 0.9 else chr(rng.randrange(0x110000)) for _ in range(n))
        lines.append(line)
    return lines


@pytest.mark.parametrize("escape", [False, True])
def test_normalize_agrees_on_random_mixed_lines(escape):
    for line in random_lines(escape, 5000):
        assert scrub.normalize(line, escape) == reference_normalize(line, escape), ascii(line)


@pytest.mark.parametrize("escape", [False, True])
def test_long_ascii_lines_agree(escape):
    # Long lines go through the core in pieces of 16 bytes.
    rng = random.Random(3)
    pool = "abc  \t\x0b\x1c<>()[]{}|&-"
    for _ in range(3000):
        line = "".join(rng.choice(pool) for _ in range(rng.randrange(120)))
        assert scrub.normalize(line, escape) == reference_normalize(line, escape), ascii(line)


def test_normalize_follows_changes_of_the_table(table):
    table["<"] = "e\u0301"  # composes with nothing before it, but is no ASCII
    table["\u00e9"] = "[E]"
    table["x"] = "\t"
    del table["("]
    changed = dict(table)
    for line in ["a<b", "<x(", "caf\u00e9", "cafe\u0301 x", "\uff08"] + random_lines(7, 2000):
        assert scrub.normalize(line, True) == reference_normalize(line, True, changed), ascii(line)
    scrub.REPLACE_MAP = {"a": "b"}
    try:
        assert scrub.normalize("a(a)", True) == "b(b)"
        assert scrub.replaceChar("a") == "b"
    finally:
        scrub.REPLACE_MAP = table


def test_tables_of_other_objects_go_through_replace_char(table):
    table[1] = "never"
    table["ab"] = "never"
    assert scrub.normalize("ab(", True) == "ab-LRB-"
    table["b"] = 5
    with pytest.raises(TypeError, match="sequence item 1: expected str instance, int found"):
        scrub.normalize("ab", True)


def test_a_replaced_replace_char_is_called_for_each_character(monkeypatch):
    seen = []

    def replace(c):
        seen.append(c)
        return c.upper()

    monkeypatch.setattr(scrub, "replaceChar", replace)
    assert scrub.normalize("ab(\u00e9", True) == "AB(\u00c9"
    assert seen == ["a", "b", "(", "e", "\u0301"]


def test_missing_globals_are_name_errors(monkeypatch):
    monkeypatch.delattr(scrub, "REPLACE_MAP")
    for call in (lambda: scrub.replaceChar("x"), lambda: scrub.normalize("x", True)):
        with pytest.raises(NameError, match="name 'REPLACE_MAP' is not defined"):
            call()
    monkeypatch.delattr(scrub, "replaceChar")
    with pytest.raises(NameError, match="name 'replaceChar' is not defined"):
        scrub.normalize("a", True)


def test_replace_char_reads_the_table_at_each_call(table):
    assert (scrub.replaceChar("x"), scrub.replaceChar("|"), scrub.replaceChar("\ufeff")) == ("x", "-BAR-", " ")
    table["x"] = "y"
    assert scrub.replaceChar("x") == "y"
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        scrub.replaceChar([])


def test_normalize_of_what_is_no_text():
    with pytest.raises(TypeError, match="argument 2 must be str, not bytes"):
        scrub.normalize(b"abc")

    class Text(str):
        def __str__(self):
            return "converted  text"

    # A text subclass goes through compat.to_str, which converts it.
    assert scrub.normalize(Text("abc")) == "converted text"


# --- the engine ------------------------------------------------------------------------


def run_engine(tmp_path, monkeypatch, files, tag="clean", **options):
    """Runs scrub() in tmp_path on `files` (relative name: bytes); returns the
    output names (relative to tmp_path) in order of creation."""
    monkeypatch.chdir(tmp_path)
    for name, data in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    before = set(p for p in tmp_path.rglob("*") if p.is_file())
    options.setdefault("min", 1)
    options.setdefault("max", 80)
    options.setdefault("target_directory", "./")
    scrub.scrub(srcFilePaths=list(files), outTag=tag, **options)
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file() and p not in before)


@pytest.mark.parametrize("names, tag, target, outputs, infos", [
    (["corpus.en", "corpus.ja"], "clean", "./", ["corpus.clean.en", "corpus.clean.ja"],
     ["common prefix: 'corpus'", "common suffix: ''", "suffix 1: .en", "suffix 2: .ja",
      "writing cleaned corpora into: ./corpus.clean.en ./corpus.clean.ja ..."]),
    (["data/train.en.txt", "data/train.ja.txt"], ".c", "./", ["data/train.en.txt.c", "data/train.ja.txt.c"],
     ["common prefix: 'train'", "common suffix: 'txt'",
      "writing cleaned corpora into: ./data/train.en.txt.c ./data/train.ja.txt.c ..."]),
    (["corpusA", "corpusB"], "t", "out", ["out/.tcorpusA", "out/.tcorpusB"],
     ["Making directory: out", "common prefix: ''", "common suffix: ''", "suffix 1: corpusA", "suffix 2: corpusB",
      "writing cleaned corpora into: out/.tcorpusA out/.tcorpusB ..."]),
    (["a.txt"], "x", "d/e", ["d/e/a.txt.x"],
     ["Making directory: d/e", "common prefix: 'a.txt'", "common suffix: 'a.txt'",
      "writing cleaned corpora into: d/e/a.txt.x ..."]),
    (["a.b", "a.b.c"], "t", "o", ["o/a.b.t", "o/a.b.t.c"],
     ["Making directory: o", "common prefix: 'a.b'", "common suffix: ''", "suffix 1: ", "suffix 2: .c",
      "writing cleaned corpora into: o/a.b.t o/a.b.t.c ..."]),
    (["p.en", "p.ja"], "", "./", ["p..en", "p..ja"], None),
])
def test_output_names(tmp_path, monkeypatch, records, names, tag, target, outputs, infos):
    files = {n: b"a line\n" for n in names}
    assert run_engine(tmp_path, monkeypatch, files, tag, target_directory=target) == sorted(outputs)
    if infos is not None:
        assert [r.getMessage() for r in records.records if r.levelno == logging.INFO] == infos
    for out in outputs:
        assert (tmp_path / out).read_bytes() == b"a line\n"


def test_output_beside_absolute_inputs_and_inside_a_target(tmp_path, monkeypatch):
    src = tmp_path / "src"
    files = {str(src / "x.en.txt"): b"a\n", str(src / "x.ja.txt"): b"b\n"}
    assert run_engine(tmp_path, monkeypatch, files, "t", target_directory="elsewhere") == [
        "src/x.en.txt.t", "src/x.ja.txt.t"]
    # A relative input path is put below the target, whose own folders must exist.
    (tmp_path / "data").mkdir(exist_ok=True)
    with pytest.raises(FileNotFoundError):
        run_engine(tmp_path, monkeypatch, {"data/c.en.txt": b"a\n", "data/c.ja.txt": b"b\n"}, "t",
                   target_directory="new")


def test_inputs_read_in_step_stop_at_the_shortest(tmp_path, monkeypatch, records):
    files = {
        "c.a": b"".join(b"a%d\n" % i for i in range(10)),
        "c.b": b"".join(b"b%d\n" % i for i in range(12)),
        "c.c": b"".join(b"c%d\n" % i for i in range(11)),
    }
    run_engine(tmp_path, monkeypatch, files, "t")
    for name in ["c.t.a", "c.t.b", "c.t.c"]:
        assert len((tmp_path / name).read_bytes().splitlines()) == 10
    assert records.messages[-1] == "input 'c.a' ended after 10 lines; lines left in: c.b, c.c"


def test_equal_inputs_give_no_length_warning(tmp_path, monkeypatch, records):
    run_engine(tmp_path, monkeypatch, {"e.a": b"x\ny", "e.b": b"u\nv\n"}, "t")
    assert (tmp_path / "e.t.a").read_bytes() == b"x\ny\n"
    assert not [r for r in records.records if r.levelno == logging.WARNING]


def test_inputs_read_before_the_one_that_ended_are_named(tmp_path, monkeypatch, records):
    run_engine(tmp_path, monkeypatch, {"f.a": b"x\ny\n", "f.b": b"u\nv\n", "f.c": b"p\n"}, "t")
    assert records.messages[-1] == "input 'f.c' ended after 1 line; lines left in: f.a, f.b"


@pytest.mark.parametrize("options, expected", [
    ({}, [b"a\n", b"%s\n" % b" ".join([b"w"] * 80)]),
    ({"min": 0}, [b"a\n", b"\n", b"%s\n" % b" ".join([b"w"] * 80)]),
    ({"max": 1}, [b"a\n"]),
])
def test_word_bounds(tmp_path, monkeypatch, options, expected):
    lines = [b"a", b"", b" ".join([b"w"] * 80), b" ".join([b"w"] * 81)]
    files = {"w.a": b"\n".join(lines) + b"\n", "w.b": b"ok\n" * 4}
    run_engine(tmp_path, monkeypatch, files, "t", **options)
    assert (tmp_path / "w.t.a").read_bytes() == b"".join(expected)
    assert (tmp_path / "w.t.b").read_bytes() == b"ok\n" * len(expected)


def test_a_tuple_fails_when_any_line_is_out_of_bounds(tmp_path, monkeypatch):
    run_engine(tmp_path, monkeypatch, {"o.a": b"one\none\n", "o.b": b"two words\none two three\n"}, "t", max=2)
    assert (tmp_path / "o.t.a").read_bytes() == b"one\n"
    assert (tmp_path / "o.t.b").read_bytes() == b"two words\n"


def test_stripping_is_the_same_for_every_input(tmp_path, monkeypatch):
    files = {"s.a": b"\xe3\x80\x80lead\r\n \ttrail\x1c\xc2\xa0\r\n", "s.b": b"\xe3\x80\x80lead\r\nx\xe2\x80\xa8\n"}
    run_engine(tmp_path, monkeypatch, files, "t")
    assert (tmp_path / "s.t.a").read_bytes() == b"lead\ntrail\n"
    assert (tmp_path / "s.t.b").read_bytes() == b"lead\nx\n"


@pytest.mark.parametrize("bad", [0, 1])
def test_undecodable_line_drops_its_tuple(tmp_path, monkeypatch, records, bad):
    good = [b"line %d" % i for i in range(9)]
    broken = list(good)
    broken[7] = b"  li\xffne 7"
    columns = [broken, good] if bad == 0 else [good, broken]
    files = {"u.a": b"\n".join(columns[0]) + b"\n", "u.b": b"\n".join(columns[1]) + b"\n"}
    run_engine(tmp_path, monkeypatch, files, "t")
    expected = b"".join(line + b"\n" for i, line in enumerate(good) if i != 7)
    assert (tmp_path / "u.t.a").read_bytes() == expected
    assert (tmp_path / "u.t.b").read_bytes() == expected
    assert records.messages[-1] == "'utf-8' codec can't decode byte 0xff in position 2: invalid start byte (Line 7)"


def test_escape_without_normalize_only_strips(tmp_path, monkeypatch):
    run_engine(tmp_path, monkeypatch, {"x.a": b" (a)\t<b>\xef\xbc\x88 \n"}, "t", escape=True)
    assert (tmp_path / "x.a.t").read_bytes() == "(a)\t<b>\uff08\n".encode()


def test_normalize_and_escape_before_counting(tmp_path, monkeypatch):
    files = {"z.a": "two\u200bwords\nfull\uff08width\uff09\n".encode(), "z.b": b"x\ny\n"}
    run_engine(tmp_path, monkeypatch, files, "t", normalize=True, escape=True, min=2, max=2)
    assert (tmp_path / "z.t.a").read_bytes() == b""
    run_engine(tmp_path, monkeypatch, files, "u", normalize=True, escape=True, min=1, max=2)
    assert (tmp_path / "z.u.a").read_bytes() == b"two words\nfull-LRB-width-RRB-\n"


@pytest.mark.parametrize("ratio, kept", [(None, 4), (9.0, 4), (3, 4), (2.5, 3), (1.5, 2), (1, 2), (0.5, 1)])
def test_ratio_between_worded_lines(tmp_path, monkeypatch, ratio, kept):
    a = b"one\none\none\n\n"
    b = b"one\ntwo words\nthree words here\nfour words are here\n"
    run_engine(tmp_path, monkeypatch, {"r.a": a, "r.b": b}, "t", min=0, ratio=ratio)
    assert len((tmp_path / "r.t.b").read_bytes().splitlines()) == kept


def test_bounds_the_host_cannot_compare_fail_every_tuple(tmp_path, monkeypatch, records):
    run_engine(tmp_path, monkeypatch, {"n.a": b"a\nb\n"}, "t", min=None)
    assert (tmp_path / "n.a.t").read_bytes() == b""
    assert records.messages[-2:] == [
        "'<' not supported between instances of 'int' and 'NoneType' (Line 0)",
        "'<' not supported between instances of 'int' and 'NoneType' (Line 1)",
    ]


def test_bounds_of_other_numbers(tmp_path, monkeypatch):
    from fractions import Fraction
    run_engine(tmp_path, monkeypatch, {"q.a": b"a\na b\na b c\n"}, "t", min=Fraction(3, 2), max=2 ** 70)
    assert (tmp_path / "q.a.t").read_bytes() == b"a b\na b c\n"
    run_engine(tmp_path, monkeypatch, {"q.a": b"a\na b\na b c\n"}, "u", min=-2 ** 70, max=1.5)
    assert (tmp_path / "q.a.u").read_bytes() == b"a\n"


@pytest.mark.parametrize("normalize, escape", [(False, False), (True, False), (True, True)])
def test_engine_agrees_with_the_rules_on_many_mixed_lines(tmp_path, monkeypatch, records, normalize, escape):
    # More lines than one batch holds, mixing ASCII lines, lines for the
    # host's normaliser and undecodable ones.
    rng = random.Random(11)
    columns = [[], []]
    for i in range(20000):
        for column in columns:
            kind = rng.random()
            if kind < 0.6:
                line = " ".join(rng.choice(["a", "(b)", "c|d", "e\tf", "  ", "<g>"]) for _ in range(rng.randrange(6)))
                column.append(line.encode())
            elif kind < 0.999:
                column.append(random_lines(i * 2 + len(column), 1)[0].replace("\n", " ").encode("utf-8", "replace"))
            else:
                column.append(b"bad\xc3(")
    files = {"m.a": b"\n".join(columns[0]) + b"\n", "m.b": b"\n".join(columns[1])}
    run_engine(tmp_path, monkeypatch, files, "t", normalize=normalize, escape=escape, min=1, max=6, ratio=4.0)
    kept, warned = reference_clean(columns, normalize, escape, 1, 6, 4.0)
    assert (tmp_path / "m.t.a").read_bytes().decode() == "".join(line + "\n" for line in kept[0])
    assert (tmp_path / "m.t.b").read_bytes().decode() == "".join(line + "\n" for line in kept[1])
    warnings = [r.getMessage() for r in records.records if r.levelno == logging.WARNING]
    assert [int(m.rsplit("(Line ", 1)[1][:-1]) for m in warnings] == warned


@pytest.mark.parametrize("escape", [False, True])
def test_engine_agrees_on_every_code_point(tmp_path, monkeypatch, escape):
    # Surrogates have no UTF-8 form and a line feed ends a line; a character
    # that is whitespace strips to the empty line.
    every, normalized = every_code_point(escape)
    chars = [c for c in every if c != "\n" and not "\ud800" <= c <= "\udfff"]
    data = "\n".join(chars).encode()
    run_engine(tmp_path, monkeypatch, {"cp.a": data}, "t", normalize=True, escape=escape, min=0, max=5)
    got = (tmp_path / "cp.a.t").read_bytes().decode().split("\n")[:-1]
    want = [normalized[ord(c)] if not c.isspace() else "" for c in chars]
    assert got == want


def test_engine_follows_changes_of_the_table(tmp_path, monkeypatch, table):
    table["a"] = "e\u0301"
    table["\u00e9"] = "<E>"
    run_engine(tmp_path, monkeypatch, {"k.a": "a(b)\ncaf\u00e9\n".encode()}, "t", normalize=True, escape=True)
    # The decomposed text is escaped: the precomposed key never matches.
    assert (tmp_path / "k.a.t").read_text(encoding="utf-8") == "\u00e9-LRB-b-RRB-\nc\u00e9f\u00e9\n"


def test_engine_calls_a_replaced_replace_char(tmp_path, monkeypatch):
    monkeypatch.setattr(scrub, "replaceChar", lambda c: "_" if c == "b" else c)
    run_engine(tmp_path, monkeypatch, {"rc.a": b"abc (d)\n"}, "t", normalize=True, escape=True)
    assert (tmp_path / "rc.a.t").read_bytes() == b"a_c (d)\n"


def test_a_result_without_utf8_form_drops_its_tuple_when_it_passes(tmp_path, monkeypatch, records, table):
    table["~"] = "\ud800"
    run_engine(tmp_path, monkeypatch, {"g.a": b"x~\nx\n~ a b\n", "g.b": b"1\n2\n3\n"}, "t",
               normalize=True, escape=True, max=2)
    assert (tmp_path / "g.t.a").read_bytes() == b"x\n"
    assert (tmp_path / "g.t.b").read_bytes() == b"2\n"
    assert [m for m in records.messages if "Line" in m] == [
        "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed (Line 0)"]


# --- gzip inputs ---------------------------------------------------------------------------


EN = b"Hello  world\r\n\xff x\nnot kept here because it has far too many words for the bound\nlast one\n"
JA = "\u3053\u3093 \u306b\u3061\n\u4e8c\n\u4e09\nend\n".encode()


def in_members(data):
    return gzip.compress(data[:7]) + b"\0\0" + gzip.compress(data[7:])


@pytest.mark.parametrize("en, ja, outputs", [
    pytest.param(("c.en.gz", gzip.compress), ("c.ja", None), ["c.t.en.gz", "c.t.ja"], id="first-input"),
    pytest.param(("c.en", None), ("c.ja.gz", gzip.compress), ["c.t.en", "c.t.ja.gz"], id="second-input"),
    pytest.param(("c.en", gzip.compress), ("c.ja", gzip.compress), ["c.t.en", "c.t.ja"], id="under-plain-names"),
    pytest.param(("c.en.gz", in_members), ("c.ja.gz", in_members), ["c.en.gz.t", "c.ja.gz.t"],
                 id="members-and-padding"),
])
def test_gzip_inputs_are_read_by_content(tmp_path, monkeypatch, en, ja, outputs):
    (tmp_path / "plain").mkdir()
    plain = run_engine(tmp_path / "plain", monkeypatch, {"c.en": EN, "c.ja": JA}, "t", max=5)
    expected = [(tmp_path / "plain" / name).read_bytes() for name in plain]
    assert expected[0].startswith(b"Hello  world\n") and expected[1].endswith(b"\nend\n")
    files = {name: pack(data) if pack else data for (name, pack), data in ((en, EN), (ja, JA))}
    (tmp_path / "packed").mkdir()
    # The names are those the inputs give; the text is plain.
    assert run_engine(tmp_path / "packed", monkeypatch, files, "t", max=5) == outputs
    assert [(tmp_path / "packed" / name).read_bytes() for name in outputs] == expected


# A file that starts with the gzip magic is gzip data, cut inside its
# header too.
@pytest.mark.parametrize("end", [2, 9, -100])
def test_broken_gzip_input_leaves_the_old_outputs(tmp_path, end):
    (tmp_path / "c.en").write_bytes(b"".join(b"line %d\n" % i for i in range(50000)))
    (tmp_path / "c.ja").write_bytes(gzip.compress(b"".join(b"zeile %d\n" % i for i in range(50000)))[:end])
    for name in ("c.t.en", "c.t.ja"):
        (tmp_path / name).write_bytes(b"old\n")
    proc = run_command(tmp_path, "c.en", "c.ja", "t")
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1].endswith("] EOFError: Compressed file ended before the end-of-stream marker "
                                                 "was reached: 'c.ja'"), proc.stderr
    assert (tmp_path / "c.t.en").read_bytes() == b"old\n" and (tmp_path / "c.t.ja").read_bytes() == b"old\n"
    assert sorted(os.listdir(tmp_path)) == ["c.en", "c.ja", "c.t.en", "c.t.ja"]


# --- refusals and failures ----------------------------------------------------------------


def test_an_output_that_is_an_input_is_refused_before_anything_is_opened(tmp_path, monkeypatch):
    files = {"a": b"first\n", "a.t": b"second\n"}
    with pytest.raises(ValueError, match=r"output file '\./a\.t' is the same file as input file 'a\.t'"):
        run_engine(tmp_path, monkeypatch, files, "t")
    assert (tmp_path / "a.t").read_bytes() == b"second\n"
    assert not (tmp_path / "a.t.t").exists()


# `linked`: a link left where the first output goes, to the second's file.
@pytest.mark.parametrize("inputs, linked, message", [
    (["c.en", "c.en"], False, "input file 'c.en' is given twice"),
    (["c.en", "./c.en"], False, "input file 'c.en' is given twice (also as './c.en')"),
    (["c.en", "hard.en"], True, "input file 'c.en' is given twice (also as 'hard.en')"),
    (["c.en", "d.en"], True, "output files './c.en.t' and './d.en.t' are the same file"),
])
def test_outputs_naming_one_file_are_refused_by_their_cause(tmp_path, monkeypatch, inputs, linked, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.en").write_bytes(b"x\n")
    (tmp_path / "d.en").write_bytes(b"y\n")
    os.link(tmp_path / "c.en", tmp_path / "hard.en")
    if linked:
        os.symlink(f"{inputs[1]}.t", tmp_path / "c.en.t")
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as info:
        scrub.scrub(srcFilePaths=inputs, outTag="t", min=1, max=80, target_directory="./")
    assert str(info.value) == message
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("options, error, message", [
    ({}, TypeError, "stat: path should be string"),
    ({"target_directory": "."}, TypeError, "'NoneType' object is not iterable"),
    ({"target_directory": ".", "srcFilePaths": []}, TypeError, "reduce\\(\\) of empty"),
    ({"target_directory": ".", "srcFilePaths": ["missing.en", "missing.ja"], "outTag": "t"},
     FileNotFoundError, "missing.en"),
    ({"target_directory": ".", "srcFilePaths": ["c.en"], "outTag": "t", "ratio": "x"},
     TypeError, "must be real number, not str"),
])
def test_engine_errors_propagate(tmp_path, monkeypatch, options, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.en").write_bytes(b"x\n")
    with pytest.raises(error, match=message):
        scrub.scrub(**options)
    assert sorted(os.listdir(tmp_path)) == ["c.en"]


@pytest.mark.parametrize("make", [
    lambda path: path.write_bytes(b""),
    lambda path: path.symlink_to("nowhere"),
    lambda path: path.symlink_to("/dev/full"),
], ids=["file", "dangling-link", "device"])
def test_target_directory_that_is_no_folder(tmp_path, monkeypatch, records, make):
    make(tmp_path / "taken")
    with pytest.raises(NotADirectoryError) as info:
        run_engine(tmp_path, monkeypatch, {"c.en": b"x\n"}, "t", target_directory="taken")
    assert str(info.value) == "[Errno 20] Not a directory: 'taken'"
    assert records.messages == ["Making directory: taken"]


def test_write_errors_stop_the_run(tmp_path, monkeypatch):
    if not os.path.exists("/dev/full"):
        pytest.skip("no /dev/full")
    (tmp_path / "out").mkdir()
    os.symlink("/dev/full", tmp_path / "out" / "c.t.en")
    with pytest.raises(OSError) as caught:
        run_engine(tmp_path, monkeypatch, {"c.en": b"x\n", "c.ja": b"y\n"}, "t", target_directory="out")
    assert caught.value.errno == 28 and caught.value.filename == "out/c.t.en"


# --- the command -----------------------------------------------------------------------------


def test_help_text(run_python):
    proc = run_python("import sys; sys.argv = ['korvo-scrub', '-h']; import korvo.commands.scrub as s; s.main()")
    assert proc.stdout == """\
usage: korvo-scrub [-h] [--min MIN] [--max MAX] [--ratio RATIO]
                   [--target-directory TARGET_DIRECTORY] [--escape]
                   [--normalize]
                   filepath [filepath ...] output_tag

Scrub corpus by length and normalize Unicode chars

positional arguments:
  filepath              path of file to clean
  output_tag            tag added in name of file to save

options:
  -h, --help            show this help message and exit
  --min MIN             minimum #words per line (default: 1)
  --max MAX             maximum #words per line (default: 80)
  --ratio RATIO         upper bound of maximal ratio of #words between each 2
                        lines (default: 9.0)
  --target-directory TARGET_DIRECTORY, -D TARGET_DIRECTORY
                        directory to save the cleaned texts (default: ./)
  --escape              escape special characters (default: False)
  --normalize           perform unicode normalization (default: False)
"""


def run_command(tmp_path, *args, env=None):
    full_env = dict(os.environ, COLUMNS="80", **(env or {}))
    return subprocess.run([console_script("korvo-scrub"), *args], capture_output=True, text=True, cwd=tmp_path, env=full_env)


def test_usage_error_exits_2(tmp_path):
    proc = run_command(tmp_path, "only-one")
    assert proc.returncode == 2
    assert "error: the following arguments are required: output_tag" in proc.stderr


def test_command_run(tmp_path):
    (tmp_path / "c.en").write_bytes(b"Hello (world)\r\n\n\xef\xbc\xa1 b\n")
    (tmp_path / "c.ja").write_bytes("\u3053\u3093\u306b\u3061\u306f\n\u4e8c\n\u4e09\n".encode())
    proc = run_command(tmp_path, "c.en", "c.ja", "clean", "--normalize", "--escape", "-D", "out",
                       env={"KORVO_DEBUG": "1"})
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "out/c.clean.en").read_bytes() == b"Hello -LRB-world-RRB-\nA b\n"
    assert (tmp_path / "out/c.clean.ja").read_text(encoding="utf-8") == "\u3053\u3093\u306b\u3061\u306f\n\u4e09\n"
    assert "Namespace(srcFilePaths=['c.en', 'c.ja'], outTag='clean', min=1, max=80, ratio=9.0, " \
           "target_directory='out', escape=True, normalize=True)" in proc.stderr


@pytest.mark.parametrize("args, message", [
    (["missing.en", "missing.ja", "t"], "FileNotFoundError: [Errno 2] No such file or directory: 'missing.en'"),
    (["a", "a.t", "t"], "ValueError: output file './a.t' is the same file as input file 'a.t'"),
    (["a", "a", "t"], "ValueError: input file 'a' is given twice"),
    (["-D", "/dev/full", "a", "t"], "NotADirectoryError: [Errno 20] Not a directory: '/dev/full'"),
])
def test_command_failure_exits_1_after_logging(tmp_path, args, message):
    (tmp_path / "a").write_bytes(b"x\n")
    (tmp_path / "a.t").write_bytes(b"y\n")
    proc = run_command(tmp_path, *args)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1].endswith(f"] {message}"), proc.stderr
    assert "Traceback" not in proc.stderr


def test_outputs_in_another_encoding_drop_what_it_cannot_hold(tmp_path):
    (tmp_path / "c.en").write_bytes(b"plain\ncaf\xc3\xa9\nend\n")
    (tmp_path / "c.ja").write_bytes(b"a\nb\nc\n")
    env = {"LC_ALL": "C", "LANG": "C", "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"}
    proc = run_command(tmp_path, "c.en", "c.ja", "t", env=env)
    assert proc.returncode == 0, proc.stderr
    assert (tmp_path / "c.t.en").read_bytes() == b"plain\nend\n"
    assert (tmp_path / "c.t.ja").read_bytes() == b"a\nc\n"
    assert "'ascii' codec can't encode character '\\xe9' in position 3: ordinal not in range(128) (Line 1)" \
        in proc.stderr


def test_interrupt_ends_the_command_by_its_signal(tmp_path):
    fifo = tmp_path / "c.en"
    os.mkfifo(fifo)
    (tmp_path / "c.ja").write_bytes(b"one\ntwo\nthree\n")
    env = dict(os.environ, COLUMNS="80")
    proc = subprocess.Popen([console_script("korvo-scrub"), "c.en", "c.ja", "t"], cwd=tmp_path, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        # The open returns once the command has opened its inputs, inside the
        # engine; it then waits for more of the first input.
        with open(fifo, "wb") as writer:
            writer.write(b"eins\n")
            writer.flush()
            # A signal that comes just before a blocking read starts is seen
            # only when the read ends; another one interrupts the read.
            for _ in range(30):
                proc.send_signal(signal.SIGINT)
                try:
                    _, err = proc.communicate(timeout=2)
                    break
                except subprocess.TimeoutExpired:
                    pass
    finally:
        proc.kill()
    assert proc.returncode == -signal.SIGINT, err
    assert "interrupted" in err
