"""korvo.smt.align.emalign, emalign1 and emalign2: module set-up, the array
helpers of emalign's C-level table and the host surface of Vocab.

The corpus loader itself is covered by the core tests
(tests/core/test_align_loader.cpp)."""
import copy
import ctypes
import gc
import pickle

import numpy as np
import pytest

from helpers import capi_entry, capsule_name
from korvo.smt.align import emalign, emalign1, emalign2

SIGNATURES = {
    "grid_indices": "PyObject *(PyObject *, PyObject *)",
    "sub_matrix": "PyArrayObject *(PyArrayObject *, PyObject *, PyObject *)",
    "normalize": "PyArrayObject *(PyArrayObject *, int, PyArrayObject *)",
}

P = ctypes.py_object
grid_indices = capi_entry(emalign, "grid_indices", P, P, P)
sub_matrix = capi_entry(emalign, "sub_matrix", P, P, P, P)
normalize = capi_entry(emalign, "normalize", P, P, ctypes.c_int, P)


def test_constants():
    assert (emalign.ITERATION_LIMIT, emalign.THRESHOLD, emalign.NBEST, emalign.NULL_SYMBOL) == (
        5, 0.001, 100, "__NULL__")
    assert type(emalign.ITERATION_LIMIT) is int and type(emalign.THRESHOLD) is float


def test_module_attributes():
    import argparse

    import korvo.common.compat
    import korvo.common.environ
    import korvo.common.files
    import korvo.common.logging
    import korvo.common.progress

    assert emalign.argparse is argparse and emalign.np is np
    for name in ["compat", "environ", "files", "progress", "logging"]:
        assert getattr(emalign, name) is getattr(korvo.common, name)
    for module in (emalign, emalign1, emalign2):
        assert module.logger is korvo.common.logging.getColorLogger(module.__name__)
        assert module.dprint == module.logger.debug_print
    for module in (emalign1, emalign2):
        assert module.np is np
        assert module.progress is korvo.common.progress
        assert module.logging is korvo.common.logging


def test_c_level_table_holds_exactly_the_three_helpers():
    assert {name: capsule_name(c) for name, c in emalign.__capi__.items()} == SIGNATURES
    for name in SIGNATURES:
        assert not hasattr(emalign, name)


@pytest.mark.parametrize("first", ["emalign", "emalign1", "emalign2"])
def test_modules_import_in_any_order(run_python, first):
    run_python(f"""
        import sys
        import korvo.smt.align.{first}
        from korvo.smt.align import emalign, emalign1, emalign2
        assert "korvo.smt.align.emalign1" in sys.modules and "korvo.smt.align.emalign2" in sys.modules
        assert emalign.Vocab.__module__ == "korvo.smt.align.emalign"
        emalign.Vocab()
    """)


@pytest.mark.parametrize("table, entry, message", [
    ("korvo.common.vocab", "word_enum", "word_enum has wrong signature"),
    ("korvo.common.vocab", "phrase_enum", "does not export expected C function phrase_enum"),
    ("korvo.smt.align.emalign", "normalize", "normalize has wrong signature"),
])
def test_import_fails_on_a_missing_or_different_entry(run_python, table, entry, message):
    # The entry is replaced by one of another signature, or removed, before
    # the binding module loads.
    proc = run_python(f"""
        import ctypes, importlib, sys
        if "{table}" == "korvo.smt.align.emalign":
            # emalign itself loads emalign1; break its table from inside a
            # finder that runs when emalign1 is looked up.
            class Breaker:
                def find_spec(self, name, path=None, target=None):
                    if name == "korvo.smt.align.emalign1":
                        sys.meta_path.remove(self)
                        table = sys.modules["{table}"].__capi__
                        table["{entry}"] = make_capsule()
                    return None
            sys.meta_path.insert(0, Breaker())
        new = ctypes.pythonapi.PyCapsule_New
        new.restype = ctypes.py_object
        new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
        name = ctypes.c_char_p(b"int *")
        def make_capsule():
            return new(ctypes.addressof(name), name, None)
        if "{table}" == "korvo.common.vocab":
            module = importlib.import_module("{table}")
            if "{entry}" == "word_enum":
                module.__capi__["{entry}"] = make_capsule()
            else:
                del module.__capi__["{entry}"]
        try:
            import korvo.smt.align.emalign
        except ImportError as error:
            print(error)
        else:
            raise SystemExit("imported")
    """)
    assert message in proc.stdout


