import ctypes
import datetime
import gc
import gzip
import io
import os
import pathlib
import pickle
import re
import sys
import threading
import time
import weakref

import pytest

from korvo.common import files, progress
from korvo.common.progress import FileReader, Iterator, SpeedCounter

from helpers import capsule_pointer

COUNTER_CHECKSUM = 0x42A7200
READER_CHECKSUM = 0x752354F
GREEN, CLEAR = "\x1b[32m", "\x1b[0m"
LINE = re.compile(r"\[(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)\] (.*)  \x08\x08")


class Stream(io.StringIO):
    def __init__(self, tty):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


def streams(monkeypatch, err_tty=True, out_tty=False):
    """Replaces both standard streams; by default only the error stream is a
    terminal. Called in the test itself: output capture puts its own streams
    back after the fixtures ran."""
    err, out = Stream(err_tty), Stream(out_tty)
    monkeypatch.setattr(sys, "stderr", err)
    monkeypatch.setattr(sys, "stdout", out)
    return err


def drawn(text):
    """The status lines written, each without its "\\r" and colour."""
    text = text.replace(GREEN, "").replace(CLEAR, "")
    return [LINE.fullmatch(part).group(2) for part in re.split(r"[\r\n]", text) if part]


def restored(count=0, pos=0, last_count=0, since_draw=1e7, since_reset=0.2, max_count=-1, header="", color=None,
             refresh=0.5, force=True, cls=SpeedCounter):
    """A counter whose clock readings lie the given seconds in the past."""
    now = time.time()
    state = (color, count, force, header, last_count, now - since_draw, max_count, pos, refresh, now - since_reset)
    return progress._unpickle_SpeedCounter(cls, COUNTER_CHECKSUM, state)


def fields(counter):
    names = ["color", "count", "force", "header", "last_count", "last_time", "max_count", "pos", "refresh",
             "start_time"]
    return {name: getattr(counter, name) for name in names}


def pair_state(reader):
    """(counter, source) of a reader or wrapper; a derived class's instance
    passes them to __setstate__ with its attributes."""
    reduced = reader.__reduce__()
    return tuple(reduced[2][:2]) if len(reduced) > 2 else reduced[1][2]


# --- the status line ---------------------------------------------------------


def test_status_line_pieces(monkeypatch):
    terminal = streams(monkeypatch)
    counter = restored(count=12345, last_count=12345 - 1_900_000_000, since_reset=65.5, header="processing")
    before = datetime.datetime.now().replace(microsecond=0)
    counter.flush()
    after = datetime.datetime.now()
    text = terminal.getvalue()
    assert text.startswith("\r")
    match = LINE.fullmatch(text[1:])
    assert match.group(2) == "processing: 12.345k 00:01:05 [190.000/s]"
    assert before <= datetime.datetime.strptime(match.group(1), "%Y/%m/%d %H:%M:%S") <= after


@pytest.mark.parametrize("count, pos, max_count, shown", [
    (0, 0, -1, "0.000"),
    (1536, 1536, -1, "1.500KiB"),
    (1536, 700, -1, "1.536k"),
    (999, 0, -1, "999.000"),
    (1000, 0, -1, "1.000k"),
    (1000000, 0, -1, "1.000M"),
    (1000000000, 0, -1, "1.000G"),
    (1023, 1023, -1, "1023.000"),
    (1024, 1024, -1, "1.000KiB"),
    (1048576, 1048576, -1, "1.000MiB"),
    (1073741824, 1073741824, -1, "1.000GiB"),
    (50, 0, 0, "50.000"),
    (50, 0, 200, "50.000 (25.00%)"),
    (50, 100, 200, "50.000 (50.00%)"),
    (300, 0, 200, "300.000 (150.00%)"),
])
def test_count_and_percentage(monkeypatch, count, pos, max_count, shown):
    terminal = streams(monkeypatch)
    counter = restored(count=count, pos=pos, last_count=count, max_count=max_count)
    counter.flush()
    assert drawn(terminal.getvalue()) == [f"{shown} 00:00:00 [0.000/s]"]


@pytest.mark.parametrize("seconds, shown", [
    (0, "00:00:00"), (59, "00:00:59"), (60, "00:01:00"), (3599, "00:59:59"), (3600, "01:00:00"),
    (86400, "24:00:00"), (360000, "100:00:00"),
])
def test_elapsed_time(monkeypatch, seconds, shown):
    terminal = streams(monkeypatch)
    restored(since_reset=seconds + 0.3).flush()
    assert drawn(terminal.getvalue()) == [f"0.000 {shown} [0.000/s]"]


@pytest.mark.parametrize("header", ["", None, 0, []])
def test_false_header_shows_no_header_part(monkeypatch, header):
    terminal = streams(monkeypatch)
    restored(header=header).flush()
    assert drawn(terminal.getvalue()) == ["0.000 00:00:00 [0.000/s]"]


def test_colour(monkeypatch):
    terminal = streams(monkeypatch)
    restored(color="green").flush()
    restored(color="no such colour").flush()
    lines = terminal.getvalue().split("\r")[1:]
    assert lines[0].startswith(GREEN) and lines[0].endswith("  \b\b" + CLEAR)
    assert GREEN not in lines[1] and CLEAR not in lines[1]


def test_new_counter(monkeypatch):
    terminal = streams(monkeypatch)
    counter = SpeedCounter()
    assert fields(counter) == dict(color="green", count=0, force=False, header="", last_count=0,
                                   last_time=counter.start_time, max_count=-1, pos=0, refresh=0.5,
                                   start_time=counter.start_time)
    assert counter.view() is False
    assert terminal.getvalue() == ""
    assert counter.view(flush=True) is True
    assert drawn(terminal.getvalue())[0].startswith("0.000 00:00:00 [")


