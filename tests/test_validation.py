import pytest

from korvo.common import validation
from korvo.common.validation import check_argument_type, to_type_names_string


class Meta(type):
    pass


class WithMeta(metaclass=Meta):
    pass


class IntList(list):
    pass


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((int,), {}, "int"),
        (([int],), {}, "int"),
        (((int,),), {}, "int"),
        ((type(None),), {}, "NoneType"),
        ((WithMeta,), {}, "WithMeta"),
        (([int, str],), {}, "int or str"),
        (([int, float, str], "and"), {}, "int, float and str"),
        (([int, float, str, bytes],), {"conjunction": "and"}, "int, float, str and bytes"),
        (((int, str), 3), {}, "int 3 str"),
        (([[int, str]],), {}, "int or str"),
        (([[int, str]], "and"), {}, "int or str"),
        (([int, [str, bytes]], "and"), {}, "int and str or bytes"),
        ((), {"types": IntList([int, bool])}, "int or bool"),
    ],
)
def test_to_type_names_string(args, kwargs, expected):
    assert to_type_names_string(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "types, error, message",
    [
        ([], ValueError, "Expected non-empty list or tuple, but given empty: []"),
        ((), ValueError, "Expected non-empty list or tuple, but given empty: ()"),
        ([int, []], ValueError, "Expected non-empty list or tuple, but given empty: []"),
        ("int", TypeError, "Expected type object, but given non-type object: int"),
        (5, TypeError, "Expected type object, but given non-type object: 5"),
        ([int, 3], TypeError, "Expected type object, but given non-type object: 3"),
        (None, TypeError, "Expected type object, but given non-type object: None"),
    ],
)
def test_to_type_names_string_errors(types, error, message):
    with pytest.raises(error) as info:
        to_type_names_string(types)
    assert str(info.value) == message


def test_list_containing_itself_is_a_recursion_error():
    types = [int]
    types.append(types)
    with pytest.raises(RecursionError):
        to_type_names_string(types)


@pytest.mark.parametrize(
    "val, expected_types",
    [(5, int), (True, int), ("s", (int, str)), (1.5, [float]), (None, type(None)), ([], IntList([list]))],
)
def test_check_argument_type_accepts(val, expected_types):
    assert check_argument_type(val, "arg", expected_types) is True


@pytest.mark.parametrize(
    "val, name, expected_types, message",
    [
        (5, "level", (str, bytes), "Invalid type of argument `level` is given: expected str or bytes, but given int"),
        (1.5, "count", [int, str], "Invalid type of argument `count` is given: expected int or str, but given float"),
        (True, "flag", str, "Invalid type of argument `flag` is given: expected str, but given bool"),
        ("s", 7, [int, float, bytes], "Invalid type of argument `7` is given: expected int, float or bytes, but given str"),
        (WithMeta(), "obj", int, "Invalid type of argument `obj` is given: expected int, but given WithMeta"),
    ],
)
def test_check_argument_type_refuses(val, name, expected_types, message):
    with pytest.raises(TypeError) as info:
        check_argument_type(val, name, expected_types)
    assert info.value.args == (message,)


def test_check_argument_type_keywords():
    assert check_argument_type(expected_types=int, name="n", val=3) is True


@pytest.mark.parametrize(
    "expected_types, error, message",
    [
        ([], ValueError, "Expected non-empty list or tuple, but given empty: ()"),
        ((), ValueError, "Expected non-empty list or tuple, but given empty: ()"),
        ([int, "str"], TypeError, "isinstance() arg 2 must be a type, a tuple of types, or a union"),
        ([int, [str]], TypeError, "isinstance() arg 2 must be a type, a tuple of types, or a union"),
    ],
)
def test_check_argument_type_errors_propagate(expected_types, error, message):
    with pytest.raises(error) as info:
        check_argument_type(1.5, "x", expected_types)
    assert str(info.value) == message


def host_to_type_names_string(types, conjunction="or"):
    pass


def host_check_argument_type(val, name, expected_types):
    pass


@pytest.mark.parametrize(
    "function, host_function, args, kwargs",
    [
        (to_type_names_string, host_to_type_names_string, (), {}),
        (to_type_names_string, host_to_type_names_string, (int, "or", 1), {}),
        (to_type_names_string, host_to_type_names_string, (int,), {"sep": ","}),
        (check_argument_type, host_check_argument_type, (1,), {}),
        (check_argument_type, host_check_argument_type, (1, "x"), {}),
        (check_argument_type, host_check_argument_type, (1, "x", int, 4), {}),
        (check_argument_type, host_check_argument_type, (1, "x"), {"name": "y"}),
    ],
)
def test_argument_errors_are_the_hosts(function, host_function, args, kwargs):
    with pytest.raises(TypeError) as expected:
        host_function(*args, **kwargs)
    with pytest.raises(TypeError) as given:
        function(*args, **kwargs)
    assert str(given.value) == str(expected.value).replace(host_function.__name__, function.__name__)
