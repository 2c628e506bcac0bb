"""The train and score commands of emalign: parsers, front ends, engines,
the reader of saved tables and the console scripts."""
import argparse
import gzip
import json
import logging
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from helpers import Records, call_error, host_function
from korvo.common.config import Config
from korvo.smt.align import emalign

ROOT = pathlib.Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def script(name):
    """The installed console script `name`, beside the running interpreter."""
    path = pathlib.Path(sys.executable).parent / name
    if not path.exists():
        found = shutil.which(name)
        if not found:
            pytest.skip(f"{name} is not installed")
        path = pathlib.Path(found)
    return str(path)


def run(name, *args, cwd, env=None):
    full_env = dict(os.environ)
    full_env.pop("KORVO_DEBUG", None)
    full_env.update(env or {})
    return subprocess.run([script(name), *map(str, args)], capture_output=True, text=True, cwd=cwd, env=full_env)


@pytest.fixture
def records():
    """The records of the module loggers of the aligner, whatever their level."""
    handler = Records()
    names = ["korvo.smt.align.emalign", "korvo.smt.align.emalign1", "korvo.smt.align.emalign2"]
    loggers = [logging.getLogger(name) for name in names]
    levels = [logger.level for logger in loggers]
    for logger in loggers:
        logger.addHandler(handler)
    yield handler
    for logger, level in zip(loggers, levels):
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture
def restore_levels():
    """Puts back the levels that the commands' logging layers re-apply."""
    names = ["korvo", "korvo.smt.align.emalign", "__main__"]
    levels = {name: logging.getLogger(name).level for name in names}
    yield
    for name, level in levels.items():
        logging.getLogger(name).setLevel(level)


def write_corpus(directory, pairs, name="c"):
    src = pathlib.Path(directory) / f"{name}.src"
    trg = pathlib.Path(directory) / f"{name}.trg"
    src.write_text("".join(s + "\n" for s, _ in pairs), encoding="utf-8")
    trg.write_text("".join(t + "\n" for _, t in pairs), encoding="utf-8")
    return src, trg


def noisy_corpus(seed, n, character, src_words=12, trg_words=10):
    """Pairs whose target words mostly translate their source words, with
    noise, reordering and a few empty lines, so the model stays uncertain.
    Of many words (a table larger than the pairs' links), Model 2's last
    entropy pass keeps the scores and links of the train command."""
    rng = random.Random(seed)
    pairs = []
    for k in range(n):
        if k % 17 == 5:
            pairs.append(("", ""))
            continue
        source = [rng.randrange(src_words) for _ in range(rng.randint(1, 6))]
        target = [w % trg_words if rng.random() < 0.7 else rng.randrange(trg_words) for w in source]
        if rng.random() < 0.3:
            target.append(rng.randrange(trg_words))
        if rng.random() < 0.3:
            rng.shuffle(target)
        if character:
            pairs.append(("".join(chr(0x61 + w) for w in source), "".join(chr(0x3b1 + w) for w in target)))
        else:
            pairs.append((" ".join(f"s{w}" for w in source), " ".join(f"t{w}é" for w in target)))
    return pairs


def scores_of(path):
    return np.array([float(line) for line in pathlib.Path(path).read_text().splitlines()])


# ---------------------------------------------------------------- parsers

def option_table(parser):
    """The options of `parser`; the iteration limit's own reader of integers
    shows as its name."""
    return [
        (tuple(a.option_strings), a.dest, a.nargs, "int" if a.dest == "iteration_limit" else a.type, a.default,
         a.help, a.metavar, type(a).__name__)
        for a in parser._actions if a.dest != "help"
    ]


CORPUS_OPTIONS = [
    ((), "src_path", None, None, None, "file containing source-side lines of parallel text", "src_path (in)",
     "_StoreAction"),
    ((), "trg_path", None, None, None, "file containing target-side lines of parallel text", None, "_StoreAction"),
]
OUTPUT_OPTIONS = [
    (("--save-scores", "--scores", "-s"), "save_scores", None, None, None,
     "output file to save entropy of each alignment", None, "_StoreAction"),
    (("--decode-align", "--decode", "-d"), "decode_align", None, None, None,
     "output file to save decoded alignment each alignment", None, "_StoreAction"),
]
MODE_OPTIONS = [
    (("--character", "-c"), "character", 0, None, False, "chacacter based alignment mode", None, "_StoreTrueAction"),
    (("--debug", "-D"), "debug", 0, None, False, "debug mode", None, "_StoreTrueAction"),
    (("--quiet", "-q"), "quiet", 0, None, False, "not showing staging log", None, "_StoreTrueAction"),
]


def test_train_parser_options():
    parser = emalign.create_train_parser()
    assert isinstance(parser, argparse.ArgumentParser)
    assert parser.description is None and parser.epilog is None
    assert option_table(parser) == CORPUS_OPTIONS + [
        ((), "save_trans_path", None, None, None, "output file to save translation probabilities", None,
         "_StoreAction"),
        ((), "save_align_path", "?", None, None, "output file to save alignment probabilities", None,
         "_StoreAction"),
    ] + OUTPUT_OPTIONS + [
        (("--iteration-limit", "-I"), "iteration_limit", None, "int", 5,
         "maximum iteration number of EM algorithm (default: %(default)s)", None, "_StoreAction"),
        (("--threshold", "-t"), "threshold", None, float, 0.001, "threshold of translation distribution to save",
         None, "_StoreAction"),
        (("--nbest", "-n"), "nbest", None, int, 100, 'limit number of records to save, taking top-n of "p(trg|src)"',
         None, "_StoreAction"),
    ] + MODE_OPTIONS
    assert "(default: 5)" in parser.format_help()


def test_score_parser_options():
    parser = emalign.create_score_parser()
    assert parser.description is None and parser.epilog is None
    assert option_table(parser) == CORPUS_OPTIONS + [
        ((), "trans_path", None, None, None, "path to load trained translation probabilities", None, "_StoreAction"),
        ((), "align_path", "?", None, None, "path to load trained alignment probabilities", None, "_StoreAction"),
    ] + OUTPUT_OPTIONS + MODE_OPTIONS


def test_train_parser_reads_the_constants_when_built(monkeypatch):
    monkeypatch.setattr(emalign, "ITERATION_LIMIT", 7)
    monkeypatch.setattr(emalign, "NBEST", 3)
    parser = emalign.create_train_parser()
    args = parser.parse_args(["a", "b", "t"])
    assert (args.iteration_limit, args.nbest, args.threshold) == (7, 3, 0.001)
    assert "(default: 7)" in parser.format_help()


def test_train_parser_positional_alignment_table():
    args = emalign.create_train_parser().parse_args(["a", "b", "t", "al", "-s", "sc", "-I", "2", "-c"])
    assert vars(args) == dict(src_path="a", trg_path="b", save_trans_path="t", save_align_path="al",
                              save_scores="sc", decode_align=None, iteration_limit=2, threshold=0.001, nbest=100,
                              character=True, debug=False, quiet=False)


@pytest.mark.parametrize("function, parameters", [
    ("train_emalign", "conf, **others"),
    ("score_emalign", "conf, **others"),
    ("check_train_config", "conf"),
    ("check_test_config", "conf"),
    ("train_model", "parser, train_func"),
    ("score_model", "parser, score_func"),
    ("create_train_parser", ""),
    ("create_score_parser", ""),
    ("main_train", ""),
    ("main_score", ""),
])
@pytest.mark.parametrize("args", [(), (1,), (1, 2), (1, 2, 3)])
def test_functions_refuse_calls_as_host_functions_do(function, parameters, args):
    reference = host_function(function, parameters)
    try:
        reference(*args)
    except TypeError as error:
        assert call_error(getattr(emalign, function), *args) == str(error)


# ---------------------------------------------------------------- front ends

class Engine:
    """An engine that keeps what it saw and does what it is told."""

    def __init__(self, result=True, error=None):
        self.result, self.error = result, error
        self.seen = None

    def __call__(self, conf):
        self.seen = (conf, os.environ.get("KORVO_DEBUG"), os.environ.get("KORVO_QUIET"))
        if self.error:
            kind, *arguments = self.error
            raise kind(*arguments)
        return self.result


@pytest.fixture
def command_line(monkeypatch, restore_levels):
    def set_args(*args):
        monkeypatch.setattr(sys, "argv", ["korvo-emalign", *map(str, args)])
    monkeypatch.setenv("KORVO_DEBUG", "1")
    monkeypatch.delenv("KORVO_QUIET", raising=False)
    return set_args


@pytest.mark.parametrize("options, switches", [
    ([], ("0", "0")),
    (["-D"], ("1", "0")),
    (["-q"], ("0", "1")),
    (["-D", "-q"], ("1", "1")),
])
def test_train_front_end_writes_both_switches_and_puts_them_back(command_line, options, switches):
    command_line("a", "b", "t", *options)
    engine = Engine()
    assert emalign.train_model(emalign.create_train_parser(), engine) is None
    conf, *seen = engine.seen
    assert tuple(seen) == switches
    assert isinstance(conf, Config) and conf.data.src_path == "a" and conf.data.save_align_path is None
    assert os.environ["KORVO_DEBUG"] == "1" and "KORVO_QUIET" not in os.environ


