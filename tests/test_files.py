import fcntl
import gc
import gzip
import io
import os
import pathlib
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import warnings
import zlib

import inspect

import pytest

from helpers import LevelsAndMessages, kept_records
from korvo.common import files

SEQ_TEXT = "".join(f"{i}\n" for i in range(1, 100001))  # what `seq 1 100000` prints
SEQ_BYTES = SEQ_TEXT.encode()
assert len(SEQ_BYTES) == 588895


@pytest.fixture
def log_lines():
    """(level name, message) of every record of the module logger, debug included."""
    with kept_records(files.logger, LevelsAndMessages()) as handler:
        yield handler.lines


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return str(path)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def gz(data):
    return gzip.compress(data)


def raw_deflate_member(data):
    """One gzip member built by hand, so its parts can be damaged."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -zlib.MAX_WBITS)
    body = compressor.compress(data) + compressor.flush()
    header = b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"
    trailer = zlib.crc32(data).to_bytes(4, "little") + (len(data) & 0xFFFFFFFF).to_bytes(4, "little")
    return header, body, trailer


# ---------------------------------------------------------------- module


def test_module_attributes():
    assert files.__doc__ == "Auxiliary functions for file I/O"
    assert files.DEFAULT_BUFFER_SIZE == 10485760
    assert files._open is open
    assert files.file is io.IOBase and files.FileType is io.IOBase
    assert (files.gzip, files.io, files.os, files.sys, files.tempfile, files.time) == (
        gzip, io, os, sys, tempfile, time)
    import korvo.common.logging
    assert files.logging is korvo.common.logging
    assert files.logger is korvo.common.logging.getLogger("korvo.common.files")
    # The module binds its attributes, then its functions in source order.
    names = [n for n in vars(files) if not n.startswith("__")]
    assert names == [
        "gzip", "io", "os", "sys", "tempfile", "time", "logging", "logger", "DEFAULT_BUFFER_SIZE", "_open",
        "bin_stdin", "bin_stdout", "bin_stderr", "file", "FileType",
        "concat_into", "castFile", "getContentSize", "get_ext", "is_gzipped", "is_mode", "load",
        "load_to_buffer", "load_to_temp", "safeMakeDirs", "open", "rawfile", "rawsize", "rawremain",
        "rawtell", "testFile", "wait_file", "awaitpath",
    ]


@pytest.mark.parametrize("name, doc", [
    ("open", "open the plain/compressed file transparently"),
    ("is_gzipped", "check whether the given file is compressed by gzip or not"),
    ("get_ext", "get the extension of given file"),
    ("castFile", "try to convert any argument to file like object\n"
                 "    * if given file like object, then return itself\n"
                 "    * otherwise (e.g. given file path string), try to open it and return file object"),
    ("testFile", "test file existence"),
    ("safeMakeDirs", "make directories recursively for given path, "
                     "don't throw exception if directory exists but if file exists"),
    ("rawtell", "get the current position of the opend file, return raw (not expanded) position for compressed"),
    ("getContentSize", "get the file content size (expanded size for compressed one)"),
    ("load", "load all the content of given file (expand if compressed)"),
    ("concat_into", "concatenate and copy files into target file (expanding for compressed ones)"),
])
def test_documentation_texts(name, doc):
    assert getattr(files, name).__doc__ == doc


@pytest.mark.parametrize("name, signature", [
    ("is_mode", "(fobj, mode)"), ("rawfile", "(f, /)"), ("rawsize", "(f, /)"), ("rawremain", "(f, /)"),
])
def test_functions_without_a_given_text_say_what_they_do(name, signature):
    function = getattr(files, name)
    assert str(inspect.signature(function)) == signature
    first, blank, text = function.__doc__.split("\n", 2)
    assert first.startswith(name + "(") and blank == "" and len(text) > 40


def test_standard_byte_layers_are_taken_at_load(run_python):
    run_python("""
        import sys
        from korvo.common import files
        assert files.bin_stdin is sys.stdin.buffer
        assert files.bin_stdout is sys.stdout.buffer
        assert files.bin_stderr is sys.stderr.buffer
    """)


def test_missing_standard_streams_leave_none():
    code = "from korvo.common import files; print(files.bin_stdin, files.bin_stdout is not None)"
    proc = subprocess.run(["bash", "-c", f'"{sys.executable}" -c "{code}" <&-'],
                          capture_output=True, text=True, check=True)
    assert proc.stdout.split() == ["None", "True"]


@pytest.mark.parametrize("call", [
    lambda: files.is_gzipped(filename="x"),
    lambda: files.rawsize(),
    lambda: files.get_ext("a", "b"),
    lambda: files.open(),
    lambda: files.open("a", "r", "x"),
    lambda: files.open("a", mode="r", buffering=1),
    lambda: files.is_mode(io.BytesIO()),
    lambda: files.load("a"),
    lambda: files.wait_file("a", 1, 0, 0, False, 1),
    lambda: files.safeMakeDirs(),
    lambda: files.safeMakeDirs("a", "b"),
    lambda: files.safeMakeDirs("a", dirpath="b"),
])
def test_calls_that_do_not_fit_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---------------------------------------------------------------- open


def test_open_default_mode(tmp_path):
    plain = write(tmp_path / "plain.txt", b"abc\n")
    packed = write(tmp_path / "packed.dat", gz(b"abc\n"))
    with files.open(plain) as f, open(plain) as expected:
        assert isinstance(f, io.TextIOWrapper)
        assert (f.encoding, f.errors) == (expected.encoding, "strict")
        assert f.read() == "abc\n"
    with files.open(packed) as f:
        assert isinstance(f, gzip.GzipFile)
        assert f.read() == b"abc\n"


@pytest.mark.parametrize("name", ["plain.txt", "packed.dat", "named.gz", "upper.GZ"])
def test_text_modes_read_utf8_with_backslash_escapes(tmp_path, name):
    data = "é\n".encode() + b"a\xffb\r\nc\rd"
    write(tmp_path / name, data if name == "plain.txt" else gz(data))
    with files.open(tmp_path / name, "rt") as f:
        assert f.read() == "é\na\\xffb\nc\nd"


def test_gzip_text_mode_writes_utf8_with_backslash_escapes(tmp_path):
    path = str(tmp_path / "out.gz")
    with files.open(path, "wt") as f:
        f.write("é\ud800\n")
    assert gzip.decompress(read(path)) == "é".encode() + b"\\ud800\n"


def test_gzip_by_content_whatever_the_name(tmp_path):
    path = write(tmp_path / "data.GZ", gz(b"x\ny\n"))
    with files.open(path, "rb") as f:
        assert isinstance(f, gzip.GzipFile)
        assert f.read() == b"x\ny\n"
        assert f.myfileobj is not None


def test_empty_file_reads_as_empty_gzip(tmp_path):
    path = write(tmp_path / "empty", b"")
    with files.open(path, "rb") as f:
        assert isinstance(f, gzip.GzipFile)
        assert f.read() == b""


def test_write_modes_never_probe(tmp_path):
    path = write(tmp_path / "data.bin", gz(b"old\n"))
    with files.open(path, "wb") as f:
        assert not isinstance(f, gzip.GzipFile)
        f.write(b"new\n")
    assert read(path) == b"new\n"
    with files.open(tmp_path / "new.gz", "wb") as f:
        f.write(b"packed\n")
    assert gzip.decompress(read(tmp_path / "new.gz")) == b"packed\n"


@pytest.mark.parametrize("name, error", [
    ("missing.txt", FileNotFoundError), ("missing.gz", FileNotFoundError), (".", IsADirectoryError),
])
def test_open_errors_come_from_the_openers(tmp_path, monkeypatch, name, error):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error):
        files.open(name, "r")


def test_open_of_a_name_that_is_no_path():
    with pytest.raises(TypeError):
        files.open(3, "rb")


# ---------------------------------------------------------------- gzip probe


def _long_member_without_line_feed():
    return gz(os.urandom(200_000).replace(b"\n", b"x"))


def _probe_cases():
    header, body, trailer = raw_deflate_member(b"no line feed")
    bad_crc = header + body + bytes(4) + trailer[4:]
    half = gz(b"x" * 100_000)
    long_member = _long_member_without_line_feed()
    return [
        ("empty", b"", True),
        ("plain text", b"hello\n", False),
        ("one magic byte", b"\x1f", False),
        ("magic only", b"\x1f\x8b", True),
        ("cut inside the header", gz(b"a\n")[:9], True),
        ("gzip", gz(b"a\nb\n"), True),
        ("gzip without line feed", gz(b"abc"), True),
        ("line feed then garbage", gz(b"a\n") + b"garbage", True),
        ("second member holds the line feed", gz(b"abc") + gz(b"d\n"), True),
        ("zero padding after the member", gz(b"abc") + bytes(100), True),
        # From its magic on a file is gzip data; damage is told where it is read.
        ("garbage after the member", gz(b"abc") + b"garbage", True),
        ("wrong method", b"\x1f\x8b\x07" + gz(b"a\n")[3:], True),
        ("damaged data", header + b"\xff" * 20, True),
        ("bad crc", bad_crc, True),
        ("truncated before a line feed", half[: len(half) // 2], True),
        ("beyond the probe's reach", long_member[: len(long_member) // 2], True),
    ]


@pytest.mark.parametrize("label, data, expected", _probe_cases(), ids=[c[0] for c in _probe_cases()])
def test_is_gzipped(tmp_path, label, data, expected):
    path = write(tmp_path / "data", data)
    assert files.is_gzipped(path) is expected


@pytest.mark.parametrize("value", ["missing", ".", 3, None, "nul\0byte"])
def test_is_gzipped_of_what_cannot_be_read(tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    assert files.is_gzipped(value) is False


def test_is_gzipped_takes_path_likes_and_bytes(tmp_path):
    path = tmp_path / "data"
    write(path, gz(b"a\n"))
    assert files.is_gzipped(path) is True
    assert files.is_gzipped(os.fsencode(path)) is True


def test_is_gzipped_leaves_fifos_unopened(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    # Nobody writes: opening it for reading would block.
    assert files.is_gzipped(fifo) is False


# ---------------------------------------------------------------- streams


def feed_pipe(chunks, pause=0.0):
    """A pipe whose writer thread writes `chunks` and closes; the read end's path."""
    read_fd, write_fd = os.pipe()

    def writer():
        with os.fdopen(write_fd, "wb", buffering=0) as w:
            for chunk in chunks:
                w.write(chunk)
                time.sleep(pause)

    thread = threading.Thread(target=writer)
    thread.start()
    return read_fd, thread


