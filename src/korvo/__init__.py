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


def _die_by_signal(signum):
    """Ends the process by the signal `signum` as a process that does not
    handle it dies: the standard streams are flushed, the signal's default
    action restored and the signal raised. The shell that started the
    command then sees it killed by the signal (status 128 + signum), and a
    loop or a make around it stops too. Every way a command ends by a
    signal comes here: the handler below, and the end of a run stopped by a
    signal (command_exit in lib/host/command.cpp)."""
    for stream in (_sys.stdout, _sys.stderr):
        try:
            stream.flush()
        except Exception:
            pass
    _signal.signal(signum, _signal.SIG_DFL)
    _signal.pthread_sigmask(_signal.SIG_UNBLOCK, [signum])
    _signal.raise_signal(signum)
    # A signal whose default action does not end the process: the status
    # it stands for.
    _os._exit(128 + signum)


def _end_by_signal(signum, frame):
    """Ends a command that a signal reaches outside its run (while its
    modules load, or once the run is over) as a run ends: one line, then
    the process dies of the signal. Nothing is raised, so no finaliser or
    callback that the handler happens to run in can drop the signal."""
    package_logger = globals().get("logger")
    try:
        if package_logger is None:
            _sys.stderr.write("interrupted\n")
        else:
            package_logger.error("interrupted")
    finally:
        _die_by_signal(signum)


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


def _hold_closed_standard_streams():
    """A command started with standard output or error closed (`>&-`) holds
    /dev/null, open only for reading, in each such place: a file that the
    command opens later would otherwise take the number, and what is meant
    for the stream would be written into it (an output named /dev/stdout
    would empty the input opened there). Writing to the closed stream then
    fails with "Bad file descriptor", as it would have; print writes to it
    too, where the interpreter would drop the text without a word."""
    if not _console_command:
        return
    for number in (1, 2):
        try:
            _os.fstat(number)
        except OSError:
            # The lowest free number, which is this one while standard
            # input is open.
            held = _os.open(_os.devnull, _os.O_RDONLY)
            if held != number:
                _os.dup2(held, number)
                _os.close(held)
            _os.set_inheritable(number, True)
    if _sys.stdout is None:
        _sys.stdout = open(1, "w", closefd=False)


_hold_closed_standard_streams()

from korvo.common.logging import getColorLogger as _getColorLogger  # noqa: E402

# The package logger. Module loggers below it find its colourising handler
# and get none of their own, so each line is printed once.
logger = _getColorLogger("korvo")