@pytest.mark.parametrize("options, switches", [
    ([], ("1", None)),
    (["-D"], ("1", "0")),
    (["-q"], ("0", "1")),
    (["-D", "-q"], ("0", "1")),
])
def test_score_front_end_writes_switches_only_for_its_options(command_line, options, switches):
    command_line("a", "b", "t", "-s", "out", *options)
    engine = Engine()
    assert emalign.score_model(emalign.create_score_parser(), engine) is None
    assert tuple(engine.seen[1:]) == switches
    assert os.environ["KORVO_DEBUG"] == "1" and "KORVO_QUIET" not in os.environ


def test_train_front_end_quiet_silences_the_model_modules_too(command_line):
    command_line("a", "b", "t", "-q")
    levels = {}

    def engine(conf):
        for name in ["korvo.smt.align.emalign", "korvo.smt.align.emalign1", "korvo.smt.align.emalign2"]:
            levels[name] = logging.getLogger(name).getEffectiveLevel()
        return True

    emalign.train_model(emalign.create_train_parser(), engine)
    assert set(levels.values()) == {logging.ERROR}


@pytest.mark.parametrize("front, parser", [
    (emalign.train_model, emalign.create_train_parser),
    (emalign.score_model, emalign.create_score_parser),
])
@pytest.mark.parametrize("outcome, status, message", [
    (dict(result=False), 1, None),
    (dict(error=(ValueError, "bad value")), 1, "ValueError: bad value"),
    (dict(error=(KeyboardInterrupt,)), 130, "interrupted"),
    (dict(result=None), None, None),
])
def test_front_ends_tell_the_engines_outcome_by_exit_status(command_line, records, front, parser, outcome, status,
                                                           message):
    command_line("a", "b", "t", "-s", "out")
    engine = Engine(**outcome)
    if status is None:
        assert front(parser(), engine) is None
    else:
        with pytest.raises(SystemExit) as exit_info:
            front(parser(), engine)
        assert exit_info.value.code == status
    assert os.environ["KORVO_DEBUG"] == "1" and "KORVO_QUIET" not in os.environ
    errors = [r.getMessage() for r in records.records if r.levelno == logging.ERROR]
    assert errors == ([message] if message else [])


def test_front_end_lets_a_request_to_exit_pass(command_line):
    command_line("a", "b", "t")
    with pytest.raises(SystemExit) as exit_info:
        emalign.train_model(emalign.create_train_parser(), Engine(error=(SystemExit, 3)))
    assert exit_info.value.code == 3
    assert os.environ["KORVO_DEBUG"] == "1"


def test_usage_errors_exit_2(tmp_path):
    for name in ["korvo-emalign-train", "korvo-emalign-score"]:
        proc = run(name, "only-one", cwd=tmp_path)
        assert proc.returncode == 2
        assert "usage:" in proc.stderr and "the following arguments are required" in proc.stderr
    proc = run("korvo-emalign-train", "a", "b", "t", "-I", "x", cwd=tmp_path)
    assert proc.returncode == 2 and "invalid int value: 'x'" in proc.stderr


@pytest.mark.parametrize("limit, fits", [("2147483647", True), ("-2147483648", True), (" 7 ", True),
                                         ("2147483648", False), ("-2147483649", False), ("99999999999", False)])
def test_iteration_limit_past_32_bits_is_a_usage_error(limit, fits):
    parser = emalign.create_train_parser()
    action = next(a for a in parser._actions if a.dest == "iteration_limit")
    assert action.type.__name__ == "int"
    if fits:
        assert parser.parse_args(["a", "b", "t", "-I", limit]).iteration_limit == int(limit)
    else:
        with pytest.raises(argparse.ArgumentTypeError, match=f"'{limit}' does not fit a 32-bit integer"):
            action.type(limit)


def test_iteration_limit_past_32_bits_exits_2_before_anything_is_read(tmp_path):
    (tmp_path / "trans").write_text("old\n")
    proc = run("korvo-emalign-train", "missing.src", "missing.trg", "trans", "-I", "99999999999", cwd=tmp_path)
    assert proc.returncode == 2
    assert proc.stderr.splitlines()[-1].endswith(
        "error: argument --iteration-limit/-I: '99999999999' does not fit a 32-bit integer "
        "(-2147483648 to 2147483647)")
    assert "loading files" not in proc.stderr and (tmp_path / "trans").read_text() == "old\n"


# ---------------------------------------------------------------- train engine

def train_conf(src, trg, directory, **entries):
    conf = dict(src_path=str(src), trg_path=str(trg), save_trans_path=str(directory / "trans"),
                save_align_path=None, save_scores=None, decode_align=None, iteration_limit=2, threshold=0.001,
                nbest=100, character=False)
    conf.update(entries)
    return conf


def test_train_writes_only_the_translation_table_between_two_lines(tmp_path, records):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    assert emalign.train_emalign(train_conf(src, trg, tmp_path), save_align_path="") is True
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.src", "c.trg", "trans"]
    lines = (tmp_path / "trans").read_text().splitlines()
    assert all(len(line.split("\t")) == 4 for line in lines) and "a\tx\t" in "\n".join(lines)
    emalign_lines = [r.getMessage() for r in records.records if r.name == "korvo.smt.align.emalign"]
    assert emalign_lines[-3:] == ["----", "storing translation probabilities into file (threshold=0.001): "
                                  + str(tmp_path / "trans"), "----"]


@pytest.mark.parametrize("nbest, warned", [(0, True), (1, False), (None, False), (-1, False)])
def test_train_with_nbest_0_warns_and_writes_an_empty_table(tmp_path, records, nbest, warned):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    assert emalign.train_emalign(train_conf(src, trg, tmp_path, nbest=nbest)) is True
    warnings = [r.getMessage() for r in records.records if r.levelno == logging.WARNING]
    message = "nbest 0 keeps no target word of any source word: the translation table will be empty"
    assert warnings == ([message] if warned else [])
    assert ((tmp_path / "trans").read_text() == "") == warned
    if warned:
        assert records.messages.index(message) < records.messages.index("setting up to train/score IBM Models")


NO_THRESHOLD = "the configuration has no threshold: the tables need one, a real number (the train command's " \
               "default is 0.001)"
ABSENT = object()


@pytest.mark.parametrize("entries, message", [
    ({"threshold": ABSENT}, NO_THRESHOLD),
    ({"threshold": None}, NO_THRESHOLD),
    ({"threshold": "0.1"}, "the threshold should be a real number, not str"),
    ({"nbest": "3"}, "nbest should be an integer or None, not str"),
    ({"nbest": 2.0}, "nbest should be an integer or None, not float"),
])
def test_train_without_a_usable_threshold_or_nbest_names_it_before_reading(tmp_path, records, entries, message):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    (tmp_path / "trans").write_text("old\n")
    conf = {key: value for key, value in train_conf(src, trg, tmp_path, **entries).items() if value is not ABSENT}
    with pytest.raises(TypeError) as info:
        emalign.train_emalign(conf)
    assert str(info.value) == message
    assert "setting up to train/score IBM Models" not in records.messages
    assert (tmp_path / "trans").read_text() == "old\n"


def test_train_logs_what_the_sparse_translation_table_holds(tmp_path, records):
    # NULL, a and b each co-occur with x and y: 6 pairs. Per pair an 8-byte
    # value and a 4-byte target id; per source word an 8-byte row start and an
    # 8-byte rest value, and one more row start: 6 * 12 + 3 * 16 + 8 bytes.
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    assert emalign.train_emalign(train_conf(src, trg, tmp_path)) is True
    messages = records.messages
    size = messages.index("word translation distribution matrix size: 3 [src words] x 2 [trg words] x 8 [bytes] "
                          "= 48 [bytes]")
    assert messages[size + 1] == "word translation distribution held: 6 [co-occurring pairs] in 128 [bytes]"



def test_train_logs_the_exact_size_of_a_dense_alignment_table_past_64_bits(tmp_path, records):
    # One pair of 200,000 words: the dense table would take 200,000 x 200,000
    # x 200,000 x 200,001 x 8 bytes, past 2**64; the run then fails for memory.
    words = " ".join(["a"] * 200000)
    src, trg = write_corpus(tmp_path, [(words, words)])
    (tmp_path / "trans").write_text("old\n")
    assert emalign.train_emalign(train_conf(src, trg, tmp_path)) is False
    assert ("word alignment distribution matrix size: 200000 [src len] x 200000 [trg len] x 200000 [trg index] x "
            "200001 [src index] x 8 [bytes] = 12,800,064,000,000,000,000,000 [bytes]") in records.messages
    assert "cannot allocate memory for training: 320001600000 bytes" in records.messages
    assert (tmp_path / "trans").read_text() == "old\n"

