"""A gzip input damaged mid-stream fails the same way in every command that
reads gzip, and as the host's own gzip reader fails on it."""
import gzip
import subprocess
import zlib

import pytest

from helpers import console_script

RULE = "x{i} ||| y{i} ||| 0.5 0.5 0.5 0.5 ||| 0-0 ||| 1 1 1\n"
WORDS = "w{i} v{j} u{i}\n"


def damaged_gzip(path, line):
    data = "".join(line.format(i=i, j=i * 7) for i in range(20000)).encode()
    damaged = bytearray(gzip.compress(data))
    for k in range(200, 260):
        damaged[k] ^= 0x5A
    path.write_bytes(bytes(damaged))
    return path


def host_failure(path):
    with pytest.raises(Exception) as caught:
        with gzip.open(path, "rb") as f:
            f.read()
    return caught.value


@pytest.mark.parametrize(
    "command, line, args",
    [
        ("korvo-emalign-train", WORDS, ["IN", "IN", "trans.gz"]),
        ("korvo-emalign-score", WORDS, ["IN", "IN", "IN", "IN", "-s", "scores"]),
        ("korvo-dealout", WORDS, ["-I", "IN", "-P", "o.", "-T", "a", "-s", "*"]),
        ("korvo-scrub", WORDS, ["IN", "in2.gz"]),
        ("korvo-filter", RULE, ["IN", "out", "x1"]),
        ("korvo-rulemorph", RULE, ["IN", "out"]),
        ("korvo-bridgerules", RULE, ["IN", "out"]),
    ],
)
def test_a_damaged_gzip_input_fails_as_the_host_reader_does(tmp_path, command, line, args):
    damaged = damaged_gzip(tmp_path / "in.gz", line)
    (tmp_path / "in2.gz").write_bytes(damaged.read_bytes())
    expected = host_failure(damaged)
    assert isinstance(expected, zlib.error)
    run = subprocess.run([console_script(command), *["in.gz" if a == "IN" else a for a in args]],
                         capture_output=True, text=True, cwd=tmp_path)
    assert run.returncode == 1, run.stderr
    assert str(expected) in run.stderr.splitlines()[-1], run.stderr
    assert "BadGzipFile" not in run.stderr, run.stderr


def test_a_damaged_gzip_input_raises_the_host_readers_error_in_process(tmp_path, monkeypatch):
    from korvo.commands import dealout
    from korvo.common.config import Config

    monkeypatch.chdir(tmp_path)
    expected = host_failure(damaged_gzip(tmp_path / "in.gz", WORDS))
    conf = dict(input=["in.gz"], prefixes=["o."], suffixes=[], tags=["a"], split_sizes=["*"], ignore_empty=False,
                random_seed=0, ids=0)
    with pytest.raises(type(expected), match=str(expected)):
        dealout.dealout(Config(conf))
