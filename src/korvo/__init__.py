"""korvo: statistical machine translation and parallel-corpus preparation."""
import os as _os
import sys as _sys

# The interpreter's own signal module, loaded before any script runs: the
# `signal` module around it takes a while to import, a while in which a
# signal would still print a traceback.
import _signal

_STOPPING = (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP)

# Whether this process is one of the console commands (all named korvo-*),
# which import this package first of all.
_console_command = bool(_sys.argv) and _os.path.basename(_sys.argv[0]).startswith("korvo-")


def _end_by_signal(signum, frame):
    """Ends a command that a signal reaches outside its run (while its
    modules load, or once the run is over) as a run ends: one line, then
    the process dies of the signal, so that the shell, and a loop or a
    make around the command, sees it stopped. Nothing is raised, so no
    finaliser or callback that the handler happens to run in can drop the
    signal."""
    package_logger = globals().get("logger")
    try:
        if package_logger is None:
            _sys.stderr.write("interrupted\n")
        else:
            package_logger.error("interrupted")
    finally:
        for stream in (_sys.stdout, _sys.stderr):
            try:
                stream.flush()
            except Exception:
                pass
        _signal.signal(signum, _signal.SIG_DFL)
        _signal.pthread_sigmask(_signal.SIG_UNBLOCK, [signum])
        _signal.raise_signal(signum)
        _os._exit(128 + signum)


def _end_on_signals_while_starting():
    """From here on, until a command's run takes the signals over (and again
    once it is over), SIGINT, SIGTERM and SIGHUP end the command. A signal
    ignored from the start (nohup, a background job) stays ignored."""
    if not _console_command:
        return
    for signum in _STOPPING:
        if _signal.getsignal(signum) != _signal.SIG_IGN:
            _signal.signal(signum, _end_by_signal)


_end_on_signals_while_starting()

from korvo.common.logging import getColorLogger as _getColorLogger  # noqa: E402

# The package logger. Module loggers below it find its colourising handler
# and get none of their own, so each line is printed once.
logger = _getColorLogger("korvo")
