"""korvo.commands.dealout: random division of line-aligned files into named parts."""
import gzip
import logging
import os
import random
import subprocess

import pytest

from helpers import Records, console_script
from korvo.commands import dealout
from korvo.common.config import Config


def reference_division(inpaths, prefixes, suffixes, tags, sizes, seed, ignore_empty=False, ids=0):
    """The division rules in plain host code: positions, host shuffle, sets."""
    def opener(path, mode):
        with open(path, "rb") as probe:
            packed = probe.read(2) == b"\x1f\x8b"
        return gzip.open(path, mode) if path.endswith(".gz") or packed else open(path, mode)

    readers = [opener(p, "rb") for p in inpaths]
    positions = []
    for k, lines in enumerate(zip(*readers)):
        if ignore_empty:
            try:
                texts = [lines[0].decode("utf-8", "backslashreplace")] + [line.decode("utf-8") for line in lines[1:]]
            except UnicodeDecodeError:
                continue
            if not all(t.rstrip("\n") for t in texts):
                continue
        positions.append(k)
    for r in readers:
        r.close()
    if seed >= 0:
        random.seed(seed)
    random.shuffle(positions)
    total_size, factor, sizes = 0, 0, list(sizes)
    for i, s in enumerate(sizes):
        if s == "*":
            factor += 1
            continue
        s = float(s)
        if s < 1:
            s = int(len(positions) * s)
        sizes[i] = s
        total_size += s
    sets, start = [], 0
    for s in sizes:
        size = int((len(positions) - total_size) / factor) if s == "*" else int(s)
        sets.append(set(positions[start:start + size]))
        start += size
    out = {}
    for path, prefix, suffix in zip(inpaths, prefixes, suffixes):
        suffix = suffix[1:] if suffix.startswith(".") else suffix
        names = [prefix + t + "." + suffix if suffix else prefix + t for t in tags]
        parts = [[] for _ in tags]
        with opener(path, "rb") as f:
            for k, line in enumerate(f):
                for t, chosen in enumerate(sets):
                    if k in chosen:
                        parts[t].append(line)
        for name, lines in zip(names, parts):
            out[name] = b"".join(lines)
    if ids:
        for t, tag in enumerate(tags):
            name = (prefixes[-1] if prefixes[-1] else "") + tag + "." + str(ids)
            out[name] = "".join(f"{p + 1}\n" for p in sorted(sets[t])).encode()
    return out, sizes


def read_back(path):
    with open(path, "rb") as f:
        data = f.read()
    return gzip.decompress(data) if str(path).endswith(".gz") else data