@pytest.mark.parametrize("refresh", [0, -1])
def test_refresh_not_positive_draws_every_view(monkeypatch, refresh):
    terminal = streams(monkeypatch)
    counter = SpeedCounter(refresh=refresh, color=None)
    assert counter.view() and counter.view()
    assert len(drawn(terminal.getvalue())) == 2


@pytest.mark.parametrize("err_tty, out_tty, force, chosen", [
    (True, True, False, "err"),
    (False, True, False, "out"),
    (False, False, True, "err"),
    (True, False, True, "err"),
    (False, True, True, "out"),
    (False, False, False, None),
])
def test_stream_choice(monkeypatch, err_tty, out_tty, force, chosen):
    streams = {"err": Stream(err_tty), "out": Stream(out_tty)}
    monkeypatch.setattr(sys, "stderr", streams["err"])
    monkeypatch.setattr(sys, "stdout", streams["out"])
    counter = SpeedCounter(force=force, color=None)
    assert counter.view(flush=True) is True
    for name, stream in streams.items():
        assert bool(stream.getvalue()) == (name == chosen)


def test_without_stream_views_still_advance(monkeypatch):
    no_terminal = streams(monkeypatch, err_tty=False)
    counter = SpeedCounter(refresh=0)
    counter.add(5)
    assert counter.view(flush=True) is True
    assert counter.last_count == 5 and counter.last_time > counter.start_time
    counter.reset()
    assert no_terminal.getvalue() == ""
    assert counter.count == 0


def test_reset_finishes_an_open_line(monkeypatch):
    terminal = streams(monkeypatch)
    counter = SpeedCounter(header="old", refresh=0, color=None)
    counter.reset()
    assert terminal.getvalue() == ""
    counter.add(3, view=True)
    counter.reset(header="new")
    text = terminal.getvalue()
    assert text.endswith("\n") and text.count("\r") == 2
    assert [line.split(" ")[0] for line in drawn(text)] == ["old:", "old:"]
    assert drawn(text)[1].startswith("old: 3.000 ")
    assert counter.header == "new" and counter.count == 0
    counter.flush()
    assert drawn(terminal.getvalue())[-1].startswith("new: 0.000 ")


def test_reset_settings():
    counter = SpeedCounter(header="h", refresh=2, force=False, color=None)
    counter.reset(refresh=0.25, force=1, color="red")
    assert (counter.refresh, counter.force, counter.color, counter.header) == (0.25, True, "red", "h")
    counter.reset(header=None, color=None)
    assert (counter.header, counter.color) == ("h", "red")
    counter.add(4)
    with pytest.raises(TypeError, match="Expected str, got int"):
        counter.reset(color=5)
    assert counter.count == 0


@pytest.mark.parametrize("args, error", [
    (dict(color=5), TypeError),
    (dict(refresh="fast"), TypeError),
    (dict(max_count="many"), TypeError),
])
def test_constructor_errors(args, error):
    with pytest.raises(error):
        SpeedCounter(**args)


def test_constructor_takes_numbers_as_the_host_does():
    counter = SpeedCounter("h", 7.9, 0.1, [1], None)
    assert (counter.max_count, counter.force, counter.color) == (7, True, None)
    assert counter.refresh == pytest.approx(0.1)
    assert counter.refresh != 0.1  # held in single precision


def test_counts_from_host_code():
    counter = SpeedCounter()
    counter.add()
    counter.add(2.7)
    assert counter.count == 3
    for bad, error in [(-1, OverflowError), (2**64, OverflowError), ("1", TypeError)]:
        with pytest.raises(error):
            counter.add(bad)
        with pytest.raises(error):
            counter.set_position(bad)
    assert counter.count == 3 and counter.pos == 0
    counter.set_count(10)
    counter.set_position(2**63)
    assert counter.count == 10 and counter.pos == -(2**63)


def test_fields_are_read_only():
    counter = SpeedCounter()
    with pytest.raises(AttributeError):
        counter.count = 5


def test_counter_never_constructed(monkeypatch):
    terminal = streams(monkeypatch)
    counter = SpeedCounter.__new__(SpeedCounter)
    assert fields(counter) == {"color": None, "count": 0, "force": False, "header": None, "last_count": 0,
                               "last_time": 0.0, "max_count": 0, "pos": 0, "refresh": 0.0, "start_time": 0.0}
    counter.add(2)
    assert counter.view(True) is True
    assert drawn(terminal.getvalue())[0].startswith("2.000 ")
    assert fields(pickle.loads(pickle.dumps(counter))) == fields(counter)


def test_with_block_resets_and_lets_the_error_through(monkeypatch):
    terminal = streams(monkeypatch)
    with pytest.raises(KeyError):
        with SpeedCounter(refresh=0, color=None) as counter:
            counter.add(2, view=True)
            raise KeyError
    assert counter.count == 0
    assert terminal.getvalue().endswith("\n")


def test_dropping_a_counter_writes_nothing(monkeypatch):
    terminal = streams(monkeypatch)
    class Derived(SpeedCounter):
        pass

    for cls in (SpeedCounter, Derived):
        counter = cls(refresh=0, color=None)
        counter.add(1, view=True)
        del counter
        gc.collect()
    assert "\n" not in terminal.getvalue()
    counter = SpeedCounter(refresh=0, color=None)
    counter.add(1, view=True)
    counter.__del__()
    assert terminal.getvalue().endswith("\n") and counter.count == 0


