"""Pieces shared by several test modules (imported by name: pytest puts this
folder on sys.path)."""
import contextlib
import ctypes
import itertools
import logging
import os
import sys
import os
import signal
import subprocess
import time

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


def interrupted_command(argv, cwd, fifo, line):
    """Runs the command `argv` in `cwd` reading the FIFO `fifo` (made here),
    which gets a thousand copies of `line` and stays open; sends the command
    SIGINT once its output's temporary file is there (or after a few seconds
    without one) and returns the finished process."""
    os.mkfifo(cwd / fifo)
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    with open(cwd / fifo, "w") as feed:
        feed.write(line * 1000)
        feed.flush()
        for _ in range(500):
            if any(name.startswith(".korvo-") for name in os.listdir(cwd)):
                break
            time.sleep(0.01)
        process.send_signal(signal.SIGINT)
        process.communicate(timeout=60)
    return process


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


# The word-order score's placement rules written out in plain host code: the
# oracle of the tests and of bench/metrics.py for the fast path and for
# sentences of other token and sequence types.
def context_positions(context, target):
    """The start positions, ascending, at which `context` occurs in `target`."""
    return [left for left in range(len(target)) if context == target[left:left + len(context)]]


def placement_orders(hyp, ref):
    """The reference positions of the words of `hyp` that align by unique
    words or unique contexts."""
    orders = []
    for i, word in enumerate(hyp):
        if hyp.count(word) == 1 and ref.count(word) == 1:
            orders.append(ref.index(word))
            continue
        for length in range(2, len(hyp)):
            right = hyp[i:i + length]
            left = hyp[i - length + 1:i + 1] if i - length + 1 >= 0 else hyp[0:0]
            rh, rr = context_positions(right, hyp), context_positions(right, ref)
            lh, lr = context_positions(left, hyp), context_positions(left, ref)
            if len(rh) == 1 and len(rr) == 1:
                orders.append(rr[0])
                break
            if len(lh) == 1 and len(lr) == 1:
                orders.append(lr[0] + length - 1)
                break
            if not rr and not lr:
                break
    return orders


def placement_tau(orders):
    """The share of ascending pairs of `orders`; 0.0 for none, 1.0 for one."""
    n = len(orders)
    if n < 2:
        return float(n)
    ascending = sum(1 for a, b in itertools.combinations(orders, 2) if a < b)
    return ascending / (n * (n - 1) / 2.0)


def console_script(name):
    """The path of the package's console script `name`: beside the
    interpreter that runs the tests, so that the suite runs the commands of
    the environment it tests, activated or not."""
    return os.path.join(os.path.dirname(sys.executable), name)