@pytest.fixture
def corpus(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    rng = random.Random(3)
    words = ["a", "b", "c", "d", "é", "語"]
    en = "".join(" ".join(rng.choices(words, k=rng.randint(0, 5))) + "\n" for _ in range(997))
    ja = "".join(f"{i} " + " ".join(rng.choices(words, k=rng.randint(1, 4))) + "\n" for i in range(997))
    (tmp_path / "c.en").write_text(en, encoding="utf-8")
    with gzip.open(tmp_path / "c.ja.gz", "wt", encoding="utf-8") as f:
        f.write(ja.rstrip("\n"))
    return ["c.en", "c.ja.gz"]


@pytest.fixture
def warnings_of_dealout():
    handler = Records()
    dealout.logger.addHandler(handler)
    yield handler
    dealout.logger.removeHandler(handler)


@pytest.mark.parametrize("seed", [0, 1, 7, 12345])
@pytest.mark.parametrize("ignore_empty", [False, True])
def test_parts_are_the_host_shuffles(corpus, seed, ignore_empty):
    sizes = ["0.5", "100", "*", "3"]
    tags = ["train", "dev", "test", "tiny"]
    suffixes = [".en", "ja.gz"]
    prefixes = ["p1-", "p2-"]
    expected, expected_sizes = reference_division(corpus, prefixes, suffixes, tags, sizes, seed, ignore_empty, "ids")
    state_after = random.getstate()
    random.seed(999)
    conf = Config(dict(input=corpus, prefixes=list(prefixes), suffixes=list(suffixes), tags=tags,
                       split_sizes=list(sizes), ignore_empty=ignore_empty, random_seed=seed, ids="ids"))
    assert dealout.dealout(conf) is True
    assert random.getstate() == state_after
    for name, data in expected.items():
        assert read_back(name) == data, name
    assert conf.data.split_sizes == expected_sizes
    assert type(conf.data.split_sizes[0]) is int and conf.data.split_sizes[2] == "*"
    assert conf.data.suffixes == ["en", "ja.gz"]


def test_unseeded_division_uses_the_generator_as_it_stands(corpus):
    random.seed(42)
    expected, _ = reference_division(corpus, ["", ""], ["en", "ja"], ["a", "b"], ["*", "*"], -1)
    random.seed(42)
    assert dealout.dealout(None, input=corpus, prefixes=[], suffixes=["en", "ja"], tags=["a", "b"],
                           split_sizes=["*", "*"], ignore_empty=False, random_seed=-1, ids=0)
    assert all(read_back(n) == d for n, d in expected.items())


def test_a_replaced_generator_is_used_through_the_host(corpus, monkeypatch):
    class Reverse(random.Random):
        def shuffle(self, x):
            x.reverse()

    monkeypatch.setattr(random, "shuffle", Reverse().shuffle)
    assert dealout.dealout(None, input=corpus, prefixes=[], suffixes=["en", "ja"], tags=["first"],
                           split_sizes=["5"], ignore_empty=False, random_seed=-1, ids="ids")
    assert read_back("first.ids") == b"993\n994\n995\n996\n997\n"


def test_undecodable_and_empty_lines(tmp_path, monkeypatch, warnings_of_dealout):
    monkeypatch.chdir(tmp_path)
    first = [b"ok %d\n" % i for i in range(60)]
    second = [b"ja %d\n" % i for i in range(60)]
    second[41] = b"\xff bad\n"
    first[10] = b"\xfe first is escaped\n"
    first[20] = b"\n"
    second[30] = b"\r\n"
    (tmp_path / "a").write_bytes(b"".join(first))
    (tmp_path / "b").write_bytes(b"".join(second))
    conf = Config(dict(input=["a", "b"], prefixes=["x.", "y."], suffixes=[], tags=["all"], split_sizes=["*"],
                       ignore_empty=True, random_seed=0, ids=0))
    assert dealout.get_valid_indices(Config(conf, inpaths=["a", "b"])) == [k for k in range(60) if k not in (20, 41)]
    assert warnings_of_dealout.messages == [
        "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte (Line 41)"]
    conf2 = Config(conf, inpaths=["a", "b"], ignore_empty=False)
    assert dealout.get_valid_indices(conf2) == list(range(60))


@pytest.mark.parametrize(
    "entries, result, refusal, after",
    [
        (dict(prefixes=[], suffixes=["en", "ja"]), True, None, dict(prefixes=["", ""])),
        (dict(prefixes=None, suffixes=["en", "ja"]), True, None, dict(prefixes=["", ""])),
        (dict(prefixes=[], suffixes=[]), False, "at least one of prefixes or suffixes should be given", {}),
        (dict(prefixes=["a", "b", "c"]), False,
         "Number of prefixes should be same with input files (expected 2, but given 3)", {}),
        (dict(suffixes=["a"]), False,
         "Number of suffixes should be same with input files (expected 2, but given 1)", {}),
        (dict(split_sizes=["0.8", "*", "100"]), True, None, dict(split_sizes=[0.8, "*", 100.0])),
        (dict(split_sizes=["0.8", "x", "1"]), False,
         "string 'x' cannnot be converted to number (given invalid split sizes: [0.8, 'x', '1'])", {}),
        (dict(split_sizes=["-1", "*", "1"]), False,
         "split size should be positive, but given negative: -1.0 (given invalid split sizes: [-1.0, '*', '1'])", {}),
        (dict(split_sizes=["0", "*", "1"]), False,
         "split size should be positive, but given negative: 0.0 (given invalid split sizes: [0.0, '*', '1'])", {}),
        (dict(split_sizes=["inf", "*", "1"]), False,
         "split size should be finite, but given: inf (given invalid split sizes: [inf, '*', '1'])", {}),
        (dict(split_sizes=["nan", "*", "1"]), False,
         "split size should be finite, but given: nan (given invalid split sizes: [nan, '*', '1'])", {}),
        (dict(split_sizes=("1", "2", "3")), False,
         "string '1' cannnot be converted to number (given invalid split sizes: ('1', '2', '3'))", {}),
        (dict(split_sizes=["1", "2"]), False,
         "Number of split sizes should be same with tags (expected 3, but given 2)", {}),
    ],
)
def test_check_config(entries, result, refusal, after, warnings_of_dealout):
    base = dict(input=["i1", "i2"], prefixes=["p", "q"], suffixes=["s", "t"], tags=["a", "b", "c"],
                split_sizes=["*", "*", "*"], random_seed=5)
    base.update(entries)
    conf = Config(base)
    assert dealout.check_config(conf) is result
    # A refusal is an error, so quiet mode shows it too.
    refusals = [r.getMessage() for r in warnings_of_dealout.records if r.levelno >= logging.WARNING]
    assert refusals == ([refusal] if refusal else [])
    assert all(r.levelno == logging.ERROR for r in warnings_of_dealout.records if r.levelno >= logging.WARNING)
    assert conf.data.inpaths is conf.data.input and conf.data.seed == 5
    for key, value in after.items():
        assert getattr(conf.data, key) == value


def test_check_config_propagates_missing_lengths():
    with pytest.raises(TypeError):
        dealout.check_config(Config(dict(input=None, tags=["a"])))


def run_division(tmp_path, sizes, lines=100, tags=None, **entries):
    (tmp_path / "in").write_bytes(b"".join(b"%d\n" % i for i in range(lines)))
    tags = tags or [f"t{i}" for i in range(len(sizes))]
    conf = dict(input=["in"], prefixes=["out."], suffixes=[], tags=tags, split_sizes=list(sizes),
                ignore_empty=False, random_seed=1, ids="ids")
    conf.update(entries)
    result = dealout.dealout(Config(conf))
    counts = [len(read_back(tmp_path / f"out.{t}").splitlines()) if (tmp_path / f"out.{t}").exists() else None
              for t in tags]
    return result, counts


@pytest.mark.parametrize(
    "sizes, lines, counts",
    [
        (["0.29"], 100, [28]),
        (["0.5"], 1001, [500]),
        (["*", "*", "1"], 1002, [500, 500, 1]),
        (["60", "60", "60"], 100, [60, 40, 0]),
        (["1"], 10, [1]),
        (["100.7", "*"], 1000, [100, 899]),
        (["*"], 0, [0]),
    ],
)
def test_part_sizes(tmp_path, monkeypatch, sizes, lines, counts):
    monkeypatch.chdir(tmp_path)
    assert run_division(tmp_path, sizes, lines) == (True, counts)
    seen = set()
    for i in range(len(sizes)):
        ids = read_back(tmp_path / f"out.t{i}.ids").split()
        assert ids == sorted(ids, key=int) and not seen & set(ids)
        seen |= set(ids)


@pytest.mark.parametrize(
    "sizes, lines, told",
    [
        (["60", "60", "60"], 100, ["part 't1' asked for 60 lines and gets 40: the input ran out",
                                   "part 't2' asked for 60 lines and gets 0: the input ran out"]),
        (["100.7", "*"], 100, []),
        (["0.5", "*", "*"], 101, []),
        (["60", "0.4"], 100, []),
    ],
)
def test_a_part_the_input_cut_short_is_told(tmp_path, monkeypatch, warnings_of_dealout, sizes, lines, told):
    monkeypatch.chdir(tmp_path)
    assert run_division(tmp_path, sizes, lines)[0] is True
    assert [r.getMessage() for r in warnings_of_dealout.records if r.levelno == logging.WARNING] == told


def test_overlapping_share_is_refused(tmp_path, monkeypatch, warnings_of_dealout):
    monkeypatch.chdir(tmp_path)
    assert run_division(tmp_path, ["*", "600", "600", "100"], 1000) == (False, [None] * 4)
    assert warnings_of_dealout.messages[-1] == (
        "split sizes ask for 1300.0 of 1000 lines, leaving nothing to share for '*' "
        "(given split sizes: ['*', 600.0, 600.0, 100.0])")


@pytest.mark.parametrize(
    "entries, message",
    [
        (dict(prefixes=[""], tags=["in"]), "output file 'in' is the input file 'in'"),
        (dict(tags=["a", "a"], split_sizes=["1", "1"]), "output files 'out.a' and 'out.a' are the same file"),
        (dict(tags=["a", "b"], split_sizes=["1", "1"], ids="b", prefixes=["out."]),
         None),
    ],
)
def test_outputs_that_clash_are_refused(tmp_path, monkeypatch, warnings_of_dealout, entries, message):
    monkeypatch.chdir(tmp_path)
    sizes = entries.pop("split_sizes", ["1"])
    (tmp_path / "in").write_bytes(b"keep\n")
    result, _ = run_division(tmp_path, sizes, 5, tags=entries.pop("tags"), **entries)
    if message is None:
        assert result is True
    else:
        assert result is False and warnings_of_dealout.messages[-1] == message
        assert sorted(os.listdir(tmp_path)) == ["in"]


def test_ids_name_clash_with_a_part(tmp_path, monkeypatch, warnings_of_dealout):
    monkeypatch.chdir(tmp_path)
    result, _ = run_division(tmp_path, ["1"], 5, tags=["a"], prefixes=["x"], suffixes=["ids"])
    assert result is False
    assert warnings_of_dealout.messages[-1] == "output files 'xa.ids' and 'xa.ids' are the same file"


def test_names_gzip_and_missing_input(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").write_bytes(b"1\n2\n3")
    conf = dict(input=["x"], prefixes=["p"], suffixes=["."], tags=["a"], split_sizes=["*"], ignore_empty=False,
                random_seed=0, ids=".lines")
    assert dealout.dealout(Config(conf))
    assert sorted(read_back("pa").splitlines(keepends=True)) == [b"1\n", b"2\n", b"3"]
    assert read_back("pa..lines") == b"1\n2\n3\n"
    conf.update(suffixes=[".txt.gz"])
    assert dealout.dealout(Config(conf))
    packed = (tmp_path / "pa.txt.gz").read_bytes()
    assert gzip.decompress(packed) == read_back("pa")
    # The gzip header names the part itself.
    assert packed[3] & 8 and packed[10:packed.index(b"\0", 10)] == b"pa.txt"
    conf.update(input=["x", "missing"], prefixes=["p", "q"], suffixes=["one", "two"])
    with pytest.raises(FileNotFoundError, match="file does not exist: 'missing'"):
        dealout.dealout(Config(conf))
    assert not (tmp_path / "pa.one").exists()
    # A pipe, as a shell's <(...) gives one, is refused before it is read.
    read_end, write_end = os.pipe()
    try:
        os.write(write_end, b"1\n")
        conf.update(input=["x", f"/dev/fd/{read_end}"])
        with pytest.raises(OSError, match=f"^input '/dev/fd/{read_end}' is a pipe or FIFO, not a regular file"):
            dealout.dealout(Config(conf))
        assert os.read(read_end, 10) == b"1\n"
    finally:
        os.close(read_end)
        os.close(write_end)
    assert not (tmp_path / "pa.one").exists()


def test_empty_inputs_make_empty_parts(tmp_path, monkeypatch, warnings_of_dealout):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "e").write_bytes(b"")
    conf = dict(input=["e"], prefixes=[], suffixes=["gz"], tags=["a", "b"], split_sizes=["0.5", "*"],
                ignore_empty=True, random_seed=0, ids="ids")
    assert dealout.dealout(Config(conf))
    assert gzip.decompress((tmp_path / "a.gz").read_bytes()) == b""
    assert read_back("a.ids") == b"" and read_back("b.ids") == b""
    assert "loaded: 0 lines" in warnings_of_dealout.messages
    assert "split sizes: [0, 0]" in warnings_of_dealout.messages


def test_inputs_of_different_lengths(tmp_path, monkeypatch, warnings_of_dealout):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "l").write_bytes(b"1\n2\n3\n4\n")
    (tmp_path / "s").write_bytes(b"a\nb\n")
    conf = dict(input=["l", "s"], prefixes=[], suffixes=["l", "s"], tags=["t"], split_sizes=["*"],
                ignore_empty=False, random_seed=0, ids=0)
    assert dealout.dealout(Config(conf))
    assert sorted(read_back("t.l").split()) == [b"1", b"2"]
    assert ("inputs have different numbers of lines ('l': 4, 's': 2); lines past the shortest input go to no part"
            in warnings_of_dealout.messages)


