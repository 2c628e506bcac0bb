"""Pieces shared by several test modules (imported by name: pytest puts this
folder on sys.path)."""
import contextlib
import ctypes
import logging

# Own function objects (indexing makes new ones), so other code's settings
# for the shared pythonapi attributes stay untouched.
_get_name = ctypes.pythonapi["PyCapsule_GetName"]
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi["PyCapsule_GetPointer"]
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name(capsule):
    """The signature text a C-level table entry is published under."""
    return _get_name(capsule).decode()


def capsule_pointer(module, name):
    """The signature text and the address of the entry `name` of the C-level
    table of `module`."""
    capsule = module.__capi__[name]
    signature = _get_name(capsule)
    return signature.decode(), _get_pointer(capsule, signature)


def capi_entry(module, name, restype, *argtypes):
    """The entry `name` of the C-level table of `module` as a callable."""
    return ctypes.PYFUNCTYPE(restype, *argtypes)(capsule_pointer(module, name)[1])


class Records(logging.Handler):
    """Keeps every record it handles."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    @property
    def messages(self):
        return [record.getMessage() for record in self.records]


class LevelsAndMessages(logging.Handler):
    """Keeps (level name, message) of every record it handles in `lines`."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@contextlib.contextmanager
def kept_records(logger, handler=None):
    """`handler` (a new Records by default) on `logger`, which lets debug
    records through while the block runs; the logger is restored after."""
    handler = Records() if handler is None else handler
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def host_function(name, parameters):
    """A plain host-language function `name` with the parameter list
    `parameters`, whose call errors are the host's own."""
    namespace = {}
    exec(f"def {name}({parameters}):\n    pass", namespace)
    return namespace[name]


def call_error(func, /, *args, **kwargs):
    """The message of the TypeError that calling `func` raises."""
    try:
        func(*args, **kwargs)
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{func!r} accepted {args!r} {kwargs!r}")