def test_drawing_failure_is_logged(monkeypatch, caplog):
    class Broken(Stream):
        def write(self, text):
            raise ValueError("no room")

    monkeypatch.setattr(sys, "stderr", Broken(True))
    counter = SpeedCounter()
    with caplog.at_level("ERROR", logger="korvo.common.progress"):
        assert counter.view(flush=True) is True
    assert counter.last_time > counter.start_time
    record = caplog.records[-1]
    assert record.name == "korvo.common.progress" and record.getMessage() == "no room"
    assert record.exc_info[0] is ValueError


def test_clock_set_back_is_logged(monkeypatch, caplog):
    terminal = streams(monkeypatch)
    counter = restored(since_reset=-10)
    with caplog.at_level("ERROR", logger="korvo.common.progress"):
        assert counter.flush() is None
    assert caplog.records[-1].exc_info[0] is OverflowError
    assert terminal.getvalue() == "\r"


def test_stream_choice_failure_goes_to_the_caller(monkeypatch):
    monkeypatch.setattr(sys, "stderr", object())
    counter = SpeedCounter()
    with pytest.raises(AttributeError):
        counter.view(flush=True)
    assert counter.last_time == counter.start_time


# --- overridable operations -------------------------------------------------


class Recording(SpeedCounter):
    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def reset(self, refresh=None, header=None, force=None, color=None):
        self.calls.append("reset")
        super().reset(refresh, header, force, color)

    def flush(self):
        self.calls.append("flush")
        super().flush()

    def view(self, flush=False):
        self.calls.append(("view", flush))
        return super().view(flush)


def test_internal_calls_reach_overrides(monkeypatch):
    terminal = streams(monkeypatch)
    counter = Recording(refresh=0, color=None)
    assert counter.calls == ["reset"]
    counter.add(1, view=True)
    counter.set_count(5, view=True)
    counter.set_position(5, view=True)
    counter.add(1)
    assert counter.calls[1:] == [("view", False)] * 3
    counter.calls.clear()
    SpeedCounter.flush(counter)
    SpeedCounter.reset(counter)
    assert counter.calls == [("view", True), "flush", ("view", True)]


def test_override_on_the_instance(monkeypatch):
    terminal = streams(monkeypatch)
    counter = Recording(refresh=0, color=None)
    seen = []
    counter.view = lambda flush=False: seen.append(flush)
    counter.add(1, view=True)
    assert seen == [False] and terminal.getvalue() == ""


def test_override_that_cannot_be_looked_up_fails_the_call():
    class Unreachable(SpeedCounter):
        @property
        def view(self):
            raise LookupError("no view")

    counter = Unreachable(refresh=1000)
    with pytest.raises(LookupError, match="no view"):
        counter.add(1, view=True)
    assert counter.count == 1


# --- pickling -----------------------------------------------------------------


def test_counter_pickles(monkeypatch):
    terminal = streams(monkeypatch)
    counter = SpeedCounter("head", 40, 0.25, True, "red")
    counter.add(7)
    counter.set_position(3)
    copy = pickle.loads(pickle.dumps(counter))
    assert type(copy) is SpeedCounter and fields(copy) == fields(counter)
    assert terminal.getvalue() == ""


def test_derived_counter_pickles_its_attributes():
    counter = Recording(header="x")
    counter.extra = [1]
    copy = pickle.loads(pickle.dumps(counter))
    assert type(copy) is Recording and copy.extra == [1] and copy.header == "x"


@pytest.mark.parametrize("unpickle, message", [
    (progress._unpickle_SpeedCounter,
     "Incompatible checksums (123 vs 0x42a7200 = (color, count, force, header, last_count, last_time, max_count, "
     "pos, refresh, start_time))"),
    (progress._unpickle_FileReader, "Incompatible checksums (123 vs 0x752354f = (counter, source))"),
    (progress._unpickle_Iterator, "Incompatible checksums (123 vs 0x752354f = (counter, source))"),
])
def test_checksum_mismatch(unpickle, message):
    with pytest.raises(pickle.PickleError) as error:
        unpickle(SpeedCounter, 123, None)
    assert str(error.value) == message


def test_restore_checks_types():
    with pytest.raises(TypeError, match="Expected str, got int"):
        restored(color=3)
    with pytest.raises(TypeError, match=re.escape("Cannot convert int to korvo.common.progress.SpeedCounter")):
        progress._unpickle_FileReader(FileReader, READER_CHECKSUM, (3, None))
    with pytest.raises(TypeError, match="Expected tuple, got list"):
        progress._unpickle_Iterator(Iterator, READER_CHECKSUM, [None, None])


# --- the C-level table --------------------------------------------------------

def entry(name):
    return capsule_pointer(progress, name)


def test_table_entries():
    # The table is published in this order.
    assert list(progress.__capi__) == ["BACK_WHITE", "DEFAULT_BUFFER_SIZE", "DEFAULT_REFRESH_INTERVAL",
                                       "format_time", "about", "open", "pipe_view", "view"]
    _, back_white = entry("BACK_WHITE")
    assert ctypes.cast(back_white, ctypes.POINTER(ctypes.py_object)).contents.value == "  \b\b"
    assert ctypes.cast(entry("DEFAULT_BUFFER_SIZE")[1], ctypes.POINTER(ctypes.c_long)).contents.value == 10485760
    assert ctypes.cast(entry("DEFAULT_REFRESH_INTERVAL")[1], ctypes.POINTER(ctypes.c_float)).contents.value == 0.5
    for name in ["BACK_WHITE", "DEFAULT_REFRESH_INTERVAL", "DEFAULT_BUFFER_SIZE", "format_time", "about"]:
        assert name not in vars(progress)


