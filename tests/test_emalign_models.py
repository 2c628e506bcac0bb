"""The alignment models and trainers of emalign, emalign1 and emalign2:
training through train_emalign against the dense reference, the log lines,
the table files, and the classes' construction and pickling."""
import gzip
import pathlib
import pickle
import random
import sys

import numpy as np
import pytest

from korvo.smt.align import emalign, emalign1, emalign2

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent / "align"))
import dense_reference as ref  # noqa: E402

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
TRAINER_FIELDS = ("character_based, count_align_trg2src, count_cooc_src2trg, model, sent_pairs, src_path, "
                  "trg_path")


def write_corpus(tmp_path, src_lines, trg_lines):
    src, trg = tmp_path / "src.txt", tmp_path / "trg.txt"
    src.write_text("".join(line + "\n" for line in src_lines))
    trg.write_text("".join(line + "\n" for line in trg_lines))
    return str(src), str(trg)


def train(tmp_path, src_lines, trg_lines, limit=5, threshold=0.001, nbest=100, **outputs):
    src, trg = write_corpus(tmp_path, src_lines, trg_lines)
    conf = {"src_path": src, "trg_path": trg, "save_trans_path": str(tmp_path / "trans.txt"),
            "save_align_path": None, "save_scores": None, "decode_align": None,
            "iteration_limit": limit, "threshold": threshold, "nbest": nbest}
    conf.update({k: str(tmp_path / v) for k, v in outputs.items()})
    assert emalign.train_emalign(conf) is True


def random_lines(rng, n, vocab, longest):
    return [" ".join("w%d" % rng.randint(0, vocab) for _ in range(rng.randint(1, longest))) for _ in range(n)]


@pytest.mark.parametrize("seed, pairs, vocab, longest, limit, threshold, nbest", [
    (1, 20, 8, 5, 5, 0.001, 100),
    (2, 40, 15, 7, 3, 0.0, None),
    (3, 12, 5, 4, 2, -1.0, 3),
])
def test_training_matches_the_dense_steps(tmp_path, seed, pairs, vocab, longest, limit, threshold, nbest):
    rng = random.Random(seed)
    src_lines, trg_lines = random_lines(rng, pairs, vocab, longest), random_lines(rng, pairs, vocab, longest)
    train(tmp_path, src_lines, trg_lines, limit, threshold, nbest, save_align_path="align.txt",
          save_scores="scores.txt", decode_align="decode.txt")
    corpus, src_words, trg_words = ref.load(src_lines, trg_lines)
    trans, align, counts, acounts, _ = ref.train(corpus, len(src_words), len(trg_words), limit, limit)
    read = lambda name: (tmp_path / name).read_text()
    assert read("trans.txt") == ref.trans_lines(trans, counts, True, threshold, nbest, src_words, trg_words)
    assert read("align.txt") == ref.align_lines(align, acounts, True, threshold)
    assert read("decode.txt") == ref.decode_lines(corpus, trans, align)
    scores = [float(x) for x in read("scores.txt").splitlines()]
    assert scores == pytest.approx([ref.pair_entropy(2, s, t, trans, align) for s, t in corpus], rel=1e-12)