@pytest.mark.parametrize("mode, packed, expected", [
    ("r", False, SEQ_TEXT), ("rt", False, SEQ_TEXT), ("rb", False, SEQ_BYTES),
    ("r", True, SEQ_BYTES), ("rt", True, SEQ_TEXT), ("rb", True, SEQ_BYTES),
])
def test_pipe_loses_no_byte(mode, packed, expected):
    data = gz(SEQ_BYTES) if packed else SEQ_BYTES
    read_fd, thread = feed_pipe([data[i:i + 1000] for i in range(0, len(data), 1000)])
    try:
        with files.open(f"/dev/fd/{read_fd}", mode) as f:
            assert f.read() == expected
            assert isinstance(f, gzip.GzipFile if packed and mode != "rt" else (io.TextIOWrapper, io.BufferedReader))
    finally:
        thread.join()
        os.close(read_fd)


def pipe_with(first):
    """A pipe holding `first`, its writer still open."""
    read_fd, write_fd = os.pipe()
    os.write(write_fd, first)
    return read_fd, write_fd


def bytes_in_pipe(fd):
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, bytes(4)))[0]


@pytest.mark.parametrize("packed", [False, True])
def test_pipe_decided_by_its_first_read_keeps_the_builtin_layers(packed):
    data = gz(b"abc\n") if packed else b"abc\n"
    read_fd, write_fd = pipe_with(data)
    os.close(write_fd)
    try:
        with files.open(f"/dev/fd/{read_fd}", "rb") as f:
            assert type((f.myfileobj if packed else f).raw) is io.FileIO
            assert f.read() == b"abc\n"
    finally:
        os.close(read_fd)