def test_table_formatters():
    signature, pointer = entry("format_time")
    assert signature == "PyObject *(unsigned long seconds)"
    format_time = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.c_ulong)(pointer)
    assert [format_time(s) for s in (0, 59, 3600, 360000)] == ["00:00:00", "00:00:59", "01:00:00", "100:00:00"]
    signature, pointer = entry("about")
    about = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_int))(pointer)
    yes = ctypes.byref(ctypes.c_int(1))
    assert about(-5, None) == "-5.000"
    assert about(1023.5, yes) == "1023.500"
    assert about(2.5e9, None) == "2.500G"
    assert about(2**40, yes) == "1024.000GiB"


def test_table_view_and_open(tmp_path):
    path = tmp_path / "a.txt"
    path.write_text("x\n")
    view = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object, ctypes.c_void_p,
                             ctypes.c_void_p)(entry("view")[1])
    assert list(view(str(path), None, None, None)) == ["x\n"]
    open_ = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(entry("open")[1])
    with pytest.raises(TypeError, match="Argument 'header' has incorrect type"):
        open_(str(path), 1)


# --- loading ------------------------------------------------------------------


def test_module_attributes():
    assert progress.__doc__ == "Utilities for viewing I/O progress"
    assert progress.logger.name == "korvo.common.progress"
    assert progress.files is files
    assert progress.bytes_to_str(b"a\xffb") == "a\\xffb"
    assert progress.bytes_to_str(b"") == ""
    with pytest.raises(AttributeError, match="decode"):
        progress.bytes_to_str(None)
    with pytest.raises(TypeError, match=re.escape("Argument 'b' has incorrect type (expected bytes, got str)")):
        progress.bytes_to_str("a")


@pytest.mark.parametrize("entry, change", [
    ("py3_bytes_to_str", "del compat.__capi__['py3_bytes_to_str']"),
    ("py2_bytes_to_str", "compat.__capi__['py2_bytes_to_str'] = compat.__capi__['__py3__MethodType']"),
])
def test_loading_fails_without_the_compat_entries(run_python, entry, change):
    proc = run_python(f"""
        from korvo.common import compat
        {change}
        try:
            from korvo.common import progress
        except ImportError as error:
            print(error)
    """)
    assert entry in proc.stdout


# --- FileReader ---------------------------------------------------------------


@pytest.fixture
def text_file(tmp_path):
    path = tmp_path / "lines.txt"
    path.write_bytes(b"one\ntwo \xff\nthree")
    return str(path)