@pytest.mark.parametrize("logger, message, nth, model, steps", [
    ("emalign", "calculating entropy", 2, 1, 1),
    ("emalign1", "step: 2 / 3", 1, 1, 1),
    ("emalign2", "start training IBM Model 2", 1, 1, 3),
    ("emalign2", "estimating word translation distribution", 1, 1, 3),
    ("emalign2", "step: 2 / 3", 1, 2, 1),
    ("emalign2", "estimating word translation distribution", 2, 2, 1),
    ("emalign", "calculating entropy", 7, 2, 2),
])
def test_a_stopped_training_writes_the_tables_and_counts_of_one_step(tmp_path, caplog, logger, message, nth, model,
                                                                     steps):
    # Ctrl-C at a line of the training: the table files hold the
    # probabilities and counts of the last M-step made, as the dense steps
    # give them, and the log names that step; a step is learned once its
    # M-step is made, before its entropy is found. Model 2's first pass
    # finds Model 1's last entropy, and each later entropy is found by the
    # E-step after it: the counts that pass makes are not those written.
    import logging

    class InterruptAt(logging.Handler):
        seen = 0

        def emit(self, record):
            if record.getMessage() == message:
                self.seen += 1
                if self.seen == nth:
                    raise KeyboardInterrupt

    rng = random.Random(1)
    src_lines, trg_lines = random_lines(rng, 20, 8, 5), random_lines(rng, 20, 8, 5)
    handler = InterruptAt()
    logging.getLogger("korvo.smt.align." + logger).addHandler(handler)
    try:
        with caplog.at_level("INFO", logger="korvo"):
            train(tmp_path, src_lines, trg_lines, limit=3, save_align_path="align.txt")
    finally:
        logging.getLogger("korvo.smt.align." + logger).removeHandler(handler)
    corpus, src_words, trg_words = ref.load(src_lines, trg_lines)
    trans, align, counts, acounts, _ = ref.train(corpus, len(src_words), len(trg_words), *(
        (steps, 0) if model == 1 else (3, steps)))
    assert (tmp_path / "trans.txt").read_text() == ref.trans_lines(trans, counts, True, 0.001, 100, src_words,
                                                                   trg_words)
    assert (tmp_path / "align.txt").read_text() == ref.align_lines(align, acounts, True, 0.001)
    messages = [r.getMessage() for r in caplog.records]
    at = messages.index("interuppted by keyboard")
    assert messages[at - 1] == f"the tables hold the probabilities and counts of step {steps} / 3 of IBM Model {model}"