@pytest.mark.parametrize("data, mode, expected", [
    (gz(b"one\ntwo\n"), "rb", b"one\ntwo\n"),
    (gz(b"one\ntwo\n"), "rt", "one\ntwo\n"),
    # A first byte that is the magic's first cannot decide alone.
    (b"\x1fabc\nd\n", "rt", "\x1fabc\nd\n"),
    (b"\x1fabc\nd\n", "rb", b"\x1fabc\nd\n"),
])
def test_pipe_whose_first_read_cannot_decide(data, mode, expected):
    read_fd, write_fd = pipe_with(data[:1])

    def writer():
        # Once the probe has taken the first byte, its first read saw it alone.
        while bytes_in_pipe(read_fd):
            time.sleep(0.001)
        os.write(write_fd, data[1:])
        os.close(write_fd)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        with files.open(f"/dev/fd/{read_fd}", mode) as f:
            layer = f.buffer if mode == "rt" else f
            layer = layer.myfileobj if isinstance(layer, gzip.GzipFile) else layer
            assert type(layer.raw).__name__ == "PeekedInput"
            assert f.read() == expected
            with pytest.raises(OSError):
                files.rawtell(f)
    finally:
        thread.join()
        os.close(read_fd)


def test_pipe_line_by_line():
    read_fd, thread = feed_pipe([SEQ_BYTES])
    try:
        with files.open(f"/dev/fd/{read_fd}", "rt") as f:
            assert sum(1 for _ in f) == 100000
    finally:
        thread.join()
        os.close(read_fd)