def test_iteration_over_a_path(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    reader = FileReader(text_file, refresh=0)
    assert list(reader) == ["one\n", "two \\xff\n", "three"]
    assert pair_state(reader) == (None, None)
    lines = drawn(terminal.getvalue())
    assert lines[-1].startswith(f"reading file '{text_file}': 3.000 (100.00%) ")
    assert terminal.getvalue().endswith("\n")


def test_read_byte_chunks(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    reader = FileReader(text_file, refresh=0)
    assert list(reader.read_byte_chunks(100)) == [b"one\ntwo \xff\nthree"]
    assert drawn(terminal.getvalue())[-1].startswith(f"reading file '{text_file}': 15.000 (100.00%) ")
    assert reader.read(1) is None


def test_read_byte_lines_and_small_chunks(text_file):
    assert list(FileReader(text_file).read_byte_lines()) == [b"one\n", b"two \xff\n", b"three"]
    assert list(FileReader(text_file).read_byte_chunks(7)) == [b"one\ntwo", b" \xff\nthre", b"e"]


def test_empty_file(monkeypatch, tmp_path):
    terminal = streams(monkeypatch)
    path = tmp_path / "empty"
    path.write_bytes(b"")
    reader = FileReader(str(path), force=True, refresh=0)
    assert list(reader) == []
    assert pair_state(reader) == (None, None)
    assert "%" not in terminal.getvalue()


def test_gzip_path(monkeypatch, tmp_path):
    terminal = streams(monkeypatch)
    path = tmp_path / "lines.gz"
    content = b"".join(b"line %d\n" % i for i in range(5000))
    path.write_bytes(gzip.compress(content))
    reader = FileReader(str(path), refresh=0)
    assert "".join(reader).encode() == content
    assert drawn(terminal.getvalue())[-1].startswith(f"reading file '{path}': 5.000k (100.00%) ")
    reader = FileReader(str(path), refresh=0)
    assert b"".join(reader.read_byte_chunks(1000)) == content


def test_end_of_input(text_file):
    reader = FileReader(text_file)
    assert reader.read(100) == b"one\ntwo \xff\nthree"
    assert reader.read(100) == b""
    assert reader.read_byte_line() == b""
    assert reader.readline() is None


def test_mixed_reads_keep_their_order(tmp_path):
    path = tmp_path / "mixed"
    data = b"".join(b"%d\n" % i for i in range(100000))
    path.write_bytes(data)
    reader = FileReader(str(path))
    got = [reader.readline().encode(), reader.read_byte_line()]
    assert reader.tell() == len(b"".join(got))
    got.append(reader.read(5))
    got.append(reader.read_byte_line())
    lines = iter(reader)
    got += [next(lines).encode() for _ in range(3)]
    got.append(reader.read(300000))
    got += [line.encode() for line in reader]
    assert b"".join(got) == data


@pytest.fixture
def numbered(tmp_path):
    """A file of many short numbered lines, and its gzip form."""
    path = tmp_path / "numbered.txt"
    path.write_bytes(b"".join(b"%d\n" % i for i in range(200000)))
    packed = tmp_path / "numbered.gz"
    packed.write_bytes(gzip.compress(path.read_bytes()))
    return str(path), str(packed)


SOURCES = {
    "buffered": lambda paths: open(paths[0], "rb"),
    "unbuffered": lambda paths: open(paths[0], "rb", buffering=0),
    "bytesio": lambda paths: io.BytesIO(pathlib.Path(paths[0]).read_bytes()),
    "gzip": lambda paths: gzip.open(paths[1], "rb"),
    "text": lambda paths: open(paths[0], encoding="utf-8"),
}

STEPS = {
    "iteration": lambda reader: next(iter(reader)),
    "readline": lambda reader: reader.readline(),
    "read_byte_line": lambda reader: reader.read_byte_line().decode(),
}


@pytest.mark.parametrize("source, step", [(source, step) for source in SOURCES for step in STEPS
                                          if (source, step) != ("text", "read_byte_line")])
def test_caller_file_goes_on_after_the_last_line(numbered, source, step):
    stream = SOURCES[source](numbered)
    reader = FileReader(stream)
    assert [STEPS[step](reader), STEPS[step](reader)] == ["0\n", "1\n"]
    assert stream.readline() in (b"2\n", "2\n")
    assert reader.readline() == "3\n"


def test_readers_sharing_a_file(numbered):
    stream = open(numbered[0], "rb")
    first, second = FileReader(stream), progress.view(stream)
    for line in first:
        break
    assert [second.readline(), first.read_byte_line(), next(iter(second)), stream.readline()] == [
        "1\n", b"2\n", "3\n", b"4\n"]


def test_standard_input_goes_on_after_a_reader(run_python):
    done = run_python(
        """
        import sys
        from korvo.common import files, progress
        reader = progress.view(files.bin_stdin)
        for line in reader:
            break
        print(repr(line), repr(sys.stdin.buffer.readline()))
        """,
        stdin="".join(f"{i}\n" for i in range(100000)),
    )
    assert done.stdout == "'0\\n' b'1\\n'\n"


def test_file_objects(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    source = open(text_file, "rb")
    reader = FileReader(source, refresh=0)
    assert reader.read_byte_line() == b"one\n"
    reader.close()
    assert source.closed
    assert drawn(terminal.getvalue())[-1].startswith("4.000 (26.67%) ")


def test_source_replaced_while_its_position_is_read(run_python):
    # Reading the raw position runs the source's own attribute lookup, which
    # here gives the reader another source: the first one is released only
    # once the reader is done with it.
    proc = run_python("""
        import io
        from korvo.common.progress import FileReader

        events = []

        class Source(io.BytesIO):
            def __getattr__(self, name):
                events.append(name)
                if events == ["myfileobj"]:
                    reader.__setstate__((None, io.BytesIO(b"other\\n")))
                raise AttributeError(name)

            def __del__(self):
                events.append("released")

        reader = FileReader(Source(b"a\\nb\\n"))
        events.clear()
        print(list(reader), events)
    """)
    assert proc.stdout.strip() == "['a\\n', 'other\\n'] ['myfileobj', 'buffer', 'released']"


def test_text_mode_file_object(text_file):
    reader = FileReader(files.open(text_file, "rt"))
    assert reader.readline() == "one\n"
    with pytest.raises(TypeError, match="Expected bytes, got str"):
        reader.read_byte_line()
    assert list(reader) == ["three"]


def test_break_leaves_open_and_with_closes(text_file):
    source = open(text_file, "rb")
    with FileReader(source) as reader:
        for line in reader:
            break
        assert not source.closed
    assert source.closed
    reader.close()


def test_close_twice(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    source = open(text_file, "rb")
    reader = FileReader(source, refresh=0)
    reader.readline()
    reader.close()
    reader.close()
    assert terminal.getvalue().count("\n") == 1
    assert reader.readline() is None and reader.read(3) is None and list(reader) == []
    with pytest.raises(AssertionError):
        reader.tell()


def test_bad_source():
    with pytest.raises(TypeError, match="FileReader\\(\\) expected iterable str or file type, but given int found"):
        FileReader(3)


def test_pipe_has_no_position(monkeypatch):
    terminal = streams(monkeypatch)
    read_end, write_end = os.pipe()
    writer = threading.Thread(target=lambda: (os.write(write_end, b"a\nb\n"), os.close(write_end)))
    writer.start()
    reader = FileReader(open(read_end, "rb"), refresh=0)
    assert list(reader) == ["a\n", "b\n"]
    writer.join()
    assert drawn(terminal.getvalue())[-1].startswith("2.000 00:00:00 ")


class OwnReader(FileReader):
    def __init__(self, *args, **kwargs):
        self.calls = []
        super().__init__(*args, **kwargs)

    def readline(self):
        self.calls.append("readline")
        line = super().readline()
        return line.upper() if line else line

    def tell(self):
        self.calls.append("tell")
        return 2

    def close(self):
        self.calls.append("close")
        super().close()


def test_reader_overrides(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    reader = OwnReader(text_file, refresh=0)
    assert list(reader) == ["ONE\n", "TWO \\XFF\n", "THREE"]
    assert reader.calls.count("readline") == 4 and reader.calls.count("tell") == 4
    assert reader.calls[-1] == "close"
    assert all(line.split(" (")[1].startswith("13.33%)") for line in drawn(terminal.getvalue())[:-1])


def test_destruction_closes(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    source = open(text_file, "rb")
    reader = FileReader(source, refresh=0)
    reader.readline()
    del reader
    assert source.closed
    assert terminal.getvalue().endswith("\n")


def test_close_error_on_destruction_is_reported(monkeypatch):
    class Failing(io.BytesIO):
        def close(self):
            raise OSError("disk gone")

    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    reader = FileReader(Failing(b"x"))
    del reader
    gc.collect()
    assert [type(report.exc_value) for report in reports] == [OSError]


def test_status_line_that_closes_the_reader_keeps_the_line_read(run_python, tmp_path):
    # Drawing runs host code between reading a line and handing it out.
    path = tmp_path / "lines.txt"
    path.write_bytes(b"".join(b"line %d\n" % i for i in range(20)))
    proc = run_python(f"""
        import io, sys
        from korvo.common.progress import FileReader

        class Terminal(io.StringIO):
            closing = False

            def isatty(self):
                return True

            def write(self, text):
                if self.closing:
                    self.closing = False
                    reader.close()
                return super().write(text)

        sys.stderr = Terminal()
        reader = FileReader({str(path)!r}, refresh=0)
        lines = iter(reader)
        print(repr(next(lines)))
        sys.stderr.closing = True
        print(repr(next(lines)))
        print(list(lines))
    """)
    assert proc.stdout.splitlines() == ["'line 0\\n'", "'line 1\\n'", "[]"]


@pytest.mark.parametrize("interference, outcome", [
    # Closing ends the iteration after the lines already read.
    ("reader.close()", "[None] partial"),
    # Reading on would move the block being filled: refused, and the
    # iteration goes on with every line in order.
    ("reader.readline()", "['reentrant read of a FileReader'] whole"),
])
def test_reader_used_while_the_stream_fills_the_read_ahead_block(run_python, tmp_path, interference, outcome):
    # The gzip stream runs host code while it fills a block: here a profile
    # function, as well a signal handler or another thread.
    path = tmp_path / "lines.gz"
    path.write_bytes(gzip.compress(b"".join(b"line %d\n" % i for i in range(300000))))
    proc = run_python(f"""
        import sys
        from korvo.common.progress import FileReader

        reader = FileReader({str(path)!r})
        lines = iter(reader)
        read = [next(lines)]
        results = []

        def interfere(frame, event, arg):
            code = frame.f_code
            if event == "return" and not results and code.co_name == "read1" and code.co_filename.endswith("gzip.py"):
                try:
                    {interference}
                    results.append(None)
                except RuntimeError as error:
                    results.append(str(error))

        sys.setprofile(interfere)
        read += list(lines)
        sys.setprofile(None)
        assert read == ["line %d\\n" % i for i in range(len(read))]
        print(results, "whole" if len(read) == 300000 else "partial")
    """)
    assert proc.stdout.strip() == outcome


def test_reader_pickles(tmp_path):
    source = io.BytesIO(b"a\nb\nc\n")
    reader = FileReader(source)
    assert reader.readline() == "a\n"
    copy = pickle.loads(pickle.dumps(reader))
    assert type(copy) is FileReader and list(copy) == ["b\n", "c\n"]
    assert list(reader) == ["b\n", "c\n"]
    closed = pickle.loads(pickle.dumps(reader))
    assert closed.readline() is None
    path = tmp_path / "f"
    path.write_bytes(b"x")
    with pytest.raises(TypeError):
        pickle.dumps(FileReader(str(path)))


def test_reader_over_a_pipe_pickles_as_its_source_does():
    read_end, write_end = os.pipe()
    os.write(write_end, b"a\nb\nc\n")
    os.close(write_end)
    reader = FileReader(f"/dev/fd/{read_end}")
    os.close(read_end)
    assert reader.readline() == "a\n"
    with pytest.raises(TypeError, match=re.escape("cannot pickle '_io.BufferedReader' object")):
        pickle.dumps(reader)
    assert list(reader) == ["b\n", "c\n"]


def test_reader_of_a_path_pickles_what_it_did_not_hand_out(monkeypatch, numbered):
    monkeypatch.setattr(files, "open", lambda path, mode: io.BytesIO(pathlib.Path(path).read_bytes()))
    reader = FileReader(numbered[0])
    assert [reader.readline(), reader.read_byte_line()] == ["0\n", b"1\n"]
    copy = pickle.loads(pickle.dumps(reader))
    assert [copy.readline(), reader.readline()] == ["2\n", "2\n"]


def test_restored_reader_without_counter_reads():
    reader = progress._unpickle_FileReader(FileReader, READER_CHECKSUM, (None, io.BytesIO(b"q\nr")))
    assert list(reader) == ["q\n", "r"]


NOT_CONSTRUCTED = {
    "new": lambda cls: cls.__new__(cls),
    "derived": lambda cls: cls.__new__(type("Derived", (cls,), {})),
    "restored without state": lambda cls: getattr(progress, "_unpickle_" + cls.__name__)(cls, READER_CHECKSUM, None),
}


@pytest.mark.parametrize("make", NOT_CONSTRUCTED.values(), ids=NOT_CONSTRUCTED)
def test_reader_never_constructed_is_closed(make):
    reader = make(FileReader)
    assert [reader.read(3), reader.readline(), reader.read_byte_line()] == [None, None, None]
    assert list(reader) == list(reader.read_byte_lines()) == list(reader.read_byte_chunks()) == []
    assert reader.close() is None
    with reader:
        pass
    assert pair_state(reader) == (None, None)
    with pytest.raises(AssertionError):
        reader.tell()


@pytest.mark.parametrize("make", NOT_CONSTRUCTED.values(), ids=NOT_CONSTRUCTED)
def test_iterator_never_constructed_is_closed(make):
    wrapper = make(Iterator)
    assert list(wrapper) == []
    with wrapper:
        pass
    assert pair_state(wrapper) == (None, None)
    with pytest.raises(TypeError, match="NoneType"):
        len(wrapper)


@pytest.mark.parametrize("make", [lambda: Iterator([1]), lambda: FileReader(io.BytesIO(b"x\n"))],
                         ids=["iterator", "reader"])
def test_generator_never_constructed_is_exhausted(make):
    generator = iter(make())
    kind = type(generator)
    assert list(kind.__new__(kind)) == []
    assert len(list(generator)) == 1


# --- view, open and Iterator --------------------------------------------------


def test_view_of_a_list(monkeypatch):
    terminal = streams(monkeypatch)
    wrapper = progress.view(["a", "b", "c"])
    assert type(wrapper) is Iterator
    counter = pair_state(wrapper)[0]
    assert (counter.header, counter.max_count) == ("iterating", 3)
    shown = []
    for item in Iterator(["a", "b", "c"], header="iterating", refresh=0, max_count=3):
        shown.append(drawn(terminal.getvalue())[-1].split(" ")[2])
    assert shown == ["(33.33%)", "(66.67%)", "(100.00%)"]
    assert list(wrapper) == ["a", "b", "c"] and pair_state(wrapper) == (None, None)


def test_view_maximum():
    class NoLength(list):
        def __len__(self):
            raise RuntimeError("no length asked for")

    assert pair_state(progress.view(x for x in "ab"))[0].max_count == -1
    assert pair_state(progress.view(NoLength("ab"), max_count=10))[0].max_count == 10
    with pytest.raises(RuntimeError):
        progress.view(NoLength("ab"))


def test_view_returns_counting_readers(text_file):
    reader, wrapper = FileReader(text_file), Iterator([1])
    assert progress.view(reader, header="x") is reader
    assert progress.view(wrapper, header="x") is wrapper


def test_view_of_paths_and_files(text_file):
    reader = progress.view(text_file, header="", max_count=3)
    counter = pair_state(reader)[0]
    assert (counter.header, counter.max_count) == (f"reading file '{text_file}'", 15)
    source = open(text_file, "rb")
    assert pair_state(progress.view(source))[0].header == f"reading file '{source}'"
    assert progress.view(text_file, "own").readline() == "one\n"
    with pytest.raises(TypeError, match="FileReader\\(\\) expected"):
        progress.view(text_file.encode())


def test_view_refuses_other_values():
    with pytest.raises(TypeError, match="view\\(\\) expected file or iterable type, but int found"):
        progress.view(42)


def test_quiet_mode(monkeypatch, text_file):
    terminal = streams(monkeypatch)
    monkeypatch.setenv("KORVO_QUIET", "1")
    assert progress.view(42) == 42
    items = [1, 2]
    assert progress.view(items) is items
    reader = progress.view(text_file)
    counter = pair_state(reader)[0]
    assert type(reader) is FileReader and reader.readline() == "one\n"
    counter.flush()
    assert list(reader) == ["two \\xff\n", "three"]
    assert terminal.getvalue() == ""
    assert type(progress.view(items, env=False)) is Iterator
    own = progress.open(text_file)
    counter = pair_state(own)[0]
    own.readline()
    counter.flush()
    own.close()
    assert drawn(terminal.getvalue())[-1].startswith(f"reading file '{text_file}': 1.000 ")


def test_open(text_file):
    assert pair_state(progress.open(text_file))[0].header == f"reading file '{text_file}'"
    assert pair_state(progress.open(text_file, None))[0].header == f"reading file '{text_file}'"
    with pytest.raises(TypeError, match=re.escape("Argument 'header' has incorrect type (expected str, got int)")):
        progress.open(text_file, 5)
    with pytest.raises(FileNotFoundError):
        progress.open(text_file + ".missing")


def test_iterator_errors():
    with pytest.raises(TypeError, match="Iterator\\(\\) expected iterable type, but int found"):
        Iterator(5)
    with pytest.raises(TypeError):
        len(Iterator(x for x in "ab"))
    assert len(Iterator("abc")) == 3


def test_iterator_runs(monkeypatch):
    terminal = streams(monkeypatch)
    wrapper = Iterator([1, 2, 3], refresh=0)
    first, second = iter(wrapper), iter(wrapper)
    assert [next(first), next(second), next(first)] == [1, 1, 2]
    assert drawn(terminal.getvalue())[-1].startswith("3.000 ")
    written = terminal.getvalue()
    assert list(Iterator([], force=True, refresh=0)) == []
    assert terminal.getvalue() == written


def test_iterator_errors_pass_and_keep_it_open(monkeypatch):
    terminal = streams(monkeypatch)
    def failing():
        yield 1
        raise ValueError("bad item")

    wrapper = Iterator(failing(), refresh=0)
    items = iter(wrapper)
    assert next(items) == 1
    with pytest.raises(ValueError):
        next(items)
    assert pair_state(wrapper)[0].count == 1
    with wrapper:
        pass
    assert pair_state(wrapper) == (None, None)
    with pytest.raises(TypeError):
        len(wrapper)


def test_iterator_closed_while_suspended_hands_out_the_rest():
    wrapper = Iterator([1, 2, 3])
    items = iter(wrapper)
    assert next(items) == 1
    wrapper.__exit__(None, None, None)
    assert list(items) == [2, 3]


def test_iterator_stepped_to_the_end_from_inside_its_source():
    # The source's own function runs the iteration to its end, which lets go
    # of the source while its next item is still being made.
    events = []

    class Filtered(filter):
        def __del__(self):
            events.append("source released")

    def keep(item):
        if item == 1:
            events.append(("inner", list(items)))
            events.append("inner done")
        return True

    items = iter(Iterator(Filtered(keep, [1, 2, 3])))
    assert next(items) == 1
    assert events == [("inner", [2, 3]), "inner done", "source released"]
    assert list(items) == []


def test_iterator_destruction_finishes_the_line(monkeypatch):
    terminal = streams(monkeypatch)
    wrapper = Iterator([1, 2], refresh=0)
    next(iter(wrapper))
    del wrapper
    assert terminal.getvalue().endswith("\n")


def test_iterator_pickles():
    wrapper = Iterator([1, 2], header="h")
    copy = pickle.loads(pickle.dumps(wrapper))
    assert list(copy) == [1, 2] and pair_state(copy) == (None, None)
    restored_wrapper = progress._unpickle_Iterator(Iterator, READER_CHECKSUM, (None, [4, 5]))
    assert list(restored_wrapper) == [4, 5]


def test_iterator_with_derived_counter(monkeypatch):
    terminal = streams(monkeypatch)
    counter = Recording(refresh=0, color=None)
    wrapper = progress._unpickle_Iterator(Iterator, READER_CHECKSUM, (counter, "ab"))
    assert list(wrapper) == ["a", "b"]
    assert counter.calls.count(("view", False)) == 2 and counter.calls[-1] == ("view", True)


# --- cycles --------------------------------------------------------------------


class Box(list):
    """A list that can be referred to weakly."""


def iterator_cycle():
    box = Box()
    box.append(Iterator(box))
    return box


def iteration_cycle():
    box = Box()
    box.append(iter(Iterator(box)))
    return box


def counter_cycle():
    box = Box()
    box.append(SpeedCounter(header=box))
    return box


def reading_cycle():
    box = Box()
    box.append(iter(FileReader(io.BytesIO(b"x\n"), header=box)))
    return box


def source_cycle():
    source = gzip.GzipFile(fileobj=io.BytesIO(gzip.compress(b"x\n")))
    source.reader = FileReader(source)
    return source


@pytest.mark.parametrize("make", [iterator_cycle, iteration_cycle, counter_cycle, reading_cycle, source_cycle])
def test_cycles_through_native_fields_are_collected(make):
    ref = weakref.ref(make())
    gc.collect()
    assert ref() is None


def test_collected_reader_closes_its_file(monkeypatch, text_file):
    terminal = streams(monkeypatch)

    class Header(str):
        pass

    header = Header("cycle")
    reader = FileReader(text_file, header=header, refresh=0)
    header.reader = reader
    source = pair_state(reader)[1]
    assert reader.readline() == "one\n"
    ref = weakref.ref(header)
    del header, reader
    gc.collect()
    assert ref() is None and source.closed
    assert terminal.getvalue().endswith("\n")


def test_cycles_leave_no_instance_behind_at_exit(run_python, text_file):
    done = run_python(
        f"""
        import io
        from korvo.common.progress import FileReader, Iterator, SpeedCounter
        box = []
        box += [Iterator(box), iter(Iterator(box)), SpeedCounter(header=box)]
        box.append(iter(FileReader({text_file!r}, header=box)))
        """
    )
    assert done.stderr == ""


# --- pipe_view ----------------------------------------------------------------


@pytest.fixture
def stdout_bytes(monkeypatch):
    out = io.BytesIO()
    monkeypatch.setattr(files, "bin_stdout", out)
    return out


def test_pipe_view_copies_in_order(monkeypatch, tmp_path, stdout_bytes):
    terminal = streams(monkeypatch)
    plain, packed = tmp_path / "a.txt", tmp_path / "b.gz"
    plain.write_bytes(b"first\nsecond\n")
    packed.write_bytes(gzip.compress(b"third\n"))
    assert progress.pipe_view([str(plain), str(packed)], header="copy", refresh=0) is None
    assert stdout_bytes.getvalue() == b"first\nsecond\nthird\n"
    assert drawn(terminal.getvalue())[-1].startswith("copy: 19.000 (100.00%) ")


def test_pipe_view_single_path_text(tmp_path, stdout_bytes):
    path = tmp_path / "one"
    path.write_bytes(b"data")
    progress.pipe_view(str(path))
    assert stdout_bytes.getvalue() == b"data"


@pytest.mark.parametrize("mode, shown", [("bytes", "10.000KiB"), ("lines", "2.000"), ("blocks", "1.000")])
def test_pipe_view_modes(monkeypatch, tmp_path, stdout_bytes, mode, shown):
    terminal = streams(monkeypatch)
    path = tmp_path / "m"
    path.write_bytes(b"a" * 10234 + b"\n\n" + b"tail")
    progress.pipe_view([str(path)], mode, refresh=0)
    assert drawn(terminal.getvalue())[-1].startswith(shown + " ")


def test_pipe_view_standard_input(monkeypatch, stdout_bytes):
    terminal = streams(monkeypatch)
    monkeypatch.setattr(files, "bin_stdin", io.BytesIO(b"from stdin\n"))
    progress.pipe_view([], refresh=-1)
    assert stdout_bytes.getvalue() == b"from stdin\n"
    assert "%" not in terminal.getvalue()


def test_pipe_view_outfunc(tmp_path, stdout_bytes):
    path = tmp_path / "o"
    path.write_bytes(b"blocks")
    received = []
    progress.pipe_view([str(path)], outfunc=received.append)
    assert received == [b"blocks"] and stdout_bytes.getvalue() == b""
    with pytest.raises(TypeError):
        progress.pipe_view([str(path)], outfunc="yes")
    progress.pipe_view([str(path)], outfunc=0)
    assert stdout_bytes.getvalue() == b"blocks"


def test_pipe_view_refuses_before_reading(tmp_path, stdout_bytes):
    path = tmp_path / "p"
    path.write_bytes(b"x")
    with pytest.raises(TypeError, match=re.escape("Argument 'header' has incorrect type (expected str, got int)")):
        progress.pipe_view([str(tmp_path / "missing")], header=3)
    with pytest.raises(FileNotFoundError):
        progress.pipe_view([str(path), str(tmp_path / "missing")])
    assert stdout_bytes.getvalue() == b""
    with pytest.raises(TypeError):
        progress.pipe_view()
    with pytest.raises(TypeError):
        progress.pipe_view([], "bytes", None, 0.5, None, 1)