def test_dealout_arguments():
    with pytest.raises(TypeError, match=r"dealout\(\) missing 1 required positional argument: 'conf'"):
        dealout.dealout()
    with pytest.raises(TypeError, match=r"dealout\(\) takes 1 positional argument but 2 were given"):
        dealout.dealout(None, None)


def test_module_names():
    import argparse
    from korvo.common import compat, environ, files, logging as korvo_logging, numbers, progress
    assert dealout.argparse is argparse and dealout.random is random
    assert (dealout.compat, dealout.files, dealout.environ, dealout.logging, dealout.numbers, dealout.progress) == (
        compat, files, environ, korvo_logging, numbers, progress)
    assert dealout.Config is Config and dealout.logger.name == "korvo.commands.dealout"


def command(tmp_path, *args):
    return subprocess.run([console_script("korvo-dealout"), *args], capture_output=True, text=True, cwd=tmp_path,
                          env={**os.environ, "KORVO_DEBUG": "", "KORVO_QUIET": ""})


def test_command_line(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "in.en").write_text("".join(f"{i}\n" for i in range(50)))
    (tmp_path / "in.ja").write_text("".join(f"j{i}\n" for i in range(50)))
    run = command(tmp_path, "-I", "in.en", "in.ja", "-S", "en", "ja", "-T", "a", "b", "-s", "0.5", "*", "-R", "4",
                  "--ids")
    assert run.returncode == 0, run.stderr
    assert "loaded: 50 lines" in run.stderr and "Config(" not in run.stderr
    assert (tmp_path / "a.ids").exists() and (tmp_path / "b.ja").exists()
    expected, _ = reference_division(["in.en", "in.ja"], ["", ""], ["en", "ja"], ["a", "b"], ["0.5", "*"], 4,
                                     ids="lines")
    assert read_back(tmp_path / "a.en") == expected["a.en"] and read_back(tmp_path / "b.ja") == expected["b.ja"]

    run = command(tmp_path, "-I", "in.en", "-S", "x", "-T", "a", "-s", "9", "--ids", "lines", "-D")
    assert run.returncode == 0 and "'ids': 'lines'" in run.stderr and (tmp_path / "a.lines").exists()
    run = command(tmp_path, "-I", "in.en", "-S", "x", "-T", "a", "-s", "9", "-D", "-q")
    assert run.returncode == 0 and run.stderr == ""

    run = command(tmp_path, "-I", "in.en", "-T", "a", "-s", "1", "2")
    assert run.returncode == 1 and "at least one of prefixes or suffixes should be given" in run.stderr
    run = command(tmp_path, "-I", "in.en", "-S", "x", "-T", "a", "-s", "1", "2", "-q")
    assert run.returncode == 1
    assert run.stderr.endswith("] Number of split sizes should be same with tags (expected 1, but given 2)\n")
    assert len(run.stderr.splitlines()) == 1
    run = command(tmp_path, "-I", "in.en", "-T", "a")
    assert run.returncode == 2 and "the following arguments are required: -s/--split-sizes" in run.stderr
    help_text = " ".join(command(tmp_path, "--help").stdout.split())
    for text in ["input files", "--ids [SUFFIX]", "write original line numbers for each tags", "-R RANDOM_SEED",
                 "suffixes of splittted files (should be same number with INPUT)"]:
        assert text in help_text


