import ctypes

import pytest

from korvo.common import numbers

from helpers import call_error, capi_entry, host_function


@pytest.mark.parametrize(
    "value, margin, expected",
    [
        ("5", 0.0, 5),
        ("5.0", 0.0, 5),
        (7, 0.0, 7),
        (True, 0.0, 1),
        (" 12 ", 0.0, 12),
        ("1e3", 0.0, 1000),
        (b"2.5", 0.0, 2.5),
        (2.5, 0.0, 2.5),
        (2.5, 0.5, 2),
        (3.5, 0.5, 4),
        (-2.5, 0.5, -2),
        # the margin is held in single precision
        ("2.1", 0.1, 2),
        ("3.01", 0.01, 3.01),
        (4.0, -1.0, 4.0),
        (2**53 + 1, 0.0, 2**53 + 1),
        (2**53 + 1, -1.0, float(2**53)),
        (2.0**60, 0.0, 2**60),
    ],
)
def test_to_number(value, margin, expected):
    result = numbers.toNumber(value, margin)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("nan", ValueError, "cannot convert float NaN to integer"),
        ("inf", OverflowError, "cannot convert float infinity to integer"),
        ("abc", ValueError, "could not convert string to float: 'abc'"),
        (None, TypeError, None),
    ],
)
def test_to_number_errors(value, error, message):
    with pytest.raises(error) as info:
        numbers.toNumber(value)
    if message:
        assert str(info.value) == message


def test_to_number_float_conversion_must_give_a_float():
    class Odd:
        def __float__(self):
            return "x"

    with pytest.raises(TypeError, match=r"^__float__ returned non-float \(type str\)$"):
        numbers.toNumber(Odd())
    with pytest.raises(TypeError):
        numbers.toNumber(1.0, "wide")


@pytest.mark.parametrize(
    "n, length, byteorder, expected",
    [
        (1, 2, "big", b"\x00\x01"),
        (1, 2, "little", b"\x01\x00"),
        (255, 1, "big", b"\xff"),
        (0, 0, "big", b""),
        (2.9, 2.2, "big", b"\x00\x02"),
    ],
)
def test_int_to_bytes(n, length, byteorder, expected):
    assert numbers.intToBytes(n, length, byteorder) == expected


@pytest.mark.parametrize(
    "data, byteorder, expected",
    [
        (b"\x01\x00", "big", 256),
        (b"\x01\x00", "little", 1),
        (b"", "big", 0),
        (b"\xff" * 16, "big", 2**128 - 1),
    ],
)
def test_int_from_bytes(data, byteorder, expected):
    assert numbers.intFromBytes(data, byteorder) == expected


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: numbers.intToBytes(256, 1), OverflowError, "int too big to convert"),
        (lambda: numbers.intToBytes(-1, 1), OverflowError, None),
        (lambda: numbers.intToBytes(1, 1, b"big"), TypeError,
         "Argument 'byteorder' has incorrect type (expected str, got bytes)"),
        (lambda: numbers.intToBytes("1", 1), TypeError, "an integer is required"),
        (lambda: numbers.intToBytes(None, 1), TypeError, "an integer is required"),
        (lambda: numbers.intToBytes(1, None), TypeError, "an integer is required"),
        (lambda: numbers.intToBytes(1, 2, None), TypeError, call_error((1).to_bytes, 2, None)),
        (lambda: numbers.intToBytes(2**70, 1), OverflowError, None),
        (lambda: numbers.intFromBytes(bytearray(b"\x01")), TypeError,
         "Argument 'b' has incorrect type (expected bytes, got bytearray)"),
        (lambda: numbers.intFromBytes(b"\x01", "middle"), ValueError, None),
        (lambda: numbers.intFromBytes(None), TypeError, None),
        (lambda: numbers.__py2__intToBytes(256, 1), OverflowError, "int too big to convert"),
        (lambda: numbers.__py2__intToBytes(255, 1), AttributeError, None),
        (lambda: numbers.__py2__intToBytes(255, 1, None), AttributeError, None),
        (lambda: numbers.__py2__intToBytes(None, 1), TypeError, "an integer is required"),
        (lambda: numbers.__py2__intFromBytes(b"\x01"), AttributeError, None),
    ],
)
def test_packing_errors_are_raised(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message:
        assert str(info.value) == message


def test_arguments_by_keyword():
    assert numbers.toNumber(margin=0.5, num_any=2.5) == 2
    assert numbers.intToBytes(byteorder="little", length=2, n=1) == b"\x01\x00"
    assert numbers.intFromBytes(byteorder="little", b=b"\x01\x00") == 1


SIGNATURES = {
    "toNumber": "num_any, margin=0.0",
    "__py2__intToBytes": "n, length, byteorder='big'",
    "__py3__intToBytes": "n, length, byteorder='big'",
    "__py2__intFromBytes": "b, byteorder='big'",
    "__py3__intFromBytes": "b, byteorder='big'",
}


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("toNumber", (), {}),
        ("toNumber", (1, 0.0, 2), {}),
        ("toNumber", (1,), {"num_any": 1}),
        ("__py3__intToBytes", (), {}),
        ("__py3__intToBytes", (1,), {"byteorder": "big"}),
        ("__py3__intToBytes", (1, 2, "big", 4), {}),
        ("__py2__intToBytes", (1, 2), {"order": "big"}),
        ("__py3__intFromBytes", (), {"byteorder": "big"}),
        ("__py2__intFromBytes", (b"", "big"), {"b": b""}),
    ],
)
def test_argument_errors_are_the_hosts(name, args, kwargs):
    expected = call_error(host_function(name, SIGNATURES[name]), *args, **kwargs)
    assert call_error(getattr(numbers, name), *args, **kwargs) == expected


def test_py2_int_to_bytes_asserts_non_negative(run_python):
    run_python("""
        from korvo.common import numbers
        try:
            numbers.__py2__intToBytes(-1, 1)
        except AssertionError:
            pass
        else:
            raise SystemExit("no assertion")
    """)
    # With assertions off the check is skipped and the codec step fails.
    proc = run_python("from korvo.common import numbers; numbers.__py2__intToBytes(-1, 1)", check=False,
                      env={"PYTHONOPTIMIZE": "1"})
    assert "AttributeError" in proc.stderr


def test_module_set_up():
    assert numbers.intToBytes is numbers.__py3__intToBytes
    assert numbers.intFromBytes is numbers.__py3__intFromBytes
    assert numbers.__doc__ == "functions for numbers"
    assert numbers.logger.name == "korvo.common.numbers"
    # The table is published in this order.
    assert list(numbers.__capi__) == [
        "toNumber", "__py2__intToBytes", "__py3__intToBytes", "__py2__intFromBytes", "__py3__intFromBytes",
    ]


def test_c_level_entries_take_defaults_for_null_arguments():
    to_number = capi_entry(numbers, "toNumber", ctypes.py_object, ctypes.py_object, ctypes.POINTER(ctypes.c_float))
    assert to_number("2.0", None) == 2
    assert to_number(2.5, ctypes.pointer(ctypes.c_float(0.5))) == 2
    to_bytes = capi_entry(numbers, "__py3__intToBytes", ctypes.py_object, ctypes.c_long, ctypes.c_int, ctypes.py_object)
    assert to_bytes(1, 2, ctypes.py_object()) == b"\x00\x01"
    from_bytes = capi_entry(numbers, "__py3__intFromBytes", ctypes.py_object, ctypes.py_object, ctypes.py_object)
    assert from_bytes(b"\x01\x00", "little") == 1
    with pytest.raises(TypeError):
        from_bytes(None, "big")