def test_empty_pipe_reads_as_empty_gzip():
    read_fd, thread = feed_pipe([])
    try:
        with files.open(f"/dev/fd/{read_fd}", "rb") as f:
            assert isinstance(f, gzip.GzipFile)
            assert f.read() == b""
    finally:
        thread.join()
        os.close(read_fd)


def test_fifo_loses_no_byte(tmp_path):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    data = gz(SEQ_BYTES)

    def writer():
        with open(fifo, "wb") as w:
            w.write(data)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        with files.open(fifo, "rt") as f:
            assert f.read() == SEQ_TEXT
            assert f.buffer.name == fifo
    finally:
        thread.join()


def test_stream_layers_answer_like_the_builtin_ones():
    read_fd, thread = feed_pipe([b"abc\n"])
    try:
        with files.open(f"/dev/fd/{read_fd}", "rt") as f:
            assert f.mode == "rt" and f.name == f"/dev/fd/{read_fd}"
            assert files.is_mode(f, "r") and files.is_mode(f, "t") and not files.is_mode(f, "b")
            assert f.readline() == "abc\n"
            assert files.rawsize(f) == -1
            with pytest.raises(OSError):
                files.rawtell(f)
            raw = f.buffer.raw
            assert raw.readable() and not raw.seekable() and raw.fileno() >= 0
        assert raw.closed
    finally:
        thread.join()
        os.close(read_fd)


def test_closing_the_gzip_stream_closes_the_pipe():
    read_fd, thread = feed_pipe([gz(b"abc\n")])
    try:
        f = files.open(f"/dev/fd/{read_fd}", "rb")
        buffered = f.myfileobj
        assert f.read() == b"abc\n"
        f.close()
        assert buffered.closed
    finally:
        thread.join()
        os.close(read_fd)


class Interrupted(Exception):
    pass


@pytest.fixture
def alarm():
    """Raises Interrupted from a signal handler after `seconds`."""

    def raise_interrupted(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, raise_interrupted)
    yield lambda seconds: signal.setitimer(signal.ITIMER_REAL, seconds)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize("first", [b"", b"\x1f"])
def test_a_probe_waiting_on_a_silent_pipe_can_be_interrupted(alarm, first):
    read_fd, write_fd = pipe_with(first)
    try:
        alarm(0.2)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            with pytest.raises(Interrupted):
                files.open(f"/dev/fd/{read_fd}", "rb")
            gc.collect()
        assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []
    finally:
        os.close(read_fd)
        os.close(write_fd)


@pytest.mark.parametrize("packed", [False, True])
def test_process_substitution_loses_no_byte(packed):
    producer = "seq 1 100000 | gzip" if packed else "seq 1 100000"
    script = ("import sys\nfrom korvo.common import files\n"
              "with files.open(sys.argv[1], 'rt') as f:\n    sys.stdout.write(str(len(f.read().encode())))\n")
    proc = subprocess.run(["bash", "-c", f'"{sys.executable}" -c "$0" <({producer})', script],
                          capture_output=True, text=True, check=True)
    assert proc.stdout == "588895"


@pytest.mark.parametrize("packed", [False, True])
def test_dev_stdin_on_a_pipe_loses_no_byte(packed):
    script = ("import sys\nfrom korvo.common import files\n"
              "with files.open('/dev/stdin', 'rb') as f:\n    sys.stdout.buffer.write(f.read())\n")
    data = gz(SEQ_BYTES) if packed else SEQ_BYTES
    proc = subprocess.run([sys.executable, "-c", script], input=data, capture_output=True, check=True)
    assert proc.stdout == SEQ_BYTES


# ---------------------------------------------------------------- small tests


@pytest.mark.parametrize("name, ext", [
    ("a.tar.gz", ".gz"), ("a/.b.gz", ".gz"), ("dir.d/name", ""), (".gz", ""), ("..gz", ""), ("a.GZ", ".GZ"),
])
def test_get_ext(name, ext):
    assert files.get_ext(name) == ext


def test_get_ext_of_no_name():
    with pytest.raises(TypeError):
        files.get_ext(None)


def test_cast_file(tmp_path):
    buffer = io.BytesIO()
    assert files.castFile(buffer) is buffer
    path = write(tmp_path / "a.txt", b"abc")
    with files.castFile(path) as f:
        assert isinstance(f, io.TextIOWrapper) and f.read() == "abc"


def test_test_file(tmp_path):
    path = write(tmp_path / "a.txt", b"")
    os.symlink(path, tmp_path / "link")
    assert files.testFile(path) is True
    assert files.testFile(str(tmp_path / "link")) is True
    with pytest.raises(FileNotFoundError) as info:
        files.testFile(str(tmp_path))
    assert str(info.value) == f"file does not exist: '{tmp_path}'"
    with pytest.raises(FileNotFoundError, match="^file does not exist: 'missing'$"):
        files.testFile("missing")