@pytest.mark.parametrize(
    "name, data",
    [
        pytest.param("multi.gz", gzip.compress(b"1\n2\n") + b"\0\0" + gzip.compress(b"3\n4"), id="members-and-padding"),
        pytest.param("hidden", gzip.compress(b"1\n2\n3\n4"), id="gzip-content-under-another-name"),
    ],
)
def test_gzip_inputs(tmp_path, monkeypatch, name, data):
    monkeypatch.chdir(tmp_path)
    (tmp_path / name).write_bytes(data)
    conf = dict(input=[name], prefixes=["o."], suffixes=[], tags=["all"], split_sizes=["*"], ignore_empty=False,
                random_seed=0, ids="ids")
    assert dealout.dealout(Config(conf))
    assert sorted(read_back("o.all").split()) == [b"1", b"2", b"3", b"4"]
    assert read_back("o.all.ids") == b"1\n2\n3\n4\n"


@pytest.mark.parametrize(
    "data, error, message",
    [
        (gzip.compress(b"1\n2\n" * 1000)[:-30], EOFError, "Compressed file ended before the end-of-stream marker"),
        (gzip.compress(b"1\n2\n") + b"junk", gzip.BadGzipFile, "Not a gzipped file"),
    ],
)
def test_broken_gzip_input_raises_as_the_host_reader(tmp_path, monkeypatch, data, error, message):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "bad.gz").write_bytes(data)
    with pytest.raises(error, match=message):
        with gzip.open(tmp_path / "bad.gz") as f:
            f.read()
    conf = dict(input=["bad.gz"], prefixes=["o."], suffixes=[], tags=["all"], split_sizes=["*"],
                ignore_empty=False, random_seed=0, ids=0)
    with pytest.raises(error, match=message):
        dealout.dealout(Config(conf))
    # The command line lets the same error through, not a stand-in for it.
    run = command(tmp_path, "-I", "bad.gz", "-P", "o.", "-T", "all", "-s", "*")
    assert run.returncode == 1 and f"{error.__name__}: {message}" in run.stderr.splitlines()[-1], run.stderr


