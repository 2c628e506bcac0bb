"""help() and inspect.signature on every host-visible function, class and method."""
import importlib
import inspect

import pytest

MODULES = [
    "korvo.backends.buildshim", "korvo.common.compat", "korvo.common.colors", "korvo.common.validation",
    "korvo.common.dialog", "korvo.common.environ", "korvo.common.numbers", "korvo.common.files",
    "korvo.common.progress", "korvo.common.logging", "korvo.smt.trans_models.records", "korvo.smt.trans_models.filter",
    "korvo.smt.trans_models.bridgerules", "korvo.smt.trans_models.rulemorph", "korvo.smt.trans_models.tables",
]


def own_names(module):
    for name, value in vars(module).items():
        if name.startswith("__") or getattr(value, "__module__", None) != module.__name__:
            continue
        yield name, value


def functions():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in own_names(module):
            if inspect.isbuiltin(value):
                yield f"{module_name}.{name}", value


def classes():
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in own_names(module):
            if isinstance(value, type):
                yield f"{module_name}.{name}", value


@pytest.mark.parametrize("name, function", list(functions()), ids=lambda v: v if isinstance(v, str) else "")
def test_functions_have_a_signature_and_a_documentation_text(name, function):
    signature = inspect.signature(function)
    assert function.__doc__
    own_text = function.__doc__.splitlines()[0]
    if own_text.startswith(function.__name__ + "("):
        # Our own texts start with the real signature line, then say more.
        assert own_text == f"{function.__name__}{signature}"
        assert len(function.__doc__.splitlines()) > 2


@pytest.mark.parametrize("name, cls", list(classes()), ids=lambda v: v if isinstance(v, str) else "")
def test_classes_and_their_methods_are_documented(name, cls):
    assert cls.__doc__, name
    for attr, value in vars(cls).items():
        if attr.startswith("__") and attr not in ("__init__", "__iter__", "__enter__", "__exit__"):
            continue
        if callable(value) or isinstance(value, property):
            assert getattr(value, "__doc__", None), f"{name}.{attr}"


@pytest.mark.parametrize("function, text", [
    ("korvo.common.logging.getColorLogger", "(name, level_mode='auto', add_handler='auto')"),
    ("korvo.common.logging.using_config", "(loggers, debug=None, quiet=None)"),
    ("korvo.common.logging.debug_print", "(val=None, limit=0, offset=0)"),
    ("korvo.common.progress.view", "(source, header=None, max_count=-1, env=True)"),
    ("korvo.common.files.castFile", "(anyFile, /)"),
])
def test_signatures_show_the_parameters(function, text):
    module, _, name = function.rpartition(".")
    assert str(inspect.signature(getattr(importlib.import_module(module), name))) == text


def test_method_signatures_count_self():
    from korvo.common import progress
    assert str(inspect.signature(progress.SpeedCounter.add)) == "(self, /, count=1, view=False)"
    counter = progress.SpeedCounter(force=False)
    assert str(inspect.signature(counter.add)) == "(count=1, view=False)"


@pytest.mark.parametrize("cls, text", [
    ("korvo.common.config.Config", "(conf=None, **others)"),
    ("korvo.common.environ.StackHolder", "(affect_system=True)"),
    ("korvo.common.logging.LoggingConfig", "(loggers=None)"),
    ("korvo.common.logging.FilterCondition", "(**kwargs)"),
    ("korvo.common.logging.ColorizingFormatter", "(fmt=None, datefmt=None)"),
    ("korvo.common.vocab.StringEnumerator", "()"),
    ("korvo.smt.align.emalign1.Model1Trainer", "(conf, **others)"),
    ("korvo.smt.align.emalign2.Model2", "()"),
])
def test_constructors_show_their_parameters(cls, text):
    module, _, name = cls.rpartition(".")
    assert str(inspect.signature(getattr(importlib.import_module(module), name))) == text


def test_a_subclass_constructor_is_described_by_its_own_init():
    from korvo.common.config import Config

    class Settings(Config):
        def __init__(self, path, strict=False):
            super().__init__()

    assert str(inspect.signature(Settings)) == "(path, strict=False)"


@pytest.mark.parametrize("module", [
    "korvo.common.compat", "korvo.common.colors", "korvo.common.dialog", "korvo.common.logging",
    "korvo.smt.trans_models.records", "korvo.smt.trans_models.tables", "korvo.metrics.bleu", "korvo.metrics.ribes",
    "korvo.commands.dealout", "korvo.commands.awaitpath", "korvo.commands.langsniff", "korvo.commands.fullpath",
])
def test_modules_say_what_they_are(module):
    doc = importlib.import_module(module).__doc__
    assert doc and doc.strip() == doc and "\n" not in doc


# The documentation texts that the modules' own descriptions give word for
# word, where no other test of the module reads them.
@pytest.mark.parametrize("module, text", [
    ("korvo.common.validation", "\n    Utility functions for validation\n"),
    ("korvo.smt.trans_models.rulemorph", "function converting rule table"),
    ("korvo.smt.trans_models.bridgerules", "glue rules extracting function"),
])
def test_module_documentation_texts(module, text):
    assert importlib.import_module(module).__doc__ == text


def resolve(dotted):
    parts = dotted.split(".")
    for i in range(len(parts), 0, -1):
        try:
            value = importlib.import_module(".".join(parts[:i]))
        except ImportError:
            continue
        for part in parts[i:]:
            value = getattr(value, part)
        return value


@pytest.mark.parametrize("name, text", [
    ("korvo.common.config.Config.update", "(self, /, mapping=None, **others)"),
    ("korvo.common.config.Config.get", "(self, /, key, default=None)"),
    ("korvo.common.config.Config.has", "(self, /, keys)"),
    ("korvo.common.config.Config.setdefault", "(self, /, key, value)"),
    ("korvo.common.config.Config.to_json", "(self, /, indent=None)"),
    ("korvo.common.config.Config.load_json", "(self, /, text, override=False)"),
    ("korvo.common.vocab.StringEnumerator.append", "(self, /, s)"),
    ("korvo.common.vocab.StringEnumerator.str2id", "(self, /, s)"),
    ("korvo.common.vocab.StringEnumerator.id2str", "(self, /, id)"),
    ("korvo.common.environ.push", "(Class=<class 'korvo.common.environ.StackHolder'>, **args)"),
    ("korvo.common.environ.StackHolder.clear", "(self, /)"),
    ("korvo.common.environ.StackHolder.unset", "(self, /, key)"),
    ("korvo.common.logging.LoggingConfig.set_loggers", "(self, /, loggers)"),
    ("korvo.common.logging.LoggingConfig.set_debug", "(self, /, enable=True)"),
    ("korvo.common.logging.LoggingConfig.unset_debug", "(self, /)"),
    ("korvo.common.logging.LoggingConfig.set_quiet", "(self, /, enable=True)"),
    ("korvo.common.logging.LoggingConfig.unset_quiet", "(self, /)"),
    ("korvo.smt.align.emalign.Vocab", "(*args, **kwargs)"),
    ("korvo.smt.align.emalign.Model", "()"),
    ("korvo.smt.align.emalign.Trainer", "(conf, **others)"),
    ("korvo.smt.align.emalign1.Model1", "()"),
    ("korvo.smt.align.emalign1.Model1Trainer", "(conf, **others)"),
    ("korvo.smt.align.emalign2.Model2", "()"),
    ("korvo.smt.align.emalign2.Model2Trainer", "(conf, **others)"),
])
def test_methods_and_constructors_have_signatures(name, text):
    value = resolve(name)
    assert str(inspect.signature(value)) == text
    assert value.__doc__

