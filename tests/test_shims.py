import logging

import pytest

from korvo.backends import buildshim, logshim

from helpers import call_error, host_function

PLACEHOLDERS = ["bint", "double", "float", "int", "long", "longlong", "size_t", "uchar", "uint", "ulong"]


def test_without_accelerator_flags_and_placeholders():
    assert buildshim.available is False
    assert buildshim.compiled is False
    for name in PLACEHOLDERS:
        assert getattr(buildshim, name) is None, name
    assert buildshim.locals is buildshim._dummy_decorator_with_arguments
    assert buildshim.returns is buildshim._dummy_decorator_with_arguments
    for name in ("address", "typedef", "struct"):
        assert getattr(buildshim, name) is buildshim._dummy_function


def test_dummy_decorators_return_the_function_itself():
    def func():
        return 1

    assert buildshim.locals(x=None)(func) is func
    assert buildshim.locals(n=buildshim.size_t)(func) is func
    assert buildshim.returns(None)(func) is func
    assert buildshim.locals()(func) is func
    assert buildshim.locals() is not buildshim.locals()
    assert buildshim.locals().__name__ == "_dummy_decorator"
    assert buildshim._dummy_decorator_without_arguments(func) is func
    assert buildshim.locals()(func=func) is func
    assert buildshim._dummy_decorator_without_arguments(func=func) is func


@pytest.mark.parametrize(
    "args, kwargs", [((), {}), ((1, 2), {}), ((), {"function": 1}), ((1,), {"func": 1})]
)
@pytest.mark.parametrize(
    "decorator, name",
    [(buildshim.locals(), "_dummy_decorator"),
     (buildshim._dummy_decorator_without_arguments, "_dummy_decorator_without_arguments")],
)
def test_dummy_decorator_argument_errors_are_the_hosts(decorator, name, args, kwargs):
    assert call_error(decorator, *args, **kwargs) == call_error(host_function(name, "func"), *args, **kwargs)


@pytest.mark.parametrize("name", ["_dummy_decorator_with_arguments", "_dummy_function"])
def test_any_arguments_but_keyword_names_must_be_text(name):
    func = getattr(buildshim, name)
    func(1, 2, a=3)
    host = host_function(name, "*args, **kwargs")
    assert call_error(lambda: func(**{1: 2})) == call_error(lambda: host(**{1: 2})) == "keywords must be strings"


@pytest.mark.parametrize("args, kwargs", [((), {}), ((), {"a": 1}), ((1,), {}), ((1, 2), {})])
def test_dummy_function_returns_none(args, kwargs):
    assert buildshim.struct(*args, **kwargs) is None
    assert buildshim.address(*args, **kwargs) is None
    assert buildshim.typedef(*args, **kwargs) is None


ACCEL_SETUP = """
import sys, types
pkg = types.ModuleType("korvo.backends.accelerator")
{body}
sys.modules["korvo.backends.accelerator"] = pkg
from korvo.backends import buildshim
"""


def test_with_accelerator_takes_over_public_names(run_python):
    body = """
pkg.compiled = False
pkg.locals = lambda **kw: (lambda f: f)
pkg.returns = lambda t: (lambda f: f)
pkg.size_t = "size_t"
pkg._private = 1
"""
    code = ACCEL_SETUP.format(body=body) + """
assert buildshim.available is True and buildshim.compiled is True
assert buildshim.locals is pkg.locals and buildshim.size_t == "size_t"
assert not hasattr(buildshim, "_private")
for name in ("_dummy_function", "_dummy_decorator_with_arguments", "struct", "float"):
    assert not hasattr(buildshim, name), name
"""
    run_python(code)


def test_with_accelerator_all_list_limits_names(run_python):
    body = """
pkg.__all__ = ["locals"]
pkg.locals = lambda **kw: (lambda f: f)
pkg.returns = "not exported"
"""
    code = ACCEL_SETUP.format(body=body) + """
assert buildshim.locals is pkg.locals
assert not hasattr(buildshim, "returns")
"""
    run_python(code)


@pytest.mark.parametrize("body, check", [
    # A name without a UTF-8 form is a public name like any other.
    ('pkg.locals = lambda **kw: (lambda f: f)\nsetattr(pkg, "\\ud800", 1)',
     'buildshim.available is True and getattr(buildshim, "\\ud800") == 1'),
    # A key that is no name is refused, as `import *` refuses it.
    ("vars(pkg)[1] = 1", "buildshim.available is False and buildshim.struct() is None"),
])
def test_accelerator_names_that_are_no_plain_text(run_python, body, check):
    run_python(ACCEL_SETUP.format(body=body) + f"assert {check}\n")


def test_accelerator_raising_on_import_counts_as_absent(run_python):
    code = """
import sys, importlib.abc, importlib.machinery

class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        if name == "korvo.backends.accelerator":
            return importlib.machinery.ModuleSpec(name, self)
    def create_module(self, spec):
        return None
    def exec_module(self, module):
        module.locals = "partial"
        raise RuntimeError("broken accelerator")

sys.meta_path.insert(0, Broken())
from korvo.backends import buildshim
assert buildshim.available is False and buildshim.compiled is False
assert buildshim.locals is buildshim._dummy_decorator_with_arguments
assert buildshim.struct() is None
"""
    run_python(code)


def test_logshim_is_the_host_facility():
    assert logshim.getLogger is logging.getLogger
    assert logshim.DEBUG == logging.DEBUG
    assert logshim.getLogger("korvo.test.shim") is logging.getLogger("korvo.test.shim")
    assert set(logging.__all__) <= set(dir(logshim))