@pytest.mark.parametrize(
    "entries, failing",
    [
        # The second input's parts cannot be made, after the first one's are written.
        (dict(prefixes=["", "missing/"], ids=0), "missing/a.ja"),
        # The line-number files come last, after every part.
        (dict(prefixes=["", ""], ids="x/ids"), "a.x/ids"),
    ],
)
def test_a_failed_division_leaves_the_old_parts(tmp_path, monkeypatch, entries, failing):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "c.en").write_text("".join(f"{i}\n" for i in range(20)))
    (tmp_path / "c.ja").write_text("".join(f"j{i}\n" for i in range(20)))
    for name in ("a.en", "b.en"):
        (tmp_path / name).write_text("old\n")
    conf = dict(input=["c.en", "c.ja"], suffixes=["en", "ja"], tags=["a", "b"], split_sizes=["0.5", "*"],
                ignore_empty=False, random_seed=0, **entries)
    with pytest.raises(FileNotFoundError, match=f"No such file or directory: '{failing}'"):
        dealout.dealout(Config(conf))
    assert sorted(os.listdir(tmp_path)) == ["a.en", "b.en", "c.en", "c.ja"]
    assert (tmp_path / "a.en").read_text() == "old\n" and (tmp_path / "b.en").read_text() == "old\n"


