import builtins
import collections
import ctypes
import functools
import sys
import types
from collections import OrderedDict

import pytest

from korvo.backends import buildshim
from korvo.common import compat

from helpers import call_error, capi_entry, capsule_name, host_function

CONVERSIONS = [
    "py2_bytes_to_str", "py3_bytes_to_str", "py2_bytes_to_unicode", "py3_bytes_to_unicode",
    "py2_str_to_bytes", "py3_str_to_bytes", "py2_str_to_unicode", "py3_str_to_unicode",
    "py2_unicode_to_bytes", "py3_unicode_to_bytes", "py2_unicode_to_str", "py3_unicode_to_str",
    "py2_to_bytes", "py3_to_bytes", "py2_to_str", "py3_to_str", "py2_to_unicode", "py3_to_unicode",
]
ONE_ARG = "PyObject *(PyObject *)"
THREE_ARGS = "PyObject *(PyObject *, PyObject *, PyObject *)"


class Bytes(bytes):
    pass


class Text(str):
    pass


class EncodesTo(str):
    """Text whose encode method returns a chosen value."""

    result = None

    def encode(self, *args):
        return self.result


class EncodesToBytearray(EncodesTo):
    result = bytearray(b"x")


def entry(name, *argtypes):
    """The C-level table entry `name` as a callable taking `argtypes`."""
    return capi_entry(compat, name, ctypes.py_object, *(argtypes or (ctypes.py_object,)))


def convert_struct(data, converter_func, fallback_func):
    call = entry("convert_struct", ctypes.py_object, ctypes.py_object, ctypes.py_object)
    return call(data, converter_func, fallback_func)


def check(func, arg, expected):
    """Calls func(arg) and compares with `expected`: a value (equal and of the
    same type) or an (exception type, exact message or None) pair."""
    if isinstance(expected, tuple) and isinstance(expected[0], type) and issubclass(expected[0], Exception):
        error, message = expected
        with pytest.raises(error) as info:
            func(arg)
        if message is not None:
            assert str(info.value) == message
        return
    result = func(arg)
    assert type(result) is type(expected)
    assert result == expected


def case_ids(cases):
    return [f"{name}-{type(arg).__name__}-{index}" for index, (name, arg, _) in enumerate(cases)]


def no_attr(method):
    return (AttributeError, f"'NoneType' object has no attribute '{method}'")


def bad_arg(name, expected, got):
    return (TypeError, f"Argument '{name}' has incorrect type (expected {expected}, got {got})")


HOST_VISIBLE_CASES = [
    ("to_str", b"a\xff", "a\\xff"),
    ("to_str", b"", ""),
    ("to_str", None, "None"),
    ("to_str", 5, "5"),
    ("to_str", Text("t"), "t"),
    ("to_str", Bytes(b"x"), "b'x'"),
    ("to_str", bytearray(b"ab"), "bytearray(b'ab')"),
    ("to_unicode", b"\xc3\xa9", "\xe9"),
    ("to_unicode", b"a\xff", (UnicodeDecodeError, None)),
    ("to_unicode", None, "None"),
    ("to_unicode", Bytes(b"\xc3\xa9"), "\xe9"),
    ("to_unicode", bytearray(b"ab"), "bytearray(b'ab')"),
    ("to_bytes", "\xe9", b"\xc3\xa9"),
    ("to_bytes", Text("\xe9"), b"\xc3\xa9"),
    ("to_bytes", 5, b"5"),
    ("to_bytes", None, b"None"),
    ("to_bytes", "a\ud800", (UnicodeEncodeError, None)),
    ("to_bytes", Bytes(b"x"), (TypeError, "Expected bytes, got Bytes")),
    ("to_bytes", bytearray(b"ab"), b"bytearray(b'ab')"),
    ("bytes_to_str", b"a\xff", "a\\xff"),
    ("bytes_to_str", b"", ""),
    ("bytes_to_str", None, no_attr("decode")),
    ("bytes_to_str", bytearray(b"ab"), bad_arg("b", "bytes", "bytearray")),
    ("bytes_to_str", Bytes(b"x"), bad_arg("b", "bytes", "Bytes")),
    ("bytes_to_str", "text", bad_arg("b", "bytes", "str")),
    ("unicode_to_str", "t", "t"),
    ("unicode_to_str", None, "None"),
    ("unicode_to_str", Text("t"), bad_arg("u", "str", "Text")),
    ("unicode_to_str", b"t", bad_arg("u", "str", "bytes")),
]


@pytest.mark.parametrize("name, arg, expected", HOST_VISIBLE_CASES, ids=case_ids(HOST_VISIBLE_CASES))
def test_host_visible_conversions(name, arg, expected):
    check(getattr(compat, name), arg, expected)


@pytest.mark.parametrize("name, value", [("to_str", "text"), ("to_unicode", "text"), ("to_bytes", b"bytes"),
                                         ("unicode_to_str", "text")])