def test_grid_indices_gives_a_column_and_a_row():
    column, row = grid_indices((2, 0), [1, 1, 3])
    assert column.dtype == np.int64 and row.dtype == np.int64
    assert column.shape == (2, 1) and row.shape == (1, 3)
    assert column.tolist() == [[2], [0]]
    assert row.tolist() == [[1, 1, 3]]


@pytest.mark.parametrize("x, y", [([1, 2], []), ([], [1]), ([0.5], [1]), ([1], ["a"])])
def test_grid_indices_refuses_ids_that_are_not_int64(x, y):
    with pytest.raises(ValueError, match="expected 'int64' but got"):
        grid_indices(x, y)


def test_sub_matrix_picks_the_block_as_a_new_array():
    table = np.arange(20, dtype=np.float64).reshape(4, 5)
    block = sub_matrix(table, (2, 0), [1, 1, 3])
    assert block.tolist() == [[11.0, 11.0, 13.0], [1.0, 1.0, 3.0]]
    block[0, 0] = -1
    assert table[2, 1] == 11.0


@pytest.mark.parametrize("table, error", [
    (np.zeros((2, 2), dtype=np.float32), ValueError),
    (np.zeros(4), ValueError),
    (np.zeros((2, 2, 1)), ValueError),
    ([[0.0, 1.0]], ValueError),
    (None, TypeError),
])
def test_sub_matrix_wants_a_2d_float64_table(table, error):
    with pytest.raises(error):
        sub_matrix(table, [0], [0])


def test_sub_matrix_index_outside_the_table():
    with pytest.raises(IndexError):
        sub_matrix(np.zeros((2, 2)), [2], [0])


def test_normalize_into_another_target_leaves_zero_lines():
    tensor = np.array([[1.0, 3.0], [0.0, 0.0]])
    target = np.array([[9.0, 9.0], [5.0, 7.0]])
    assert normalize(tensor, 1, target) is target
    assert target.tolist() == [[0.25, 0.75], [5.0, 7.0]]


def test_normalize_in_place_along_axis_0():
    tensor = np.array([[1.0, 0.0], [3.0, 0.0]])
    assert normalize(tensor, 0, tensor) is tensor
    assert tensor.tolist() == [[0.25, 0.0], [0.75, 0.0]]


def test_normalize_on_a_4d_slab_skips_negative_and_nan_sums():
    tensor = np.ones((2, 2, 2, 3))
    tensor[0, 0, 0] = [-1.0, 0.0, 0.5]
    tensor[1, 1, 1] = [np.nan, 1.0, 1.0]
    target = np.full(tensor.shape, 7.0)
    normalize(tensor, 3, target)
    assert target[0, 0, 0].tolist() == [7.0, 7.0, 7.0]
    assert target[1, 1, 1].tolist() == [7.0, 7.0, 7.0]
    assert np.allclose(target[0, 1, 0], 1 / 3)


def numpy_normalize(tensor, axis, target):
    """normalize's steps in NumPy itself."""
    sums = np.broadcast_to(tensor.sum(axis=axis, keepdims=True), tensor.shape)
    positive = sums > 0
    target[positive] = tensor[positive] / sums[positive]
    return target


@pytest.mark.parametrize("axis, target_shape", [(2, (2, 2)), (-3, (2, 2)), (0, (3, 2)), (1, (2, 3)), (0, (4,))])
def test_normalize_errors_come_from_numpy(axis, target_shape):
    with pytest.raises(Exception) as numpy_error:
        numpy_normalize(np.ones((2, 2)), axis, np.zeros(target_shape))
    with pytest.raises(Exception) as raised:
        normalize(np.ones((2, 2)), axis, np.zeros(target_shape))
    assert type(raised.value) is type(numpy_error.value)
    assert str(raised.value) == str(numpy_error.value)


def test_vocab_construction_ignores_arguments_and_refuses_pickling():
    vocab = emalign.Vocab(1, "two", three=3)
    assert type(vocab) is emalign.Vocab
    message = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (lambda: pickle.dumps(vocab), lambda: copy.copy(vocab), vocab.__reduce__,
                    lambda: vocab.__setstate__(())):
        with pytest.raises(TypeError, match=message):
            attempt()


def test_vocab_fields_are_native_only_and_seen_by_the_collector():
    from korvo.common.vocab import StringEnumerator

    vocab = emalign.Vocab()
    for field in ["src", "trg", "max_len_src", "max_len_trg", "load_sent_pairs", "init", "ids_pair_to_str_pair"]:
        assert not hasattr(vocab, field)
    enumerators = [r for r in gc.get_referents(vocab) if isinstance(r, StringEnumerator)]
    assert len(enumerators) == 2 and enumerators[0] is not enumerators[1]
    assert all(len(e) == 0 for e in enumerators)