@pytest.mark.parametrize(
    "setup, args, message",
    [
        (lambda d: None, ["-I", "absent"], "FileNotFoundError: file does not exist: 'absent'"),
        (lambda d: (d / "dir").mkdir(), ["-I", "dir"], "IsADirectoryError: [Errno 21] Is a directory: 'dir'"),
        (lambda d: (d / "in").write_text("1\n"), ["-I", "in", "-P", "missing/"],
         "FileNotFoundError: [Errno 2] No such file or directory: 'missing/a'"),
        (lambda d: os.mkfifo(d / "fifo"), ["-I", "fifo"],
         "OSError: input 'fifo' is a pipe or FIFO, not a regular file: dealout reads each input twice, to count its "
         "lines and then to divide them"),
        (lambda d: None, ["-I", "/dev/null"],
         "OSError: input '/dev/null' is a character device, not a regular file: dealout reads each input twice, to "
         "count its lines and then to divide them"),
    ],
    ids=["missing-input", "directory-input", "unwritable-output", "fifo-input", "device-input"],
)
def test_command_failures_are_one_error_line(tmp_path, setup, args, message):
    setup(tmp_path)
    run = command(tmp_path, *args, "-S", "", "-T", "a", "-s", "*", "-q")
    assert run.returncode == 1
    assert run.stderr.endswith(f"] {message}\n") and len(run.stderr.splitlines()) == 1, run.stderr