def test_train_keyword_overrides_reach_the_trainer(tmp_path):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    conf = Config(src_path="missing", trg_path="missing", save_trans_path="never")
    assert emalign.train_emalign(conf, src_path=str(src), trg_path=str(trg), save_trans_path=str(tmp_path / "t"),
                                 iteration_limit=1, threshold=0.001, nbest=None) is True
    assert (tmp_path / "t").read_text()
    assert not pathlib.Path("never").exists()


class InterruptAt(logging.Handler):
    """Raises KeyboardInterrupt (or `error`) from inside the logging call of
    one line, as Ctrl-C arriving at that moment would."""

    def __init__(self, message, error=KeyboardInterrupt):
        super().__init__(logging.DEBUG)
        self.message = message
        self.error = error

    def emit(self, record):
        if record.getMessage() == self.message:
            raise self.error


@pytest.fixture
def interrupt_at():
    installed = []

    def install(logger_name, message, error=KeyboardInterrupt):
        logger = logging.getLogger(logger_name)
        handler = InterruptAt(message, error)
        logger.addHandler(handler)
        installed.append((logger, handler, logger.level))
        logger.setLevel(logging.DEBUG)

    yield install
    for logger, handler, level in installed:
        logger.removeHandler(handler)
        logger.setLevel(level)


def test_train_interrupted_during_model_2_writes_the_tables_as_they_stand(tmp_path, records, interrupt_at):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    interrupt_at("korvo.smt.align.emalign2", "step: 2 / 2")
    conf = train_conf(src, trg, tmp_path, save_align_path=str(tmp_path / "align"), decode_align=str(tmp_path / "d"))
    assert emalign.train_emalign(conf) is True
    messages = records.messages
    assert messages.index("interuppted by keyboard") + 1 == messages.index("forcing to dump alignments and scores")
    assert [r.levelname for r in records.records if r.getMessage() == "interuppted by keyboard"] == ["WARNING"]
    assert (tmp_path / "trans").read_text() and (tmp_path / "align").read_text()
    assert len((tmp_path / "d").read_text().splitlines()) == 3


class InterruptAtLastEntropy(logging.Handler):
    """Raises KeyboardInterrupt from the logging call of Model 2's entropy
    line of its last step, once that step's pass is over."""

    def __init__(self, steps):
        super().__init__(logging.DEBUG)
        self.left = steps

    def emit(self, record):
        if record.getMessage().startswith("entropy: "):
            self.left -= 1
            if self.left == 0:
                raise KeyboardInterrupt


def test_train_interrupted_after_the_last_pass_writes_what_a_whole_run_writes(tmp_path, records):
    src, trg = write_corpus(tmp_path, noisy_corpus(7, 300, False, 600, 500))
    written = {}
    for run in ("whole", "interrupted"):
        out = tmp_path / run
        out.mkdir()
        conf = train_conf(src, trg, out, save_align_path=str(out / "align"), save_scores=str(out / "scores"),
                          decode_align=str(out / "decoded"))
        handler = InterruptAtLastEntropy(2)
        logger = logging.getLogger("korvo.smt.align.emalign2")
        if run == "interrupted":
            logger.addHandler(handler)
        try:
            assert emalign.train_emalign(conf) is True
        finally:
            logger.removeHandler(handler)
        written[run] = {path.name: path.read_bytes() for path in out.iterdir()}
    assert records.messages.count("forcing to dump alignments and scores") == 1
    assert sorted(written["whole"]) == ["align", "decoded", "scores", "trans"]
    assert written["interrupted"] == written["whole"]


@pytest.mark.parametrize("logger, message, error, iteration_limit, result, written", [
    # Stopped before Model 1's first iteration finished: nothing learned.
    ("korvo.smt.align.emalign1", "estimating word translation distribution", KeyboardInterrupt, 2, False, False),
    # Stopped once it finished: the tables as they stand are the result.
    # Model 2 begins in the pass that finds Model 1's last entropy.
    ("korvo.smt.align.emalign2", "start training IBM Model 2", KeyboardInterrupt, 2, True, True),
    # Failed once it finished: what it learned is written, but the run failed.
    ("korvo.smt.align.emalign2", "start training IBM Model 2", RuntimeError, 2, False, True),
    # Model 1 without a step hands nothing on: Model 2 begins a loop of its
    # own once Model 1's is over.
    ("korvo.smt.align.emalign2", "start training IBM Model 2", KeyboardInterrupt, 0, True, True),
])
def test_train_returns_true_only_after_a_good_run(tmp_path, records, interrupt_at, logger, message, error,
                                                  iteration_limit, result, written):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    (tmp_path / "trans").write_text("old\n")
    interrupt_at(logger, message, error)
    assert emalign.train_emalign(train_conf(src, trg, tmp_path, iteration_limit=iteration_limit)) is result
    assert ((tmp_path / "trans").read_text() != "old\n") == written
    assert ("no iteration of the training finished, so nothing was written" in records.messages) == (not written)


def test_train_command_exits_130_after_an_interrupt_with_the_tables_written(tmp_path, command_line, interrupt_at):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    interrupt_at("korvo.smt.align.emalign2", "step: 2 / 5")
    command_line(src, trg, tmp_path / "trans", tmp_path / "align")
    with pytest.raises(SystemExit) as exit_info:
        emalign.main_train()
    assert exit_info.value.code == 130
    assert (tmp_path / "trans").read_text() and (tmp_path / "align").read_text()


@pytest.mark.parametrize(
    "signum, status, warning",
    [
        ("SIGINT", 130, "interuppted by keyboard"),
        ("SIGTERM", 143, "interrupted by SIGTERM"),
        ("SIGHUP", 129, "interrupted by SIGHUP"),
    ],
)
def test_train_command_stopped_by_a_signal_during_training_writes_the_tables(run_python, tmp_path, signum, status,
                                                                             warning):
    write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    proc = run_python(f"""
        import logging, signal, sys
        from korvo.smt.align import emalign

        class SignalAt(logging.Handler):
            def emit(self, record):
                if record.getMessage() == "step: 2 / 5":
                    signal.raise_signal(signal.{signum})

        logging.getLogger("korvo.smt.align.emalign2").addHandler(SignalAt())
        sys.argv = ["korvo-emalign-train", "c.src", "c.trg", "trans", "align", "-I", "5"]
        try:
            emalign.main_train()
        except SystemExit as stop:
            print(stop.code)
    """, check=False)
    assert proc.stdout == f"{status}\n", proc.stderr
    # The warning is the run's one line about its interrupt.
    lines = proc.stderr.splitlines()
    stops = [line.partition("] ")[2] for line in lines if "interuppted" in line or "interrupted" in line]
    assert stops == [warning], proc.stderr
    assert (tmp_path / "trans").read_text() and (tmp_path / "align").read_text()


# The step of a run at whose log line the process's address space is capped
# a little above what it holds, what the run then cannot allocate, and the
# outputs it must leave as they were. The runs keep one malloc arena: another
# thread's arena reserves 64 MB it may not use yet, room the cap would leave.
MEMORY_SHORTAGES = {
    "train, loading the corpus": (
        "korvo-emalign-train", "loading files: c.src c.trg",
        "(memory to read the corpus|the source corpus|the target corpus|a thread's stack)", ["trans.gz", "align"]),
    "train, the translation table": (
        "korvo-emalign-train", "initializing word translation probabilities as uniform distribution",
        "(the translation table|a thread's stack)", ["trans.gz", "align"]),
    "train, writing the translations": (
        "korvo-emalign-train", "storing translation probabilities into file (threshold=0.001): trans.gz",
        "(memory|a thread's stack) to write 'trans.gz'", ["trans.gz", "align"]),
    "score, loading the corpus and the table": (
        "korvo-emalign-score", "loading files: c.src c.trg",
        "(memory to read the corpus|the source corpus|the target corpus|a thread's stack|the translation table)",
        ["scores"]),
    "score, writing the scores": (
        "korvo-emalign-score", "calculating and storing alignment scores into file: scores",
        "(memory|a thread's stack) to write 'scores'", ["scores"]),
}


@pytest.mark.parametrize("case", MEMORY_SHORTAGES)
def test_memory_that_runs_out_is_named_with_its_bytes_and_the_outputs_stay(run_python, tmp_path, case):
    command, trigger, what, outputs = MEMORY_SHORTAGES[case]
    write_corpus(tmp_path, noisy_corpus(3, 40000, False, src_words=3000, trg_words=3000))
    if command == "korvo-emalign-score":
        assert run("korvo-emalign-train", "c.src", "c.trg", "trans.gz", "align", "-q", cwd=tmp_path).returncode == 0
        args = ["c.src", "c.trg", "trans.gz", "align", "-s", "scores"]
    else:
        args = ["c.src", "c.trg", "trans.gz", "align", "-I", "1"]
    for name in outputs:
        (tmp_path / name).write_bytes(b"old\n")
    proc = run_python(f"""
        import logging, resource, sys
        from korvo.smt.align import emalign

        class Cap(logging.Handler):
            def emit(self, record):
                if record.getMessage() == {trigger!r}:
                    with open("/proc/self/status") as status:
                        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
                    room = (size << 10) + (2 << 20)
                    resource.setrlimit(resource.RLIMIT_AS, (room, resource.RLIM_INFINITY))

        for name in ["emalign", "emalign1", "emalign2"]:
            logging.getLogger("korvo.smt.align." + name).addHandler(Cap())
        sys.argv = [{command!r}, *{args!r}]
        getattr(emalign, {"main_score" if command.endswith("score") else "main_train"!r})()
    """, env={"OPENBLAS_NUM_THREADS": "1", "MALLOC_ARENA_MAX": "1"}, check=False)
    assert proc.returncode == 1, proc.stderr
    assert re.search(rf"\] MemoryError: cannot allocate {what}: \d+ bytes$", proc.stderr.splitlines()[-1]), proc.stderr
    for name in outputs:
        assert (tmp_path / name).read_bytes() == b"old\n", name
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"c.src", "c.trg", "trans.gz", "align", *outputs})