def test_values_of_the_target_type_come_back_themselves(name, value):
    assert getattr(compat, name)(value) is value


@pytest.mark.parametrize("name, keyword, value, expected", [
    ("to_bytes", "o", "x", b"x"),
    ("to_str", "o", b"x", "x"),
    ("to_unicode", "o", b"x", "x"),
    ("bytes_to_str", "b", b"x", "x"),
    ("unicode_to_str", "u", "x", "x"),
])
def test_conversions_take_one_argument_by_position_or_keyword(name, keyword, value, expected):
    func = getattr(compat, name)
    assert func(**{keyword: value}) == expected
    host = host_function(name, keyword)
    for args, kwargs in [((), {}), ((value, value), {}), ((), {keyword + "x": value}),
                         ((value,), {keyword: value})]:
        assert call_error(func, *args, **kwargs) == call_error(host, *args, **kwargs)


def test_module_namespace():
    assert compat.collections is collections
    assert compat.sys is sys
    assert compat.types is types
    assert compat.functools is functools
    assert compat._buildshim is buildshim
    assert compat.range is builtins.range
    assert compat.reduce is functools.reduce
    assert compat.zip is builtins.zip
    assert compat.MethodType is getattr(compat, "__py3__MethodType")
    for name in CONVERSIONS + ["convert_struct"]:
        assert not hasattr(compat, name), name


def test_method_type_binds_with_or_without_cls():
    class Thing:
        pass

    thing = Thing()

    def method(self, extra=None):
        return self, extra

    for bound in (compat.MethodType(method, thing), compat.MethodType(method, thing, Thing),
                  compat.MethodType(function=method, instance=thing, cls=None)):
        assert isinstance(bound, types.MethodType)
        assert bound.__self__ is thing and bound.__func__ is method
        assert bound(1) == (thing, 1)
    host = host_function("__py3__MethodType", "function, instance, cls=None")
    for args, kwargs in [((method,), {}), ((), {}), ((method, thing, Thing, None), {}),
                         ((method, thing), {"self": thing}), ((method, thing), {"function": method})]:
        assert call_error(compat.MethodType, *args, **kwargs) == call_error(host, *args, **kwargs)


def test_method_type_looks_up_types_at_every_call(monkeypatch):
    monkeypatch.setattr(compat, "types", types.SimpleNamespace(MethodType=lambda f, i: ("bound", f, i)))
    assert compat.MethodType(len, 1, 2) == ("bound", len, 1)
    monkeypatch.delattr(compat, "types")
    with pytest.raises(NameError, match="^name 'types' is not defined$"):
        compat.MethodType(len, 1)


def test_capi_table_order_and_signatures():
    # The table is published in this order, which its binders may rely on.
    assert list(compat.__capi__) == CONVERSIONS + ["__py3__MethodType", "convert_struct"]
    for name in CONVERSIONS:
        assert capsule_name(compat.__capi__[name]) == ONE_ARG, name
    assert capsule_name(compat.__capi__["__py3__MethodType"]) == THREE_ARGS
    assert capsule_name(compat.__capi__["convert_struct"]) == THREE_ARGS


ENTRY_CASES = [
    ("py2_bytes_to_str", b"a\xff", b"a\xff"),
    ("py2_bytes_to_str", None, None),
    ("py3_bytes_to_str", b"a\xff", "a\\xff"),
    ("py3_bytes_to_str", Bytes(b"a\xff"), "a\\xff"),
    ("py3_bytes_to_str", None, no_attr("decode")),
    ("py2_bytes_to_unicode", b"\xc3\xa9", "\xe9"),
    ("py2_bytes_to_unicode", b"\xff", (UnicodeDecodeError, None)),
    ("py3_bytes_to_unicode", Bytes(b"\xc3\xa9"), "\xe9"),
    ("py3_bytes_to_unicode", None, no_attr("decode")),
    ("py2_str_to_unicode", b"\xff", (UnicodeDecodeError, None)),
    ("py2_str_to_unicode", None, no_attr("decode")),
    ("py2_str_to_bytes", 5, 5),
    ("py3_str_to_bytes", "a\ud800\xe9", b"a\\ud800\xc3\xa9"),
    ("py3_str_to_bytes", None, no_attr("encode")),
    ("py3_str_to_bytes", 5, (TypeError, "Expected str, got int")),
    ("py3_str_to_unicode", None, "None"),
    ("py3_str_to_unicode", 5, 5),
    ("py2_unicode_to_bytes", "\xe9", b"\xc3\xa9"),
    ("py2_unicode_to_bytes", "\ud800", (UnicodeEncodeError, None)),
    ("py3_unicode_to_bytes", Text("\xe9"), b"\xc3\xa9"),
    ("py3_unicode_to_bytes", None, no_attr("encode")),
    ("py2_unicode_to_str", "\ud800", (UnicodeEncodeError, None)),
    ("py2_unicode_to_str", b"x", (TypeError, "Expected str, got bytes")),
    ("py3_unicode_to_str", Text("t"), "t"),
    ("py3_unicode_to_str", 5, "5"),
    ("py2_to_bytes", "\xe9", b"\xc3\xa9"),
    ("py2_to_bytes", 3, b"\0\0\0"),
    ("py2_to_bytes", EncodesTo("x"), None),
    ("py2_to_bytes", EncodesToBytearray("x"), (TypeError, "Expected bytes, got bytearray")),
    ("py3_to_bytes", Bytes(b"x"), (TypeError, "Expected bytes, got Bytes")),
    ("py2_to_str", [1, 2], b"\x01\x02"),
    ("py2_to_str", "x", (TypeError, "string argument without an encoding")),
    ("py3_to_str", b"a\xff", "a\\xff"),
    ("py2_to_unicode", b"\xc3\xa9", "\xe9"),
    ("py2_to_unicode", b"\xff", (UnicodeDecodeError, None)),
    ("py2_to_unicode", Bytes(b"x"), "b'x'"),
    ("py3_to_unicode", Bytes(b"\xc3\xa9"), "\xe9"),
]


