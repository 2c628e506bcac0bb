"""A damaged gzip input fails the same way in every command that reads gzip,
as the host's own gzip reader fails on it, and the one line that says so
names the file."""
import gzip
import subprocess
import zlib

import pytest

from helpers import console_script

RULE = "x{i} ||| y{i} ||| p=0.5 ||| 1 1 1 ||| 0-0\n"
WORDS = "w{i} v{j} u{i}\n"
TABLE = "w{i}\tv{j}\t0.5\n"


def mangled(data):
    damaged = bytearray(data)
    for k in range(200, 260):
        damaged[k] ^= 0x5A
    return bytes(damaged)


def bad_crc(data):
    damaged = bytearray(data)
    damaged[-8] ^= 1
    return bytes(damaged)


# How the stream is damaged, and the host exception its reading raises.
DAMAGES = {
    "mangled": (mangled, zlib.error),
    "cut short": (lambda data: data[: len(data) // 2], EOFError),
    "bad CRC": (bad_crc, gzip.BadGzipFile),
}


def damaged_gzip(path, line, damage):
    data = "".join(line.format(i=i, j=i * 7) for i in range(20000)).encode()
    path.write_bytes(DAMAGES[damage][0](gzip.compress(data)))
    return path


def host_failure(path):
    with pytest.raises(Exception) as caught:
        with gzip.open(path, "rb") as f:
            f.read()
    return caught.value


def assert_fails_naming_the_file(tmp_path, command, args, expected):
    """Runs `command` with `args`, IN standing for bad.in.gz, beside a
    plain corpus and translation table: status 1, and a last line with the
    host gzip reader's error `expected` naming the file."""
    (tmp_path / "plain").write_text("".join(WORDS.format(i=i, j=i) for i in range(20000)))
    (tmp_path / "trans").write_text(TABLE.format(i=1, j=1))
    run = subprocess.run([console_script(command), *["bad.in.gz" if a == "IN" else a for a in args]],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert run.stderr.splitlines()[-1].endswith(f"] {type(expected).__name__}: {expected}: 'bad.in.gz'"), run.stderr


COMMANDS = [
    ("korvo-emalign-train", WORDS, ["IN", "plain", "trans.gz"]),
    ("korvo-emalign-train", WORDS, ["plain", "IN", "trans.gz"]),
    ("korvo-emalign-score", TABLE, ["plain", "plain", "IN", "-s", "scores"]),
    ("korvo-dealout", WORDS, ["-I", "IN", "-P", "o.", "-T", "a", "-s", "*"]),
    ("korvo-scrub", WORDS, ["plain", "IN", "clean"]),
    ("korvo-filter", RULE, ["IN", "out", "c.s >= 0"]),
    ("korvo-rulemorph", RULE, ["IN", "out"]),
    ("korvo-bridgerules", RULE, ["IN", "out"]),
]


@pytest.mark.parametrize("damage", DAMAGES)
@pytest.mark.parametrize(
    "command, line, args", COMMANDS,
    ids=["train source", "train target", "score table", "dealout", "scrub", "filter", "rulemorph", "bridgerules"],
)
def test_a_damaged_gzip_input_fails_as_the_host_reader_does_naming_the_file(tmp_path, command, line, args, damage):
    expected = host_failure(damaged_gzip(tmp_path / "bad.in.gz", line, damage))
    assert isinstance(expected, DAMAGES[damage][1])
    assert_fails_naming_the_file(tmp_path, command, args, expected)


def test_a_damaged_gzip_input_raises_the_host_readers_error_in_process(tmp_path, monkeypatch):
    from korvo.commands import dealout
    from korvo.common.config import Config

    monkeypatch.chdir(tmp_path)
    expected = host_failure(damaged_gzip(tmp_path / "in.gz", WORDS, "mangled"))
    conf = dict(input=["in.gz"], prefixes=["o."], suffixes=[], tags=["a"], split_sizes=["*"], ignore_empty=False,
                random_seed=0, ids=0)
    with pytest.raises(type(expected)) as caught:
        dealout.dealout(Config(conf))
    assert str(caught.value) == f"{expected}: 'in.gz'"


def test_a_damaged_gzip_table_read_from_python_names_its_path(tmp_path, monkeypatch):
    from korvo.smt.trans_models import rulemorph

    monkeypatch.chdir(tmp_path)
    expected = host_failure(damaged_gzip(tmp_path / "in.gz", RULE, "cut short"))
    with pytest.raises(EOFError) as caught:
        rulemorph.convertTravatarExtract("in.gz", "out")
    assert str(caught.value) == f"{expected}: 'in.gz'"
    assert not (tmp_path / "out").exists()


# Damage that decodes to lines first: the stream holds a line the command
# cannot read at its start, many good lines (more than any reader takes at
# once), and a CRC that does not match. Each command: the line that fails,
# the good line, the arguments.
UNREADABLE_FIRST = {
    "filter": ("korvo-filter", "x ||| y ||| p ||| 1 1 1 ||| 0-0\n", RULE, ["IN", "out", "c.s >= 0"]),
    "bridgerules": ("korvo-bridgerules", "x ||| y ||| p ||| 1 1 1 ||| 0-0\n", RULE, ["IN", "out"]),
    "rulemorph": ("korvo-rulemorph", "a ||| b ||| 1 ||| x-y\n", RULE, ["--reverse", "IN", "out"]),
    "score alignment table": ("korvo-emalign-score", "0\t1\t2\t2\t0.5\n", "1\t1\t2\t2\t0.5\n",
                              ["plain", "plain", "trans", "IN", "-s", "scores"]),
    "train source": ("korvo-emalign-train", "a\tb\n", WORDS, ["IN", "plain", "trans.gz"]),
    "train target": ("korvo-emalign-train", "a\tb\n", WORDS, ["plain", "IN", "trans.gz"]),
}


def unreadable_first(path, unreadable, good):
    data = unreadable + "".join(good.format(i=i, j=i * 7) for i in range(200000))
    path.write_bytes(bad_crc(gzip.compress(data.encode(), compresslevel=1)))
    return path


@pytest.mark.parametrize("name", UNREADABLE_FIRST)
def test_damage_that_decodes_to_an_unreadable_line_first_is_reported_as_damage(tmp_path, name):
    command, unreadable, good, args = UNREADABLE_FIRST[name]
    expected = host_failure(unreadable_first(tmp_path / "bad.in.gz", unreadable, good))
    assert isinstance(expected, gzip.BadGzipFile)
    assert_fails_naming_the_file(tmp_path, command, args, expected)


def test_damage_that_decodes_to_an_unreadable_line_first_fails_a_table_load(tmp_path, monkeypatch):
    from korvo.smt.trans_models import tables

    monkeypatch.chdir(tmp_path)
    expected = host_failure(unreadable_first(tmp_path / "in.gz", UNREADABLE_FIRST["filter"][1], RULE))
    with pytest.raises(gzip.BadGzipFile) as caught:
        tables.TravatarTable("in.gz")
    assert str(caught.value) == f"{expected}: 'in.gz'"