def test_log_lines_of_a_run(tmp_path, caplog):
    # One pair, source "a", target "x y": the table stays at 0.5 and the
    # entropy does not fall, so each model stops after its first step.
    with caplog.at_level("INFO", logger="korvo"):
        train(tmp_path, ["a"], ["x y"])
    lines = [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    names = {r.getMessage(): r.name for r in caplog.records}
    assert names["start training IBM Model 1"] == "korvo.smt.align.emalign1"
    assert names["start training IBM Model 2"] == "korvo.smt.align.emalign2"
    assert names["calculating entropy"] == names["setting up to train/score IBM Models"] == "korvo.smt.align.emalign"
    ln2 = repr(float(np.float32(np.log(2))))
    start = lines.index("setting up to train/score IBM Models")
    assert lines[start - 1:start + 20] == [
        "----", "setting up to train/score IBM Models", "loading files: %s %s" % (tmp_path / "src.txt",
                                                                                 tmp_path / "trg.txt"),
        "source vocabulary size: 2", "target vocabulary size: 2", "max source length: 2", "max target length: 2",
        "initializing word translation probabilities as uniform distribution",
        "word translation distribution matrix size: 2 [src words] x 2 [trg words] x 8 [bytes] = 32 [bytes]",
        "word translation distribution held: 4 [co-occurring pairs] in 88 [bytes]",
        "initializing index alignment probabilities as uniform distribution",
        "word alignment distribution matrix size: 1 [src len] x 2 [trg len] x 2 [trg index] x 2 [src index] x 8 "
        "[bytes] = 64 [bytes]",
        "----", "start training IBM Model 1", "calculating entropy", "initial entropy: " + ln2, "--", "step: 1 / 5",
        "computing expected co-occurrence counts of source word and target word",
        "estimating word translation distribution", "calculating entropy",
    ]
    assert lines.count("step: 1 / 5") == 2 and "step: 2 / 5" not in lines
    assert "start training IBM Model 2" in lines and "* expected alignment counts of source index and target index" \
        in lines
    assert lines[-2:] == ["storing translation probabilities into file (threshold=0.001): %s"
                          % (tmp_path / "trans.txt"), "----"]
    assert (tmp_path / "trans.txt").read_text() == (
        "__NULL__\tx\t0.50000000\t0.50\n__NULL__\ty\t0.50000000\t0.50\na\tx\t0.50000000\t0.50\n"
        "a\ty\t0.50000000\t0.50\n")


def test_iteration_limit_zero_writes_zero_counts(tmp_path):
    train(tmp_path, ["a b", "b"], ["x", "y y"], limit=0, save_align_path="align.txt")
    assert (tmp_path / "trans.txt").read_text().splitlines()[0] == "__NULL__\tx\t0.50000000\t0.00"
    assert (tmp_path / "align.txt").read_text() == ""


def test_gzip_outputs_and_empty_lines(tmp_path):
    # An empty line is one empty word; it shows as an empty field.
    train(tmp_path, ["a", "", "a b"], ["x", "y", ""], save_align_path="align.txt.gz", decode_align="decode.gz")
    lines = gzip.open(tmp_path / "align.txt.gz", "rt").read().splitlines()
    assert lines and all(len(line.split("\t")) == 6 for line in lines)
    assert len(gzip.open(tmp_path / "decode.gz", "rt").read().splitlines()) == 3
    assert "\t\t" in (tmp_path / "trans.txt").read_text() or "\n\t" in (tmp_path / "trans.txt").read_text()


def test_character_mode_with_empty_lines(tmp_path):
    # In character mode an empty line gives an empty side: a source of the
    # empty word alone aligns every target word to it, an empty target adds
    # nothing and has entropy 0.
    src, trg = write_corpus(tmp_path, ["ab", "", "b"], ["xy", "z", ""])
    conf = {"src_path": src, "trg_path": trg, "save_trans_path": str(tmp_path / "t.txt"), "save_align_path": None,
            "save_scores": str(tmp_path / "s.txt"), "decode_align": str(tmp_path / "d.txt"), "iteration_limit": 3,
            "threshold": 0.001, "nbest": 100, "character": True}
    assert emalign.train_emalign(conf) is True
    assert (tmp_path / "d.txt").read_text().splitlines()[1:] == ["1-0", ""]
    assert (tmp_path / "s.txt").read_text().splitlines()[2] == "0.0"


def test_writer_error_reaches_the_caller(tmp_path):
    src, trg = write_corpus(tmp_path, ["a"], ["x"])
    conf = {"src_path": src, "trg_path": trg, "save_trans_path": str(tmp_path / "missing" / "t.txt"),
            "save_align_path": None, "save_scores": None, "decode_align": None, "iteration_limit": 1,
            "threshold": 0.001, "nbest": 100}
    with pytest.raises(FileNotFoundError):
        emalign.train_emalign(conf)


def test_training_error_before_an_iteration_is_logged_and_nothing_written(tmp_path, caplog):
    # An iteration limit past 32 bits fails the Model 1 phase before its
    # set-up: the error and its trace are logged, and with nothing learned
    # the translation table at the output path stays as it was.
    src, trg = write_corpus(tmp_path, ["a"], ["x"])
    (tmp_path / "t.txt").write_text("old\n")
    conf = {"src_path": src, "trg_path": trg, "save_trans_path": str(tmp_path / "t.txt"), "save_align_path": None,
            "save_scores": None, "decode_align": None, "iteration_limit": 2 ** 40, "threshold": 0.001, "nbest": 100}
    with caplog.at_level("INFO", logger="korvo"):
        assert emalign.train_emalign(conf) is False
    errors = [r for r in caplog.records if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].exc_info[0] is OverflowError
    assert errors[0].name == "korvo.smt.align.emalign"
    assert (tmp_path / "t.txt").read_text() == "old\n"


@pytest.mark.parametrize("cls", [emalign.Model, emalign1.Model1, emalign2.Model2])
def test_models_with_a_vocabulary_refuse_pickling(cls):
    model = cls()
    with pytest.raises(TypeError, match=REFUSAL):
        pickle.dumps(model)


def test_base_trainer_is_abstract():
    with pytest.raises(NotImplementedError) as info:
        emalign.Trainer({})
    assert str(info.value) == ""


@pytest.mark.parametrize("module, name", [(emalign, "Trainer"), (emalign1, "Model1Trainer"),
                                          (emalign2, "Model2Trainer")])
def test_trainer_state_round_trip(module, name):
    cls = getattr(module, name)
    restore = getattr(module, "_unpickle_" + name)
    trainer = restore(cls, 0x099432f, None)
    counts = np.arange(6, dtype=float).reshape(2, 3)
    acounts = np.zeros((1, 2, 2, 2))
    acounts[0, 1, 0, :] = [0.25, 0.75]
    trainer.__setstate__((True, acounts, counts, None, [([0, 1], [2])], "s", None))
    again = pickle.loads(pickle.dumps(trainer))
    assert type(again) is cls
    fn, args, state = again.__reduce__()
    assert fn is restore and args == (cls, 0x099432f, None)
    assert state[0] is True and state[3] is None and state[4] == [([0, 1], [2])] and state[5:] == ("s", None)
    assert np.array_equal(state[2], counts) and np.array_equal(state[1], acounts)
    with pytest.raises(pickle.PickleError) as info:
        restore(cls, 1, None)
    assert str(info.value) == "Incompatible checksums (1 vs 0x099432f = (%s))" % TRAINER_FIELDS


def test_trainer_holding_a_model_refuses_pickling():
    trainer = emalign2.Model2Trainer({})
    with pytest.raises(TypeError, match=REFUSAL):
        pickle.dumps(trainer)


@pytest.mark.parametrize("module, name", [(emalign1, "Model1"), (emalign2, "Model2")])
def test_model_tables_pickle_as_dense_arrays(module, name):
    cls = getattr(module, name)
    restore = getattr(module, "_unpickle_" + name)
    trans = np.array([[0.5, 0.5, 0.0], [0.1, 0.2, 0.7]])
    align = np.full((2, 2, 2, 3), 0.5)
    align[1] = 1 / 3
    align[0, 1, 0] = [0.2, 0.8, 0.0]
    model = restore(cls, 0x7d370c5, None)
    model.__setstate__((align, trans, None))
    fn, args, state = pickle.loads(pickle.dumps(model)).__reduce__()
    assert fn is restore and args == (cls, 0x7d370c5, None)
    assert np.array_equal(state[0], align) and np.array_equal(state[1], trans) and state[2] is None
    with pytest.raises(pickle.PickleError, match=r"Incompatible checksums \(5 vs 0x7d370c5 = "
                                                 r"\(align_dist, trans_dist, vocab\)\)"):
        restore(cls, 5, None)
    with pytest.raises(TypeError, match="Cannot convert list to numpy.ndarray"):
        model.__setstate__(([1], None, None))


def test_interrupt_stops_training_and_the_tables_are_written(tmp_path, caplog):
    # Ctrl-C in the middle of training: the step stops at its next progress
    # report, the command logs the interruption, writes the tables as they
    # stand, then raises KeyboardInterrupt. The interrupt comes from another
    # thread a little after the second step has begun, so one step is over
    # however slow the host.
    import _thread
    import logging
    import threading

    timers = []

    class InterruptSoonAfter(logging.Handler):
        def emit(self, record):
            if record.getMessage() == "step: 2 / 1000" and not timers:
                timers.append(threading.Timer(0.05, _thread.interrupt_main))
                timers[0].start()

    rng = random.Random(5)
    src_lines, trg_lines = random_lines(rng, 4000, 300, 25), random_lines(rng, 4000, 300, 25)
    logger = logging.getLogger("korvo.smt.align.emalign1")
    handler = InterruptSoonAfter()
    logger.addHandler(handler)
    try:
        with caplog.at_level("INFO", logger="korvo"), pytest.raises(KeyboardInterrupt):
            train(tmp_path, src_lines, trg_lines, limit=1000, save_align_path="align.txt")
    finally:
        logger.removeHandler(handler)
        for timer in timers:
            timer.cancel()
            timer.join()
    messages = [(r.levelname, r.getMessage()) for r in caplog.records]
    assert ("WARNING", "interuppted by keyboard") in messages
    assert ("INFO", "forcing to dump alignments and scores") in messages
    assert (tmp_path / "trans.txt").read_text().startswith("__NULL__\t")
    assert messages[-1] == ("INFO", "----")