@pytest.mark.parametrize("name, arg, expected", ENTRY_CASES, ids=case_ids(ENTRY_CASES))
def test_capi_conversions(name, arg, expected):
    check(entry(name), arg, expected)


@pytest.mark.parametrize("name, value", [("py2_bytes_to_str", b"bytes"), ("py2_str_to_bytes", b"bytes"),
                                         ("py3_to_bytes", b"bytes"), ("py3_str_to_unicode", "text"),
                                         ("py3_to_str", "text"), ("py2_to_unicode", "text")])
def test_capi_identity_conversions(name, value):
    assert entry(name)(value) is value


@pytest.mark.parametrize("name", ["py3_bytes_to_str", "py2_bytes_to_unicode", "py3_bytes_to_unicode",
                                  "py2_str_to_unicode"])
@pytest.mark.parametrize("value", [bytearray(b"ab"), memoryview(b"ab"), "ab", 5, object()])
def test_capi_byte_readers_refuse_non_bytes(name, value):
    with pytest.raises(TypeError, match=rf"^Expected bytes, got {type(value).__name__}$"):
        entry(name)(value)


def test_capi_method_binder_with_null_or_given_cls():
    def method(self):
        return self

    binder = entry("__py3__MethodType", ctypes.py_object, ctypes.py_object, ctypes.c_void_p)
    assert binder(method, 7, None)() == 7
    binder = entry("__py3__MethodType", ctypes.py_object, ctypes.py_object, ctypes.py_object)
    assert binder(method, 7, int)() == 7


def swap(pair):
    return pair[1], pair[0]


def fallback(value):
    return ("fallback", value)


@pytest.mark.parametrize("data, converter, expected", [
    ({1: "a", 2: "b"}, swap, {"a": 1, "b": 2}),
    (OrderedDict([(1, "a")]), swap, OrderedDict([("a", 1)])),
    ([1, 2, 3], lambda x: x * 10, [10, 20, 30]),
    ((1, 2), lambda x: x + 1, (2, 3)),
    ({1, 2}, lambda x: -x, {-1, -2}),
    ([[1, 2], [3]], len, [2, 1]),
    ([], len, []),
    (5, len, ("fallback", 5)),
    (None, len, ("fallback", None)),
    ("abc", len, ("fallback", "abc")),
    (Text("abc"), len, ("fallback", Text("abc"))),
    (b"abc", len, ("fallback", b"abc")),
    (bytearray(b"abc"), len, ("fallback", bytearray(b"abc"))),
])
def test_convert_struct(data, converter, expected):
    result = convert_struct(data, converter, fallback)
    assert type(result) is type(expected)
    assert result == expected


def test_convert_struct_passes_converter_errors_through():
    def failing(item):
        raise KeyError("converter")

    with pytest.raises(KeyError, match="converter"):
        convert_struct([1], failing, fallback)


def test_convert_struct_looks_up_collections_at_every_call(monkeypatch):
    class Never:
        pass

    abc = types.SimpleNamespace(Mapping=Never, Iterable=Never)
    monkeypatch.setattr(compat, "collections", types.SimpleNamespace(abc=abc))
    assert convert_struct([1], len, fallback) == ("fallback", [1])
    monkeypatch.delattr(compat, "collections")
    with pytest.raises(NameError, match="^name 'collections' is not defined$"):
        convert_struct([1], len, fallback)


@pytest.mark.parametrize("major", [2, 4])
def test_load_refused_on_other_major_versions(run_python, major):
    code = f"""
import collections, sys
real = sys.version_info
sys.version_info = collections.namedtuple("V", "major minor micro releaselevel serial")({major}, 0, 0, "final", 0)
try:
    import korvo.common.compat
except SystemError as error:
    assert str(error) == "Unsupported python version: " + sys.version
else:
    raise AssertionError("loaded")
sys.version_info = real
assert "korvo.common.compat" not in sys.modules
"""
    run_python(code)