def test_ignore_empty_keeps_lines_with_an_ascii_run_of_32_bytes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Each line of the second input ends in ASCII that fills its last 32-byte
    # step exactly: right after a multi-byte character, or from its start.
    ja = ["\u8a9e" + "a" * 31 + "\n", "b" * 31 + "\n", "c" * 63 + "\n", "\u00e9" + "d" * 63 + "\n"]
    (tmp_path / "c.en").write_text("".join(f"{i}\n" for i in range(len(ja))))
    (tmp_path / "c.ja").write_text("".join(ja), encoding="utf-8")
    conf = dict(input=["c.en", "c.ja"], prefixes=[], suffixes=["en", "ja"], tags=["all"], split_sizes=["*"],
                ignore_empty=True, random_seed=0, ids="ids")
    assert dealout.dealout(Config(conf))
    assert read_back("all.ids") == b"1\n2\n3\n4\n"
    assert sorted(read_back("all.ja").decode().splitlines(keepends=True)) == sorted(ja)


def run_with_open_file_limits(tmp_path, soft, hard, tags):
    import resource

    def limits():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    (tmp_path / "in").write_text("".join(f"{i}\n" for i in range(tags)))
    names = [f"t{i}" for i in range(tags)]
    return subprocess.run([console_script("korvo-dealout"), "-I", "in", "-P", "p.", "-T", *names, "-s", *["1"] * tags, "--ids"],
                          capture_output=True, text=True, cwd=tmp_path, preexec_fn=limits,
                          env={**os.environ, "KORVO_DEBUG": "", "KORVO_QUIET": ""}), names


def test_hundreds_of_tags_raise_the_open_file_limit(tmp_path):
    run, names = run_with_open_file_limits(tmp_path, 64, 4096, 300)
    assert run.returncode == 0, run.stderr
    lines = sorted((tmp_path / f"p.{name}").read_text() for name in names)
    assert lines == sorted(f"{i}\n" for i in range(300))
    assert sorted(int((tmp_path / f"p.{name}.ids").read_text()) for name in names) == list(range(1, 301))


def test_tags_past_the_hard_open_file_limit_are_refused(tmp_path):
    run, _ = run_with_open_file_limits(tmp_path, 64, 64, 300)
    assert run.returncode == 1
    assert len(run.stderr.splitlines()) == 1 and run.stderr.endswith(", more than the limit of 64 open files\n")
    assert "300 tags for 1 inputs need" in run.stderr
    assert sorted(os.listdir(tmp_path)) == ["in"]
