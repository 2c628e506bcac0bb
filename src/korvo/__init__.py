"""korvo: statistical machine translation and parallel-corpus preparation."""
import os as _os
import sys as _sys

# The interpreter's own signal module, loaded before any script runs: the
# `signal` module around it takes a while to import, a while in which a
# signal would still print a traceback.
import _signal


def _interrupted_while_starting(signum, frame):
    """Ends a command that a signal reaches before its run has begun, as a
    run ends: one line, and the exit status of the signal, with no
    traceback of the imports it cut short."""
    package_logger = globals().get("logger")
    if package_logger is None:
        _sys.stderr.write("interrupted\n")
    else:
        package_logger.error("interrupted")
    raise SystemExit(128 + signum)


def _end_on_signals_while_starting():
    """The console scripts (all named korvo-*) import this package first of
    all: from here on, until a command's run takes the signals over, SIGINT,
    SIGTERM and SIGHUP end the command. A signal ignored from the start
    (nohup, a background job) stays ignored."""
    if not (_sys.argv and _os.path.basename(_sys.argv[0]).startswith("korvo-")):
        return
    for signum in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        if _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, _interrupted_while_starting)


_end_on_signals_while_starting()

from korvo.common.logging import getColorLogger as _getColorLogger  # noqa: E402

# The package logger. Module loggers below it find its colourising handler
# and get none of their own, so each line is printed once.
logger = _getColorLogger("korvo")