@pytest.mark.parametrize("mode, query, expected", [
    ("rb", "r", True), ("rb", "read", True), ("rb", "w", False), ("rb", "b", True), ("rb", "t", False),
    ("w", "w", True), ("w", "t", True), ("w", "binary", False), ("a", "write", False), ("rt", "text", True),
    ("rb", "x", None), ("rb", b"r", None),
])
def test_is_mode(mode, query, expected):
    class Stream:
        pass

    stream = Stream()
    stream.mode = mode
    assert files.is_mode(stream, query) is expected


def test_is_mode_needs_a_text_mode_only_for_known_queries():
    assert files.is_mode(object(), "x") is None
    with pytest.raises(AttributeError):
        files.is_mode(object(), "r")
    with pytest.raises(TypeError):
        files.is_mode(gzip.GzipFile(fileobj=io.BytesIO(gz(b""))), "r")


def test_safe_make_dirs(tmp_path, log_lines):
    files.safeMakeDirs(str(tmp_path))
    assert log_lines == []
    deep = str(tmp_path / "a" / "b" / "c")
    assert files.safeMakeDirs(deep, mode=0o700) is None
    assert os.path.isdir(deep) and os.stat(deep).st_mode & 0o777 == 0o700
    assert log_lines == [("DEBUG", f'making directory: "{deep}"')]
    taken = write(tmp_path / "file", b"")
    log_lines.clear()
    files.safeMakeDirs(dirpath=taken)
    assert log_lines == [("DEBUG", f'making directory: "{taken}"'), ("DEBUG", f'cannot make directory: "{taken}"')]


# ---------------------------------------------------------------- raw positions


def test_raw_positions_of_plain_files(tmp_path):
    path = write(tmp_path / "data", bytes(1000))
    with open(path, "rb") as f:
        f.seek(10)
        assert files.rawsize(f) == 1000 and f.tell() == 10
        assert files.rawtell(f) == 10 and files.rawremain(f) == 990
        f.read()
        assert files.rawremain(f) == 0
    with open(write(tmp_path / "empty", b""), "rb") as f:
        assert files.rawsize(f) == 0
    with open(path, "r", encoding="latin-1") as f:
        assert files.rawfile(f) is f.buffer and files.rawsize(f) == 1000


def test_raw_positions_of_gzip_streams(tmp_path):
    data = os.urandom(5000)
    path = write(tmp_path / "data.gz", gz(data))
    with files.open(path, "rt") as f:
        assert files.rawfile(f) is f.buffer.myfileobj
        assert files.rawsize(f) == os.path.getsize(path)
        f.buffer.read(100)
        assert 0 < files.rawtell(f) <= os.path.getsize(path)


def test_raw_positions_that_cannot_be_told(log_lines):
    assert files.rawsize([]) == -1
    assert log_lines == [("DEBUG", "[]"), ("DEBUG", "AssertionError()")]
    with pytest.raises(AssertionError):
        files.rawfile([])
    unnamed = gzip.GzipFile(fileobj=io.BytesIO(gz(b"x")))
    assert files.rawfile(unnamed) is None
    assert files.rawsize(unnamed) == -1
    with pytest.raises(AttributeError):
        files.rawtell(unnamed)
    assert files.rawremain(io.BytesIO(b"abc")) == 3


def test_raw_size_of_a_pipe_is_unknown(log_lines):
    read_fd, write_fd = os.pipe()
    try:
        with open(read_fd, "rb", closefd=False) as f:
            assert files.rawsize(f) == -1
        assert log_lines[-1][0] == "DEBUG" and "Illegal seek" in log_lines[-1][1]
    finally:
        os.close(read_fd)
        os.close(write_fd)


@pytest.mark.parametrize(
    "content, size",
    [
        (b"x" * 1234, 1234),
        (gz(b"first member") + gz(b"y" * 70000), 70000),
        (b"", -1),
        # Gzip data shorter than the smallest member has no trailer: no size.
        (b"\x1f\x8b", -1),
        (gz(b"")[:10], -1),
        (gz(b"")[:19], -1),
        (b"\x1f\x8b\x09" + gz(b"")[3:19], -1),
    ],
    ids=["plain", "two members", "empty", "magic only", "header only", "one byte short", "unknown method"],
)
def test_get_content_size(tmp_path, monkeypatch, content, size):
    monkeypatch.chdir(tmp_path)
    assert files.getContentSize(write("file.gz", content)) == size