@pytest.mark.parametrize("corpus, reason", [
    ("missing", "No such file or directory"),
    ("cut", "Compressed file ended before the end-of-stream marker was reached"),
])
def test_train_failure_to_load_is_logged_nothing_is_written_and_it_returns_false(tmp_path, records, corpus,
                                                                                 reason):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")] * 200)
    if corpus == "missing":
        src = tmp_path / "missing.src"
    else:
        packed = gzip.compress(src.read_bytes())
        src = tmp_path / "c.src.gz"
        src.write_bytes(packed[:len(packed) // 2])
    (tmp_path / "trans").write_text("old\n")
    assert emalign.train_emalign(train_conf(src, trg, tmp_path)) is False
    errors = [r for r in records.records if r.levelno == logging.ERROR]
    assert len(errors) == 1 and reason in errors[0].getMessage() and errors[0].exc_info
    assert (tmp_path / "trans").read_text() == "old\n"


@pytest.mark.parametrize("corpus, reason", [
    (None, "FileNotFoundError: [Errno 2] No such file or directory: 'missing.src'"),
    ("", "ValueError: the corpus is empty: no line pairs in c.src and c.trg"),
    ("dir", "IsADirectoryError: [Errno 21] Is a directory: 'c.src'"),
    ("a\tb\n", "ValueError: line 1 of the source file 'c.src' holds a tab character"),
])
def test_train_that_cannot_load_its_corpus_keeps_the_old_tables_and_exits_1(tmp_path, corpus, reason):
    src, trg = "missing.src", "c.trg"
    (tmp_path / "c.trg").write_text("x\n" if corpus else "")
    if corpus is not None:
        src = "c.src"
        if corpus == "dir":
            (tmp_path / src).mkdir()
        else:
            (tmp_path / src).write_text(corpus)
    for name in ["trans", "align", "scores", "decoded"]:
        (tmp_path / name).write_text(f"old {name}\n")
    proc = run("korvo-emalign-train", src, trg, "trans", "align", "-s", "scores", "-d", "decoded", cwd=tmp_path)
    assert proc.returncode == 1
    # One line: the reason, after the logger's prefix, and no repeat of it.
    assert [line for line in proc.stderr.splitlines() if "Error" in line] == [proc.stderr.splitlines()[-1]]
    assert ("] " + reason) in proc.stderr.splitlines()[-1]
    assert "NoneType" not in proc.stderr and "negative dimensions" not in proc.stderr
    for name in ["trans", "align", "scores", "decoded"]:
        assert (tmp_path / name).read_text() == f"old {name}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["align", "c.trg", "decoded", "scores", "trans"] + ([] if corpus is None else ["c.src"]))


def test_train_writer_failure_exits_1_with_its_reason(tmp_path):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    proc = run("korvo-emalign-train", src, trg, tmp_path / "no" / "trans", cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1].endswith("] FileNotFoundError: [Errno 2] No such file or directory: '"
                                                 + str(tmp_path / "no" / "trans") + "'")


@pytest.mark.parametrize("limit, error", [("2", TypeError), (2.0, TypeError), (2**31, OverflowError)])
def test_train_with_an_unusable_limit_logs_it_and_writes_nothing(tmp_path, records, limit, error):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    (tmp_path / "trans").write_text("old\n")
    assert emalign.train_emalign(train_conf(src, trg, tmp_path, iteration_limit=limit)) is False
    assert [r.exc_info[0] for r in records.records if r.levelno == logging.ERROR] == [error]
    assert records.messages[-1] == "no iteration of the training finished, so nothing was written"
    assert (tmp_path / "trans").read_text() == "old\n"


def test_train_scorer_failure_stops_the_run_and_replaces_nothing(tmp_path, command_line, records):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    for name in ["trans", "d"]:
        (tmp_path / name).write_text("old\n")
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        command_line(src, trg, tmp_path / "trans", "-s", "/dev/full", "-d", tmp_path / "d")
        with pytest.raises(SystemExit) as exit_info:
            emalign.main_train()
    finally:
        sys.unraisablehook = hook
    assert exit_info.value.code == 1
    assert reports == []
    errors = [r.getMessage() for r in records.records if r.levelno == logging.ERROR]
    assert errors == ["OSError: [Errno 28] No space left on device: '/dev/full'"]
    assert not any(m.startswith("decoding and storing alignment") for m in records.messages)
    assert (tmp_path / "trans").read_text() == (tmp_path / "d").read_text() == "old\n"


# ---------------------------------------------------------------- score engine

def test_check_test_config_wants_an_output(records):
    logging.getLogger("korvo.smt.align.emalign").setLevel(logging.DEBUG)
    assert emalign.check_test_config(Config(save_scores="", decode_align=None)) is False
    errors = [r.getMessage() for r in records.records if r.levelno == logging.ERROR]
    assert errors == ["At least one of following arguments is necessary:", "* --save-scores | --scores | -s",
                      "* --decode-align | --decode | -d"]
    assert emalign.check_test_config({"decode_align": "out"}) is True
    assert emalign.check_train_config(Config()) is True
    debug = [r.getMessage() for r in records.records if r.levelno == logging.DEBUG]
    assert debug and all(m.startswith("conf => ") for m in debug)


def test_score_refusing_its_configuration_reads_nothing_and_exits_1(tmp_path):
    proc = run("korvo-emalign-score", "no.src", "no.trg", "no.trans", cwd=tmp_path)
    assert proc.returncode == 1
    assert "At least one of following arguments is necessary:" in proc.stderr
    assert "loading files" not in proc.stderr
    assert emalign.score_emalign({"src_path": "no.src"}) is False


@pytest.fixture
def trained(tmp_path):
    """A corpus with its tables, trained with every entry written."""
    src, trg = write_corpus(tmp_path, noisy_corpus(1, 60, False))
    conf = train_conf(src, trg, tmp_path, save_align_path=str(tmp_path / "align"),
                      save_scores=str(tmp_path / "train.scores"), decode_align=str(tmp_path / "train.align"),
                      threshold=-1.0, nbest=None)
    assert emalign.train_emalign(conf) is True
    return tmp_path, src, trg


def score(directory, src, trg, trans, align=None, **entries):
    conf = dict(src_path=str(src), trg_path=str(trg), trans_path=str(trans),
                align_path=None if align is None else str(align),
                save_scores=str(directory / "scores"), decode_align=str(directory / "decoded"), character=False)
    conf.update(entries)
    return emalign.score_emalign(conf)


def test_score_reads_the_plain_forms_as_the_counted_ones(trained):
    directory, src, trg = trained
    assert score(directory, src, trg, directory / "trans", directory / "align") is True
    counted = (scores_of(directory / "scores"), (directory / "decoded").read_text())
    plain_trans = directory / "trans3"
    plain_trans.write_text("".join("\t".join(line.split("\t")[:3]) + "\n"
                                   for line in (directory / "trans").read_text().splitlines()))
    plain_align = directory / "align5"
    plain_align.write_text("".join("\t".join(line.split("\t")[:5]) + "\n"
                                   for line in (directory / "align").read_text().splitlines()))
    assert score(directory, src, trg, plain_trans, plain_align) is True
    assert np.array_equal(scores_of(directory / "scores"), counted[0])
    assert (directory / "decoded").read_text() == counted[1]


def test_scores_and_alignments_written_together_match_those_written_alone(trained):
    # Asked for together, both come from one pass over the pairs.
    directory, src, trg = trained
    assert score(directory, src, trg, directory / "trans", directory / "align") is True
    together = (directory / "scores").read_bytes(), (directory / "decoded").read_bytes()
    for name in ["scores", "decoded"]:
        (directory / name).unlink()
    assert score(directory, src, trg, directory / "trans", directory / "align", decode_align=None) is True
    assert not (directory / "decoded").exists()
    assert score(directory, src, trg, directory / "trans", directory / "align", save_scores=None) is True
    assert ((directory / "scores").read_bytes(), (directory / "decoded").read_bytes()) == together


def test_score_reads_gzip_tables_by_content(trained):
    directory, src, trg = trained
    score(directory, src, trg, directory / "trans", directory / "align")
    expected = (directory / "scores").read_text(), (directory / "decoded").read_text()
    for name in ["trans", "align"]:
        data = (directory / name).read_bytes()
        (directory / f"{name}.txt").write_bytes(gzip.compress(data))
    assert score(directory, src, trg, directory / "trans.txt", directory / "align.txt") is True
    assert ((directory / "scores").read_text(), (directory / "decoded").read_text()) == expected


def test_score_command_exits_130_after_an_interrupt_and_writes_nothing(trained, command_line, interrupt_at):
    directory, src, trg = trained
    interrupt_at("korvo.smt.align.emalign", "loading word translation distribution file: "
                 + str(directory / "trans"))
    command_line(src, trg, directory / "trans", directory / "align", "-s", directory / "scores")
    with pytest.raises(SystemExit) as exit_info:
        emalign.main_score()
    assert exit_info.value.code == 130
    assert not (directory / "scores").exists()


def test_score_skips_lines_of_other_lengths_with_a_warning(trained, records):
    directory, src, trg = trained
    score(directory, src, trg, directory / "trans", directory / "align")
    expected = (directory / "scores").read_text(), (directory / "decoded").read_text()
    trans_text, align_text = (directory / "trans").read_text(), (directory / "align").read_text()
    noisy = directory / "noisy"
    noisy.write_text("\nheader only\n1\t2\t3\t4\t5\n" + trans_text + "a\tb\n")
    noisy_align = directory / "noisy_align"
    noisy_align.write_text("# comment\n\n1\t1\t1\t0\n" + align_text + "1\t1\t1\t0\t1\t2\t3\n")
    records.records.clear()
    assert score(directory, src, trg, noisy, noisy_align) is True
    assert ((directory / "scores").read_text(), (directory / "decoded").read_text()) == expected
    last_trans = 4 + trans_text.count("\n")
    last_align = 4 + align_text.count("\n")
    warnings = [r.getMessage() for r in records.records if r.levelno == logging.WARNING]
    assert warnings == [
        f"{noisy}, line 1: skipped, a line of 1 fields where 3 or 4 are expected",
        f"{noisy}, line 2: skipped, a line of 1 fields where 3 or 4 are expected",
        f"{noisy}, line 3: skipped, a line of 5 fields where 3 or 4 are expected",
        f"{noisy}, line {last_trans}: skipped, a line of 2 fields where 3 or 4 are expected",
        f"{noisy_align}, line 1: skipped, a line of 1 fields where 5 or 6 are expected",
        f"{noisy_align}, line 2: skipped, a line of 1 fields where 5 or 6 are expected",
        f"{noisy_align}, line 3: skipped, a line of 4 fields where 5 or 6 are expected",
        f"{noisy_align}, line {last_align}: skipped, a line of 7 fields where 5 or 6 are expected",
    ]


@pytest.mark.parametrize("quiet", [[], ["-q"]], ids=["", "quiet"])
@pytest.mark.parametrize(
    "given, content, message",
    [
        ("trans", None, "'c.src' is no translation table: none of its 60 lines has 3 or 4 fields"),
        ("align", None, "'c.src' is no alignment table: none of its 60 lines has 5 or 6 fields"),
        ("trans", "a\tb\n", "'c.src' is no translation table: its one line does not have 3 or 4 fields"),
        ("align", "\n\n", "'c.src' is no alignment table: none of its 2 lines has 5 or 6 fields"),
    ],
    ids=["corpus as translations", "corpus as alignments", "one short line", "blank lines"],
)
def test_score_given_a_table_without_a_usable_line_fails_naming_it(trained, given, content, message, quiet):
    directory, src, trg = trained
    if content is not None:
        src = directory / "not a corpus"
        shutil.copy(directory / "c.src", src)
        (directory / "c.src").write_text(content)
    tables = {"trans": "trans", "align": "align", given: "c.src"}
    (directory / "scores").write_text("old\n")
    proc = run("korvo-emalign-score", src.name, "c.trg", tables["trans"], tables["align"], "-s", "scores", *quiet,
               cwd=directory)
    assert proc.returncode == 1, proc.stderr
    lines = proc.stderr.splitlines()
    assert lines[-1].endswith(f"] ValueError: {message}"), proc.stderr
    assert not any("skipped" in line for line in lines), proc.stderr
    assert (directory / "scores").read_text() == "old\n"


def test_score_with_an_empty_translation_table_scores_from_the_uniform_start(trained):
    directory, src, trg = trained
    (directory / "empty").write_text("")
    proc = run("korvo-emalign-score", src, trg, "empty", "-s", "scores", cwd=directory)
    assert proc.returncode == 0, proc.stderr
    scores = scores_of(directory / "scores")
    assert len(scores) == 60 and np.isfinite(scores).all()


def test_score_a_corpus_shorter_than_the_training_corpus(trained):
    directory, src, trg = trained
    assert score(directory, src, trg, directory / "trans", directory / "align") is True
    full = (directory / "scores").read_text().splitlines(), (directory / "decoded").read_text().splitlines()
    # The shortest pairs only: the table's lines of longer sentences are
    # past this corpus, and the vocabulary stays that of the full table.
    pairs = list(zip(src.read_text().splitlines(), trg.read_text().splitlines()))
    short = [k for k, (s, t) in enumerate(pairs) if len(s.split(" ")) <= 2 and len(t.split(" ")) <= 2]
    assert 0 < len(short) < len(pairs)
    test_src, test_trg = write_corpus(directory, [pairs[k] for k in short], "test")
    scores, decoded = directory / "test.scores", directory / "test.decoded"
    proc = run("korvo-emalign-score", test_src, test_trg, "trans", "align", "-s", scores, "-d", decoded,
               cwd=directory)
    assert proc.returncode == 0, proc.stderr
    assert scores.read_text().splitlines() == [full[0][k] for k in short]
    assert decoded.read_text().splitlines() == [full[1][k] for k in short]


def test_score_lengths_past_the_table_take_the_uniform_alignment(trained):
    directory, src, trg = trained
    longest = max(len(line.split(" ")) for line in src.read_text().splitlines())
    long_pair = (" ".join(["s1"] * (longest + 2)), "t1é t2é")
    test_src, test_trg = write_corpus(directory, [("s1 s2", "t1é t2é"), long_pair], "test")
    with_table = directory / "with"
    without = directory / "without"
    assert score(directory, test_src, test_trg, directory / "trans", directory / "align",
                 save_scores=str(with_table), decode_align=None) is True
    assert score(directory, test_src, test_trg, directory / "trans", None, save_scores=str(without),
                 decode_align=None) is True
    first, second = scores_of(with_table), scores_of(without)
    assert first[1] == second[1] and first[0] != second[0]


@pytest.mark.parametrize("trans, align, expected", [
    # Row "a" names x: y and z share the half it leaves; NULL names nothing
    # and stays uniform (1/3); the alignment is uniform (1/2).
    ("a\tx\t0.5\n", None, [0.5 / 3 + 0.5 * 0.5, 0.5 / 3 + 0.5 * 0.25, 0.5 / 3 + 0.5 * 0.25]),
    # Named cells holding more than 1 leave 0 to the rest, unscaled.
    ("a\tx\t0.7\na\ty\t0.6\n", None, [0.5 / 3 + 0.5 * 0.7, 0.5 / 3 + 0.5 * 0.6, 0.5 / 3]),
    # Position 0 named 0.8 for (1, 1, 1): position 1 gets the 0.2 it leaves.
    ("a\tx\t0.5\n", "1\t1\t1\t0\t0.8\n", [0.8 / 3 + 0.2 * 0.5, 0.8 / 3 + 0.2 * 0.25, 0.8 / 3 + 0.2 * 0.25]),
])
def test_score_reads_every_row_back_as_a_distribution(tmp_path, trans, align, expected):
    src, trg = write_corpus(tmp_path, [("a", "x"), ("a", "y"), ("a", "z")])
    (tmp_path / "trans").write_text(trans)
    if align:
        (tmp_path / "align").write_text(align)
    assert score(tmp_path, src, trg, tmp_path / "trans", tmp_path / "align" if align else None,
                 decode_align=None) is True
    np.testing.assert_allclose(scores_of(tmp_path / "scores"), -np.log(expected), rtol=1e-12)


@pytest.mark.parametrize("options, bound", [([], 1e-3), (["-t", "0", "-n", "1000000"], 1e-6)])
def test_bundled_corpus_scores_match_the_training_scores(tmp_path, options, bound):
    src, trg = EXAMPLES / "corpus.en", EXAMPLES / "corpus.kv"
    proc = run("korvo-emalign-train", src, trg, "trans.gz", "align.gz", "-s", "train.scores", "-q", *options,
               cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    proc = run("korvo-emalign-score", src, trg, "trans.gz", "align.gz", "-s", "scores", "-q", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trained_scores, scored = scores_of(tmp_path / "train.scores"), scores_of(tmp_path / "scores")
    assert scored.min() >= 0
    assert np.abs(scored - trained_scores).max() < bound


def test_score_with_a_word_only_in_the_table_lowers_the_uniform_start(tmp_path):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    trans = tmp_path / "trans"
    # Two target words in the table: every unlisted cell starts at 1/2.
    trans.write_text("a\ty\t0.25\n")
    score(tmp_path, src, trg, trans, save_scores=str(tmp_path / "scores"), decode_align=None)
    # Model 2 entropy of "x" under NULL (1/2, its row names nothing) and "a"
    # (the 3/4 that its row leaves), uniform alignment.
    assert scores_of(tmp_path / "scores") == pytest.approx([-np.log(0.5 * 0.5 + 0.5 * 0.75)])
    trans.write_text("a\tx\t0.25\n__NULL__\tx\t0.75\n")
    score(tmp_path, src, trg, trans, save_scores=str(tmp_path / "scores"), decode_align=None)
    assert scores_of(tmp_path / "scores") == pytest.approx([-np.log(0.5)])
    trans.write_text("a\tx\t0.25\n__NULL__\tx\t0.75\t1.00\n__NULL__\tx\t0.25\n")
    score(tmp_path, src, trg, trans, save_scores=str(tmp_path / "scores"), decode_align=None)
    assert scores_of(tmp_path / "scores") == pytest.approx([-np.log(0.25)])


@pytest.mark.parametrize("table, text, message", [
    ("trans", "a\tx\t0.5\nb\ty\tnot-a-number\n", "{path}, line 2: the probability 'not-a-number' is not a number"),
    ("trans", "a\tx\t0.5\nb\ty\t-0.5\n", "{path}, line 2: the probability '-0.5' is not from 0 to 1"),
    ("trans", "a\tx\tnan\n", "{path}, line 1: the probability 'nan' is not from 0 to 1"),
    ("trans", "a\tx\tinf\t1.00\n", "{path}, line 1: the probability 'inf' is not from 0 to 1"),
    ("trans", "a\tx\t1.5\n", "{path}, line 1: the probability '1.5' is not from 0 to 1"),
    ("align", "1\t1\t1\t0\t0.5\n1\t1\t1\t1\t-0.5\n", "{path}, line 2: the probability '-0.5' is not from 0 to 1"),
    ("align", "1\t1\t1\t0\tnan\t1.00\n", "{path}, line 1: the probability 'nan' is not from 0 to 1"),
    ("align", "1\t1\t1\t0\t0.5\n0\t1\t1\t0\t0.5\n", "{path}, line 2: the source length 0 is not positive"),
    ("align", "1\t1\t1\t-1\t0.5\n", "{path}, line 1: the source position -1 is negative"),
    ("align", "1\t1\t2\t0\t0.5\n", "{path}, line 1: the target position 2 is past the target length 1"),
    ("align", "1\t1\t1\t2\t0.5\n", "{path}, line 1: the source position 2 is past the source length 1"),
    ("align", "1\t1\t1\t0\t0.5\n1\t1\tone\t0\t0.5\n", "{path}, line 2: the target position 'one' is not an integer"),
])
def test_score_table_errors_name_the_file_and_line(tmp_path, table, text, message):
    src, trg = write_corpus(tmp_path, [("a", "x"), ("a", "y")])
    path = tmp_path / table
    path.write_text(text)
    trans = path if table == "trans" else tmp_path / "trans_ok"
    trans.write_text(text if table == "trans" else "a\tx\t0.5\n")
    align = path if table == "align" else None
    args = [src, trg, trans] + ([align] if align else []) + ["-s", tmp_path / "scores", "-d", tmp_path / "decoded"]
    proc = run("korvo-emalign-score", *args, cwd=tmp_path)
    assert proc.returncode == 1
    assert "ValueError: " + message.format(path=path) in proc.stderr
    assert not (tmp_path / "scores").exists() and not (tmp_path / "decoded").exists()


@pytest.mark.parametrize("align_path", ["", "missing-table"])
def test_score_with_an_unreadable_alignment_table_writes_nothing(tmp_path, records, align_path):
    src, trg = write_corpus(tmp_path, [("a", "x")])
    (tmp_path / "trans").write_text("a\tx\t0.5\n")
    assert score(tmp_path, src, trg, tmp_path / "trans", align_path) is False
    assert [r.exc_info[0] for r in records.records if r.levelno == logging.ERROR] == [FileNotFoundError]
    assert not (tmp_path / "scores").exists() and not (tmp_path / "decoded").exists()


@pytest.mark.parametrize("fault, error", [
    ("missing corpus", FileNotFoundError),
    ("cut gzip table", EOFError),
    ("bad table line", ValueError),
    ("interrupt", KeyboardInterrupt),
])
def test_score_that_writes_nothing_returns_false(trained, records, interrupt_at, fault, error):
    directory, src, trg = trained
    trans = directory / "trans"
    if fault == "missing corpus":
        src = directory / "missing.src"
    elif fault == "cut gzip table":
        packed = gzip.compress(trans.read_bytes())
        trans = directory / "cut.gz"
        trans.write_bytes(packed[:len(packed) // 2])
    elif fault == "bad table line":
        trans = directory / "bad"
        trans.write_text((directory / "trans").read_text() + "a\tx\tnot-a-number\n")
    else:
        interrupt_at("korvo.smt.align.emalign", f"loading word translation distribution file: {trans}")
    for name in ["scores", "decoded"]:
        (directory / name).write_text(f"old {name}\n")
    assert score(directory, src, trg, trans, directory / "align") is False
    assert [r.exc_info[0] for r in records.records if r.levelno == logging.ERROR] == [error]
    for name in ["scores", "decoded"]:
        assert (directory / name).read_text() == f"old {name}\n"


def test_score_refuses_a_corpus_path_that_is_no_text(tmp_path, records):
    with pytest.raises(TypeError, match="Expected str, got int"):
        emalign.score_emalign(dict(src_path=1, trg_path="trg", trans_path="trans", save_scores="scores"))
    assert not any(m.startswith("loading files") for m in records.messages)


def test_score_reads_the_corpus_once_and_logs_the_loading_lines(trained, records):
    directory, src, trg = trained
    score(directory, src, trg, directory / "trans", directory / "align")
    messages = records.messages
    assert messages.count(f"loading files: {src} {trg}") == 1
    assert messages.index("loading word translation distribution file: " + str(directory / "trans")) < \
        messages.index("loading alignment distribution file: " + str(directory / "align"))


@pytest.mark.parametrize("command", ["korvo-emalign-train", "korvo-emalign-score"])
def test_a_command_reads_its_source_corpus_from_a_pipe_as_from_its_file(trained, command):
    directory, src, trg = trained
    (directory / "c.src.gz").write_bytes(gzip.compress(src.read_bytes()))

    def run_on(source, tag):
        tables = ["trans", "align"] if command.endswith("score") else [f"{tag}.trans", f"{tag}.align"]
        args = " ".join([source, trg.name, *tables, "-s", f"{tag}.scores", "-d", f"{tag}.decoded"])
        feed = f"zcat c.src.gz | {script(command)} {args}" if source == "/dev/stdin" else f"{script(command)} {args}"
        proc = subprocess.run(["bash", "-c", feed + '; echo "${PIPESTATUS[@]}"'], capture_output=True, text=True,
                              cwd=directory)
        assert proc.stderr.count("loading files: ") == 1, proc.stderr
        return proc.stdout, {p.suffix: p.read_bytes() for p in directory.glob(f"{tag}.*")}

    piped_status, piped = run_on("/dev/stdin", "piped")
    file_status, from_file = run_on(src.name, "file")
    assert (piped_status, file_status) == ("0 0\n", "0\n")
    assert sorted(piped) == sorted(from_file) == sorted([".scores", ".decoded"] + (
        [] if command.endswith("score") else [".trans", ".align"]))
    assert piped == from_file


# A program's loop over an engine, whose first run gets a signal at a line of
# its log: what the program meets, and the outputs there when it meets it.
ENGINE_LOOP = """
import logging, os, signal, sys
from korvo.smt.align import emalign

engine, name, handling, message = sys.argv[1:]
signum = getattr(signal, name)
if handling == "handler":
    signal.signal(signum, lambda *_: print("handler", sorted(os.listdir("out")), flush=True))

class SignalOnce(logging.Handler):
    sent = False

    def emit(self, record):
        if record.getMessage() == message and not SignalOnce.sent:
            SignalOnce.sent = True
            signal.raise_signal(signum)

for logger in ["korvo.smt.align.emalign", "korvo.smt.align.emalign2"]:
    logging.getLogger(logger).addHandler(SignalOnce())
try:
    for run in range(2):
        if engine == "train_emalign":
            conf = dict(src_path="c.src", trg_path="c.trg", save_trans_path=f"out/trans{run}", iteration_limit=5,
                        threshold=0.001, nbest=100)
        else:
            conf = dict(src_path="c.src", trg_path="c.trg", trans_path="trans", align_path="align",
                        save_scores=f"out/scores{run}")
        print("returned", getattr(emalign, engine)(conf), flush=True)
except KeyboardInterrupt:
    print("KeyboardInterrupt", sorted(os.listdir("out")), flush=True)
"""

TRAIN_STOP = "step: 2 / 5"
SCORE_STOP = "calculating and storing alignment scores into file: out/scores0"


@pytest.mark.parametrize("engine, signum, handling, status, printed, written", [
    # Ctrl-C: the run writes what a stop writes, then the loop stops.
    ("train_emalign", "SIGINT", "default", 0, ["KeyboardInterrupt ['trans0']"], ["trans0"]),
    ("score_emalign", "SIGINT", "default", 0, ["KeyboardInterrupt []"], []),
    # The program's own handler runs once the run is over, and the loop
    # goes on as the handler has it.
    ("train_emalign", "SIGTERM", "handler", 0, ["handler ['trans0']", "returned True", "returned True"],
     ["trans0", "trans1"]),
    ("score_emalign", "SIGHUP", "handler", 0, ["handler []", "returned False", "returned True"], ["scores1"]),
    # The default action ends the process, once the run is over.
    ("train_emalign", "SIGTERM", "default", -15, [], ["trans0"]),
    ("score_emalign", "SIGTERM", "default", -15, [], []),
])
def test_a_signal_stops_a_program_looping_over_an_engine_as_its_handler_has_it(tmp_path, trained, engine, signum,
                                                                              handling, status, printed, written):
    directory, _, _ = trained
    (directory / "out").mkdir()
    message = TRAIN_STOP if engine == "train_emalign" else SCORE_STOP
    proc = subprocess.run([sys.executable, "-c", ENGINE_LOOP, engine, signum, handling, message], capture_output=True,
                          text=True, cwd=directory)
    assert (proc.returncode, proc.stdout.splitlines()) == (status, printed), proc.stderr
    assert sorted(p.name for p in (directory / "out").iterdir()) == written
    # The run logged its stop before the program met it.
    stop = "interuppted by keyboard" if signum == "SIGINT" else f"interrupted by {signum}"
    assert (stop if engine == "train_emalign" else "KeyboardInterrupt") in proc.stderr, proc.stderr


def test_score_set_up_logs_the_table_size_but_no_count_of_co_occurring_pairs(trained, records):
    directory, src, trg = trained
    assert score(directory, src, trg, directory / "trans", directory / "align") is True
    messages = records.messages
    assert any(m.startswith("word translation distribution matrix size: ") for m in messages)
    assert not any(m.startswith("word translation distribution held: ") for m in messages)


PEAK_GROWTH = """
import json, resource, sys
from korvo.smt.align import emalign
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
assert emalign.score_emalign(json.loads(sys.argv[1])) is True
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before)
"""


def test_score_holds_the_cells_its_table_names_not_those_of_the_corpus(tmp_path):
    # 3000 pairs of 40 words from 40,000 a side: about 4.9 million
    # co-occurring (source, target) pairs, some 60 MB as table cells; the
    # table names two cells, so a run that held the corpus's cells would
    # grow by twice the limit.
    rng = random.Random(7)
    pairs = [(" ".join(f"s{rng.randrange(40000)}" for _ in range(40)),
              " ".join(f"t{rng.randrange(40000)}" for _ in range(40))) for _ in range(3000)]
    src, trg = write_corpus(tmp_path, pairs)
    first = pairs[0][0].split()[0], pairs[0][1].split()[0]
    (tmp_path / "trans").write_text(f"{first[0]}\t{first[1]}\t0.5\n__NULL__\t{first[1]}\t0.25\n")
    conf = dict(src_path=str(src), trg_path=str(trg), trans_path=str(tmp_path / "trans"), align_path=None,
                save_scores=str(tmp_path / "scores"), decode_align=str(tmp_path / "decoded"))
    env = {k: v for k, v in os.environ.items() if k != "KORVO_DEBUG"}
    proc = subprocess.run([sys.executable, "-c", PEAK_GROWTH, json.dumps(conf)], capture_output=True, text=True,
                          cwd=tmp_path, env=env)
    assert proc.returncode == 0, proc.stderr
    assert len(scores_of(tmp_path / "scores")) == 3000
    growth_kib = int(proc.stdout.split()[-1])
    assert growth_kib < 30 * 1024, growth_kib


# ---------------------------------------------------------------- outputs replaced once complete

@pytest.fixture
def interrupt_status_line(monkeypatch):
    """Raises KeyboardInterrupt when the status line headed `header` starts
    for the `nth` time, as Ctrl-C arriving while that output is written."""
    from korvo.common import progress

    def install(header, nth):
        real = progress.SpeedCounter
        seen = []

        def counter(*args, **kwargs):
            if kwargs.get("header") == header:
                seen.append(header)
                if len(seen) == nth:
                    raise KeyboardInterrupt
            return real(*args, **kwargs)

        monkeypatch.setattr(progress, "SpeedCounter", counter)
        monkeypatch.delenv("KORVO_QUIET", raising=False)

    return install


OUTPUTS = ["trans", "align", "scores", "decoded"]


@pytest.mark.parametrize("suffix", ["", ".gz"])
@pytest.mark.parametrize("nth", [1, 2])
def test_train_interrupted_while_writing_keeps_the_old_files(tmp_path, interrupt_status_line, suffix, nth):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x"), ("b c", "y z")])
    for name in OUTPUTS:
        (tmp_path / (name + suffix)).write_text(f"old {name}\n")
    interrupt_status_line("storing", nth)
    conf = train_conf(src, trg, tmp_path, **{entry: str(tmp_path / (name + suffix)) for entry, name in zip(
        ["save_trans_path", "save_align_path", "save_scores", "decode_align"], OUTPUTS)})
    with pytest.raises(KeyboardInterrupt):
        emalign.train_emalign(conf)
    # The first table is complete when the second is interrupted: the
    # run's outputs are put in place together or not at all.
    for name in OUTPUTS:
        assert (tmp_path / (name + suffix)).read_text() == f"old {name}\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["c.src", "c.trg", *(n + suffix for n in OUTPUTS)])


@pytest.mark.parametrize("nth", [1, 2])
def test_score_interrupted_while_writing_keeps_the_old_files_and_exits_130(trained, command_line,
                                                                          interrupt_status_line, nth):
    directory, src, trg = trained
    for name in ["scores", "decoded"]:
        (directory / name).write_text(f"old {name}\n")
    before = sorted(p.name for p in directory.iterdir())
    interrupt_status_line("progress", nth)
    command_line(src, trg, directory / "trans", directory / "align", "-s", directory / "scores",
                 "-d", directory / "decoded")
    reports = []
    hook = sys.unraisablehook
    sys.unraisablehook = reports.append
    try:
        with pytest.raises(SystemExit) as exit_info:
            emalign.main_score()
    finally:
        sys.unraisablehook = hook
    assert exit_info.value.code == 130
    assert reports == []
    for name in ["scores", "decoded"]:
        assert (directory / name).read_text() == f"old {name}\n"
    assert sorted(p.name for p in directory.iterdir()) == before


# ---------------------------------------------------------------- outputs over inputs

@pytest.mark.parametrize("spelling", ["same", "dot", "symlink", "hardlink"])
@pytest.mark.parametrize("command, output, victim, kind", [
    ("korvo-emalign-train", "trans", "c.src", "corpus"),
    ("korvo-emalign-train", "align", "c.trg", "corpus"),
    ("korvo-emalign-train", "-s", "c.src", "corpus"),
    ("korvo-emalign-train", "-d", "c.trg", "corpus"),
    ("korvo-emalign-score", "-s", "trans", "table"),
    ("korvo-emalign-score", "-d", "align", "table"),
    ("korvo-emalign-score", "-s", "c.trg", "corpus"),
])
def test_an_output_naming_an_input_is_refused_before_anything_is_written(tmp_path, spelling, command, output,
                                                                          victim, kind):
    src, trg = write_corpus(tmp_path, [("a b", "x y"), ("a", "x")])
    (tmp_path / "trans").write_text("a\tx\t0.5\n")
    (tmp_path / "align").write_text("1\t1\t1\t1\t0.5\n")
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    name = {"same": victim, "dot": "./" + victim, "symlink": "link", "hardlink": "hard"}[spelling]
    if spelling == "symlink":
        (tmp_path / "link").symlink_to(victim)
    elif spelling == "hardlink":
        os.link(tmp_path / victim, tmp_path / "hard")
    paths = {"trans": "t.out", "align": "a.out", "-s": "s.out", "-d": "d.out"}
    paths[output] = name
    if command == "korvo-emalign-train":
        args = ["c.src", "c.trg", paths["trans"], paths["align"], "-s", paths["-s"], "-d", paths["-d"]]
    else:
        args = ["c.src", "c.trg", "trans", "align", "-s", paths["-s"], "-d", paths["-d"]]
    proc = run(command, *args, cwd=tmp_path)
    assert proc.returncode == 1
    assert proc.stderr.splitlines()[-1].endswith(
        f"] ValueError: the output {name!r} is the input {kind} {victim!r}: the run would overwrite its own input")
    assert "loading files" not in proc.stderr
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.name in before} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        [*before, *([] if spelling in ["same", "dot"] else [name])])


# ---------------------------------------------------------------- round trip

@pytest.mark.parametrize("character", [False, True])
@pytest.mark.parametrize("suffix", ["", ".gz"])
def test_train_then_score_round_trip(tmp_path, character, suffix):
    src, trg = write_corpus(tmp_path, noisy_corpus(7, 120, character))
    trans, align = tmp_path / f"trans{suffix}", tmp_path / f"align{suffix}"
    flags = ["-c"] if character else []
    proc = run("korvo-emalign-train", src, trg, trans, align, "-s", tmp_path / "s1", "-d", tmp_path / "d1",
               "-t", "-1", "-n", "1000000", "-I", "2", "-q", *flags, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    if suffix:
        assert gzip.open(trans).read() and gzip.open(align).read()
    proc = run("korvo-emalign-score", src, trg, trans, align, "-s", tmp_path / "s2", "-d", tmp_path / "d2", "-q",
               *flags, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    trained_scores, scored = scores_of(tmp_path / "s1"), scores_of(tmp_path / "s2")
    assert len(scored) == 120
    np.testing.assert_allclose(scored, trained_scores, rtol=1e-6, atol=0)
    assert (tmp_path / "d2").read_text() == (tmp_path / "d1").read_text()


@pytest.mark.parametrize("crlf_side, last_line_feed", [
    ("src", True), ("trg", True), ("both", True), ("src", False), ("both", False)])
def test_crlf_corpus_trains_and_scores_as_its_lf_form(tmp_path, crlf_side, last_line_feed):
    pairs = noisy_corpus(3, 40, False)
    lf_src, lf_trg = write_corpus(tmp_path, pairs, "lf")
    cr_src, cr_trg = write_corpus(tmp_path, pairs, "cr")
    for side, path in [("src", cr_src), ("trg", cr_trg)]:
        if crlf_side in (side, "both"):
            crlf = path.read_bytes().replace(b"\n", b"\r\n")
            path.write_bytes(crlf if last_line_feed else crlf[:-1])
    outputs = {}
    for name, (src, trg) in {"lf": (lf_src, lf_trg), "cr": (cr_src, cr_trg)}.items():
        out = tmp_path / name
        out.mkdir()
        conf = train_conf(src, trg, out, save_align_path=str(out / "align"), save_scores=str(out / "s"),
                          decode_align=str(out / "d"))
        assert emalign.train_emalign(conf) is True
        assert score(out, src, trg, out / "trans", out / "align", save_scores=str(out / "s2"),
                     decode_align=str(out / "d2")) is True
        outputs[name] = {p.name: p.read_bytes() for p in out.iterdir()}
    assert b"\r" not in outputs["cr"]["trans"]
    assert outputs["cr"] == outputs["lf"]


def test_round_trip_keeps_words_with_invalid_utf8(tmp_path):
    src, trg = tmp_path / "c.src", tmp_path / "c.trg"
    src.write_bytes(b"caf\xe9 noir\nnoir\ncaf\xe9\n")
    trg.write_bytes(b"coffee black\nblack\ncoffee\n")
    conf = train_conf(src, trg, tmp_path, save_align_path=str(tmp_path / "align"), threshold=-1.0, nbest=None,
                      decode_align=str(tmp_path / "trained"))
    assert emalign.train_emalign(conf) is True
    assert "caf\\xe9\tcoffee\t" in (tmp_path / "trans").read_text(encoding="utf-8")
    assert score(tmp_path, src, trg, tmp_path / "trans", tmp_path / "align") is True
    assert (tmp_path / "decoded").read_text() == (tmp_path / "trained").read_text() == "1-1 2-2\n1-1\n1-1\n"


def train_on_cpus(cpus, out_dir, src, trg, *outputs):
    """Runs the train command with its CPUs cut to `cpus`, writing the
    tables to `outputs` in `out_dir`, every cell of the translation table."""
    out_dir.mkdir()
    proc = subprocess.run([script("korvo-emalign-train"), src, trg, *outputs, "-q", "--threshold", "-1"],
                          capture_output=True, text=True, cwd=out_dir,
                          preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    assert proc.returncode == 0, proc.stderr


def test_gzip_table_of_the_bundled_corpus_is_its_text_under_its_own_name(tmp_path):
    src, trg = EXAMPLES / "corpus.en", EXAMPLES / "corpus.kv"
    every = set(os.sched_getaffinity(0))
    train_on_cpus(every, tmp_path / "gz", src, trg, "trans.txt.gz", "align.gz")
    train_on_cpus(every, tmp_path / "plain", src, trg, "trans.txt", "align")
    for gz, name in [("trans.txt.gz", "trans.txt"), ("align.gz", "align")]:
        plain = (tmp_path / "plain" / name).read_bytes()
        assert gzip.decompress((tmp_path / "gz" / gz).read_bytes()) == plain
        subprocess.run(["gzip", "-t", tmp_path / "gz" / gz], check=True)
        renamed = tmp_path / "gz" / "renamed.gz"
        (tmp_path / "gz" / gz).rename(renamed)
        subprocess.run(["gunzip", "-N", renamed], check=True)
        assert (tmp_path / "gz" / name).read_bytes() == plain


def test_gzip_table_bytes_are_the_same_for_any_number_of_cpus(tmp_path):
    # A table of several megabytes: many compressed blocks, taken in
    # batches whose size follows the number of CPUs.
    rng = random.Random(3)
    src, trg = tmp_path / "src", tmp_path / "trg"
    src.write_text("".join(" ".join(f"s{rng.randrange(2000)}" for _ in range(8)) + "\n" for _ in range(2000)))
    trg.write_text("".join(" ".join(f"t{rng.randrange(500)}" for _ in range(8)) + "\n" for _ in range(2000)))
    every = sorted(os.sched_getaffinity(0))
    train_on_cpus({every[0]}, tmp_path / "one", src, trg, "trans.gz", "align.gz")
    train_on_cpus(set(every), tmp_path / "all", src, trg, "trans.gz", "align.gz")
    one, many = (tmp_path / "one" / "trans.gz").read_bytes(), (tmp_path / "all" / "trans.gz").read_bytes()
    assert len(gzip.decompress(one)) > 4 << 20
    # Apart from the time stamp (bytes 4 to 7 of the header).
    assert one[:4] + one[8:] == many[:4] + many[8:]
    one, many = (tmp_path / "one" / "align.gz").read_bytes(), (tmp_path / "all" / "align.gz").read_bytes()
    assert one[:4] + one[8:] == many[:4] + many[8:]


def test_bundled_corpus_end_to_end(tmp_path):
    src, trg = EXAMPLES / "corpus.en", EXAMPLES / "corpus.kv"
    proc = run("korvo-emalign-train", src, trg, "trans.gz", "align.gz", "-d", "train.align", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert "storing translation probabilities into file (threshold=0.001): trans.gz" in proc.stderr
    best = {}
    for line in gzip.open(tmp_path / "trans.gz", "rt", encoding="utf-8"):
        source, target, probability, count = line.rstrip("\n").split("\t")
        best.setdefault(source, (target, float(probability)))
    assert {w: best[w][0] for w in ["cat", "river", "sees", "green", "under"]} == {
        "cat": "miro", "river": "olva", "sees": "vidas", "green": "verda", "under": "sub"}
    proc = run("korvo-emalign-score", src, trg, "trans.gz", "align.gz", "-d", "score.align", "-s", "scores",
               cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert len((tmp_path / "scores").read_text().splitlines()) == 400
    assert (tmp_path / "score.align").read_text().count("\n") == 400


def outputs_on_cpus(directory, corpus, cpus):
    """Trains and scores on `corpus` with the commands allowed to run on
    `cpus` only; the files they write (tables decompressed) and their logs
    without the time stamps."""
    directory.mkdir()
    src, trg = (path.name for path in write_corpus(directory, corpus))
    logs = []
    for command, *args in [
        ("korvo-emalign-train", src, trg, "trans.gz", "align.gz", "-s", "train.scores", "-d", "train.align"),
        ("korvo-emalign-score", src, trg, "trans.gz", "align.gz", "-s", "scores", "-d", "decoded"),
        ("korvo-emalign-train", src, trg, "model1.gz", "-s", "model1.scores", "-I", "3"),
    ]:
        proc = subprocess.run([script(command), *map(str, args)], capture_output=True, text=True, cwd=directory,
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        assert proc.returncode == 0, proc.stderr
        logs.append([line.split(" ", 2)[2] for line in proc.stderr.splitlines()])
    files = {path.name: gzip.decompress(path.read_bytes()) if path.suffix == ".gz" else path.read_bytes()
             for path in directory.iterdir() if path.suffix not in (".src", ".trg")}
    return files, logs


@pytest.mark.parametrize("words", [(12, 10), (3000, 2500)])
def test_train_and_score_give_the_same_bytes_on_one_cpu_and_on_several(tmp_path, words):
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        pytest.skip("one CPU only")
    corpus = noisy_corpus(11, 9000, False, *words)
    one = outputs_on_cpus(tmp_path / "one", corpus, {cpus[0]})
    several = outputs_on_cpus(tmp_path / "several", corpus, set(cpus[:4]))
    assert sorted(one[0]) == ["align.gz", "decoded", "model1.gz", "model1.scores", "scores", "train.align",
                              "train.scores", "trans.gz"]
    assert one == several
    assert any(line.startswith("korvo.smt.align.emalign1] entropy: ") for line in one[1][0])
