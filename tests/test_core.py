"""Builds and runs the C++ core tests of tests/core/.

Each tests/core/test_<area>.cpp is a program linked against the
interpreter-free sources of lib/ (every folder but the host glue and the
classes that hold host objects). The sources are compiled once per session;
a failing program prints the failed checks with their places.
"""
import pathlib
import subprocess
import sys

import pytest

CORE_TESTS = pathlib.Path(__file__).resolve().parent / "core"


@pytest.fixture
def build(core_objects, link_core):
    """The program tests/core/`program` linked against the core."""
    return lambda program: link_core(core_objects, CORE_TESTS / program)


@pytest.mark.parametrize(
    "program", sorted(p.name for p in CORE_TESTS.glob("test_*.cpp"))
)
def test_core_program(build, program):
    exe = build(program)
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr + run.stdout


def _utf8_cases():
    """Byte strings around the checks' block sizes, and random mixes."""
    import random

    rng = random.Random(20261214)
    pieces = [
        b"a", b"\xc3\xa9", b"\xe8\xaa\x9e", b"\xf0\x9f\x98\x80",  # 1 to 4 bytes
        b"\xed\xa0\x80", b"\xed\xbf\xbf",  # surrogates
        b"\xc0\xaf", b"\xe0\x80\xaf", b"\xf0\x80\x80\xaf",  # overlong forms
        b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80",  # past U+10FFFF
        b"\xff", b"\x80", b"\xc3", b"\xe8\xaa", b"\xf0\x9f\x98",  # stray and cut short
    ]
    cases = []
    for n in range(301):
        cases.append(b"x" * n)
        for tail in (b"\xc3\xa9", b"\xff", b"\xe8\xaa"):
            cases.append(b"x" * n + tail)
            cases.append(tail + b"x" * n)
    for _ in range(4000):
        cases.append(b"".join(
            rng.choice(pieces[:4]) if rng.random() < 0.9 else rng.choice(pieces)
            for _ in range(rng.randrange(0, 80))))
    return cases


def test_every_utf8_check_agrees_with_the_host_decoder(build):
    exe = build("utf8_verdicts.cpp")
    cases = _utf8_cases()
    run = subprocess.run(
        [str(exe)], input="".join(c.hex() + "\n" for c in cases),
        capture_output=True, text=True, check=True,
    )
    wrong = []
    for case, verdict in zip(cases, run.stdout.split("\n")):
        try:
            case.decode("utf-8", "strict")
            expected = "1"
        except UnicodeDecodeError:
            expected = "0"
        if verdict != expected:
            wrong.append((case, verdict))
    assert len(run.stdout.split("\n")) == len(cases) + 1
    assert not wrong, wrong[:10]


def test_whitespace_is_the_host_set(build):
    exe = build("whitespace_verdicts.cpp")
    run = subprocess.run([str(exe)], capture_output=True, text=True, check=True)
    got = run.stdout.split()
    by_isspace = [f"{c:x}" for c in range(sys.maxunicode + 1) if chr(c).isspace()]
    by_split = [f"{c:x}" for c in range(sys.maxunicode + 1) if len(f"a{chr(c)}b".split()) == 2]
    assert got == by_isspace == by_split


def _float_cases():
    """Doubles of every kind: random bit patterns, short decimals (as tables
    hold them), whole values, values at the edges of fixed notation, singles."""
    import random
    import struct

    rng = random.Random(20261215)
    cases = [0.0, -0.0, float("inf"), float("-inf"), float("nan"), 5e-324, 1.7976931348623157e308]
    for _ in range(20000):
        cases.append(struct.unpack("<d", struct.pack("<Q", rng.getrandbits(64)))[0])
    for _ in range(20000):
        places = rng.randrange(0, 12)
        value = round(rng.uniform(-1e10, 1e10) / 10 ** rng.randrange(0, 14), places)
        cases.append(value)
        cases.append(struct.unpack("<f", struct.pack("<f", value))[0] if abs(value) < 3e38 else value)
    for exponent in range(-8, 20):
        for mantissa in (1, 9.999999999999999, 1.5, 2.675, 123456789.123):
            cases.append(mantissa * 10.0 ** exponent)
            cases.append(-mantissa * 10.0 ** exponent)
    for _ in range(2000):
        cases.append(float(rng.randrange(-2 ** 60, 2 ** 60)))
    return cases


def test_float_repr_agrees_with_the_host_repr(build):
    import struct

    exe = build("float_reprs.cpp")
    cases = _float_cases()
    run = subprocess.run(
        [str(exe)], input="".join(struct.pack(">d", c).hex() + "\n" for c in cases),
        capture_output=True, text=True, check=True,
    )
    got = run.stdout.split("\n")
    assert len(got) == len(cases) + 1
    wrong = [(c, g) for c, g in zip(cases, got) if g != repr(c)]
    assert not wrong, wrong[:10]