def test_get_content_size_of_what_has_none(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    for missing in ("missing", ".", None):
        assert files.getContentSize(missing) == -1
    os.mkfifo("fifo")
    assert files.getContentSize("fifo") == -1


# ---------------------------------------------------------------- loading


def test_load_of_plain_and_compressed_paths(tmp_path):
    plain = write(tmp_path / "a.txt", b"abc\n")
    out = io.BytesIO()
    assert files.load(plain, out, False) is out
    assert out.tell() == 0 and out.read() == b"abc\n"

    packed = write(tmp_path / "b.gz", gz(b"def\n"))
    out = io.BytesIO()
    reader = files.load(packed, out, progress=False)
    assert isinstance(reader, gzip.GzipFile)
    assert reader.read() == b"def\n"
    assert files.rawfile(reader) is out
    reader.close()
    assert out.closed

    hidden = write(tmp_path / "c.dat", gz(b"ghi\n"))
    out = files.load(hidden, io.BytesIO(), progress=False)
    assert out.read() == gz(b"ghi\n")


def test_load_of_a_buffer_closes_it():
    source = io.BytesIO(b"x" * 25)
    out = files.load(source, io.BytesIO(), progress=False, bs=10)
    assert source.closed
    assert out.getvalue() == b"x" * 25 and out.tell() == 0


def test_load_of_an_empty_file(tmp_path):
    out = io.BytesIO()
    assert files.load(write(tmp_path / "empty", b""), out, False) is out
    assert out.getvalue() == b"" and out.tell() == 0


def test_load_of_a_missing_path():
    with pytest.raises(FileNotFoundError):
        files.load("missing-file", io.BytesIO(), False)


def test_load_to_buffer(tmp_path):
    buffer = files.load_to_buffer(write(tmp_path / "a.txt", b"abc"), progress=False)
    assert isinstance(buffer, io.BytesIO) and buffer.tell() == 0 and buffer.read() == b"abc"
    reader = files.load_to_buffer(write(tmp_path / "a.gz", gz(b"abc")), False)
    assert isinstance(reader, gzip.GzipFile) and isinstance(reader.myfileobj, io.BytesIO)
    assert reader.read() == b"abc"


@pytest.mark.parametrize("named", [True, False])
@pytest.mark.parametrize("name", ["a.txt", "a.gz"])
def test_load_to_temp_returns_the_open_file_at_its_start(tmp_path, named, name):
    data = gz(b"abc\n") if name.endswith(".gz") else b"abc\n"
    temp = files.load_to_temp(write(tmp_path / name, data), progress=False, named=named)
    gc.collect()
    assert not temp.closed
    assert temp.tell() == 0 and temp.read() == data
    if named:
        assert os.path.exists(temp.name)
    temp.close()


# ---------------------------------------------------------------- concatenation


def test_concat_into_plain_and_compressed_inputs(tmp_path):
    first = write(tmp_path / "first.txt", b"one\ntwo")
    second = write(tmp_path / "second.dat", gz(b"three\n" * 1000))
    target = str(tmp_path / "all.txt")
    assert files.concat_into([first, second], target, progress=False) is None
    assert read(target) == b"one\ntwo" + b"three\n" * 1000
    packed = str(tmp_path / "all.gz")
    files.concat_into([second, first], packed, False)
    assert gzip.decompress(read(packed)) == b"three\n" * 1000 + b"one\ntwo"


def test_concat_into_single_names_and_empty_lists(tmp_path):
    source = write(tmp_path / "a.txt", b"abc\n")
    target = str(tmp_path / "out")
    files.concat_into(source, target, False)
    assert read(target) == b"abc\n"
    files.concat_into([], target, False)
    assert read(target) == b""
    with pytest.raises(TypeError):
        files.concat_into((source, source), target, False)


def test_concat_into_copies_pipes_whole(tmp_path):
    read_fd, thread = feed_pipe([gz(SEQ_BYTES)])
    target = str(tmp_path / "out")
    try:
        files.concat_into([f"/dev/fd/{read_fd}"], target, False)
    finally:
        thread.join()
        os.close(read_fd)
    assert read(target) == SEQ_BYTES


@pytest.mark.parametrize("alias", ["same", "hardlink", "symlink"])
def test_concat_into_refuses_an_input_as_target(tmp_path, alias):
    target = write(tmp_path / "target.txt", b"precious\n")
    other = write(tmp_path / "other.txt", b"other\n")
    name = target
    if alias == "hardlink":
        name = str(tmp_path / "hard")
        os.link(target, name)
    elif alias == "symlink":
        name = str(tmp_path / "soft")
        os.symlink(target, name)
    with pytest.raises(ValueError) as info:
        files.concat_into([other, name], target, False)
    assert str(info.value) == f"target '{target}' is the same file as input '{name}'"
    assert read(target) == b"precious\n"


def test_concat_into_names_changed_while_checked_against_the_target(run_python, tmp_path):
    # A path-like name's __fspath__ empties the list while the names are
    # compared with the target: the list is read as it is now.
    source = write(tmp_path / "a.txt", b"abc\n")
    target = write(tmp_path / "out", b"old\n")
    run_python(f"""
        from korvo.common import files

        class Emptying:
            def __fspath__(self):
                names.clear()
                return {source!r}

        names = [Emptying(), {source!r}, {source!r}]
        files.concat_into(names, {target!r}, False)
    """)
    assert read(target) == b""


@pytest.mark.parametrize("progress", [False, True])
@pytest.mark.parametrize("bad, error", [("missing", FileNotFoundError), ("folder", IsADirectoryError)])
def test_concat_into_checks_every_input_before_touching_the_target(tmp_path, progress, bad, error):
    source = write(tmp_path / "a.txt", b"abc\n")
    (tmp_path / "folder").mkdir()
    target = write(tmp_path / "out.txt", b"precious\n")
    with pytest.raises(error) as info:
        files.concat_into([source, str(tmp_path / bad)], target, progress)
    assert info.value.filename == str(tmp_path / bad)
    assert read(target) == b"precious\n"


def test_concat_into_closes_the_target_after_a_failure(tmp_path):
    source = write(tmp_path / "a.txt", b"abc\n")
    # Opens as gzip data, then fails at its first block.
    header, _, _ = raw_deflate_member(b"")
    damaged = write(tmp_path / "damaged.gz", header + b"\xff" * 16)
    target = str(tmp_path / "out.gz")
    with pytest.raises(zlib.error):
        files.concat_into([source, damaged], target, False)
    # A complete gzip stream: the trailer was written by closing the target.
    assert gzip.decompress(read(target)) == b"abc\n"


def test_without_progress_the_progress_module_is_never_imported(run_python, tmp_path):
    source = write(tmp_path / "a.txt", b"abc\n")
    run_python(f"""
        import io, sys
        sys.modules["korvo.common.progress"] = None  # any import of it fails
        from korvo.common import files
        files.concat_into({source!r}, {str(tmp_path / 'out')!r}, progress=False)
        files.load({source!r}, io.BytesIO(), progress=False)
        for call in (lambda: files.load({source!r}, io.BytesIO()),
                     lambda: files.concat_into({source!r}, {str(tmp_path / 'never')!r})):
            try:
                call()
            except ImportError:
                pass
            else:
                raise AssertionError("imported")
        import os
        assert not os.path.exists({str(tmp_path / 'never')!r})
    """)


FAKE_PROGRESS = """
import sys, types
calls = []
progress = types.ModuleType("korvo.common.progress")

class SpeedCounter:
    def __init__(self, **kwargs):
        calls.append(("SpeedCounter", kwargs))
    def set_count(self, count, view=False):
        calls.append(("set_count", count, view))
    def reset(self):
        calls.append(("reset",))

class Reader:
    def __init__(self, source, header):
        self.source, self.header = source, header
    def read_byte_chunks(self, bs):
        calls.append(("read_byte_chunks", self.source, bs))
        with open(self.source, "rb") as f:
            while True:
                block = f.read(bs)
                if not block:
                    return
                yield block
    def close(self):
        calls.append(("close", self.source))

def view(source, header=None, max_count=-1, env=True):
    calls.append(("view", source, header))
    return Reader(source, header)

progress.SpeedCounter, progress.view = SpeedCounter, view
sys.modules["korvo.common.progress"] = progress
"""


def test_load_with_progress_drives_a_speed_counter(run_python, tmp_path):
    source = write(tmp_path / "a.txt", b"x" * 25)
    run_python(FAKE_PROGRESS + f"""
import io
from korvo.common import files
out = files.load({source!r}, io.BytesIO(), bs=10)
assert out.getvalue() == b"x" * 25
assert calls == [
    ("SpeedCounter", {{"header": "loading file '{source}'", "max_count": 25}}),
    ("set_count", 10, True), ("set_count", 20, True), ("set_count", 25, True), ("reset",),
], calls
del calls[:]
files.load(io.BytesIO(b""), io.BytesIO())
assert calls == [("SpeedCounter", {{"header": "loading buffer"}}), ("reset",)], calls
""")


def test_concat_into_with_progress_reads_through_views(run_python, tmp_path):
    first = write(tmp_path / "a.txt", b"abc\n")
    second = write(tmp_path / "b.txt", b"defgh\n")
    target = str(tmp_path / "out")
    run_python(FAKE_PROGRESS + f"""
import logging
from korvo.common import files
lines = []
handler = logging.Handler()
handler.emit = lambda record: lines.append((record.levelname, record.getMessage()))
files.logger.addHandler(handler)
files.logger.setLevel(logging.INFO)
files.DEFAULT_BUFFER_SIZE = 3
files.concat_into([{first!r}, {second!r}], {target!r})
assert open({target!r}, "rb").read() == b"abc\\ndefgh\\n"
assert lines == [("INFO", "writing into: {target}")], lines
assert calls == [
    ("view", {first!r}, "  transfering from: {first}"), ("read_byte_chunks", {first!r}, 3), ("close", {first!r}),
    ("view", {second!r}, "  transfering from: {second}"), ("read_byte_chunks", {second!r}, 3),
    ("close", {second!r}),
], calls
""")


def test_progress_paths_with_the_real_progress_module(tmp_path):
    plain = write(tmp_path / "a.txt", b"".join(b"%d\n" % i for i in range(50000)))
    packed = tmp_path / "b.txt.gz"
    body = b"".join(b"line %d\n" % i for i in range(30000))
    with gzip.open(packed, "wb") as out:
        out.write(body)
    packed = str(packed)
    plain_bytes = pathlib.Path(plain).read_bytes()
    assert files.load(plain, io.BytesIO(), bs=4096).getvalue() == plain_bytes
    assert files.load_to_buffer(packed, bs=4096).read() == body
    target = str(tmp_path / "out")
    files.concat_into([plain, packed], target)
    assert pathlib.Path(target).read_bytes() == plain_bytes + body


# ---------------------------------------------------------------- waiting


@pytest.fixture
def clock(monkeypatch):
    """A fake clock: sleeping advances it (a little more than asked, as real
    sleeps do) and runs the hook given the number of sleeps so far."""

    class Clock:
        now = 1000.0
        sleeps = []
        hook = None

        def time(self):
            return self.now

        def sleep(self, seconds):
            self.sleeps.append(seconds)
            self.now += seconds + 0.001
            if self.hook:
                self.hook(len(self.sleeps))

    fake = Clock()
    fake.sleeps = []
    monkeypatch.setattr(time, "time", fake.time)
    monkeypatch.setattr(time, "sleep", fake.sleep)
    return fake


def test_wait_file_of_an_existing_path(tmp_path, log_lines, clock):
    path = str(tmp_path)
    assert files.wait_file(path) is True
    assert log_lines == [("INFO", f"file exists: {path}")]
    log_lines.clear()
    assert files.wait_file(path, quiet=True) is True
    assert log_lines == [] and clock.sleeps == []


def test_wait_file_until_the_path_appears(tmp_path, log_lines, clock):
    path = str(tmp_path / "later")
    clock.hook = lambda n: n == 3 and write(path, b"")
    assert files.wait_file(path, interval=0.25, delay=2) is True
    assert clock.sleeps == [2, 0.25, 0.25]  # the delay, then two polls
    assert log_lines == [("INFO", f"waiting for file: {path}"), ("INFO", f"file exists: {path}")]


@pytest.mark.parametrize("interval, timeout, sleeps", [
    (1, 3, [1, 1, 1]), (1, 0.5, [1]), (-5, 2, [1, 1]), (0, 0.0105, [0] * 11),
])
def test_wait_file_times_out(tmp_path, log_lines, clock, interval, timeout, sleeps):
    path = str(tmp_path / "never")
    assert files.wait_file(path, interval, timeout) is False
    assert clock.sleeps == sleeps
    assert log_lines == [("INFO", f"waiting for file: {path}"),
                         ("ERROR", f"waiting file ({path}) was timed out ({timeout} seconds)")]


def test_wait_file_without_timeout_waits_on(tmp_path, clock):
    path = str(tmp_path / "later")
    clock.hook = lambda n: n == 50 and write(path, b"")
    assert files.wait_file(path, timeout=0, quiet=True) is True
    assert len(clock.sleeps) == 50


def test_awaitpath(tmp_path, log_lines, clock):
    first, second = str(tmp_path / "a"), str(tmp_path / "b")
    assert files.awaitpath([first, second], timeout=1, delay=0.5) is None
    assert clock.sleeps == [0.5, 1, 0.5, 1]
    assert [line for line in log_lines if line[0] == "ERROR"] == [
        ("ERROR", f"waiting file ({first}) was timed out (1 seconds)"),
        ("ERROR", f"waiting file ({second}) was timed out (1 seconds)"),
    ]
    log_lines.clear()
    files.awaitpath(str(tmp_path))
    assert log_lines == [("INFO", f"file exists: {tmp_path}")]
    files.awaitpath([])
    assert clock.sleeps == [0.5, 1, 0.5, 1]
