import os
import shlex
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def run_python(tmp_path):
    """Runs a snippet in a fresh interpreter (modules load once per process)."""

    def run(code, stdin=None, env=None, check=True):
        full_env = dict(os.environ)
        full_env.update(env or {})
        proc = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            input=stdin, capture_output=True, text=True, env=full_env, cwd=tmp_path,
        )
        if check and proc.returncode != 0:
            raise AssertionError(f"exit {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
        return proc

    return run


@pytest.fixture(scope="session")
def core_cxxflags():
    """The flags the C++ core tests build with: the core's own, then those of
    KORVO_CORE_CXXFLAGS, for a run under the sanitizers, for example:

        KORVO_CORE_CXXFLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all" \
            python -m pytest tests/test_core.py tests/test_align_core.py

    Contraction into fused multiply-adds stays off, as in the package's own
    build, so that no flag given here changes a sum."""
    return ["-std=c++20", "-O1", "-g0", "-ffp-contract=off", *shlex.split(os.environ.get("KORVO_CORE_CXXFLAGS", ""))]
