import concurrent.futures
import os
import pathlib
import shlex
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "lib"
CORE_TESTS = ROOT / "tests" / "core"
# Folders of lib/ whose code talks to the interpreter.
HOST_AREAS = {"host", "capi", "env", "classes"}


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


def _compiler():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx or not shutil.which(cxx.split()[0]):
        pytest.skip("no C++ compiler")
    return cxx


@pytest.fixture(scope="session")
def core_objects(tmp_path_factory, core_cxxflags):
    """The interpreter-free sources of lib/ (every folder but the host glue and
    the classes that hold host objects), compiled once for the whole session
    by as many compilers as this process may use CPUs: (compiler, flags,
    folder, objects)."""
    cxx = _compiler()
    flags = [*core_cxxflags, f"-I{LIB}", f"-I{CORE_TESTS}"]
    out = tmp_path_factory.mktemp("core")
    sources = sorted(p for p in LIB.glob("*/*.cpp") if p.parent.name not in HOST_AREAS)

    def compile_one(src):
        obj = out / (src.parent.name + "_" + src.stem + ".o")
        subprocess.run([cxx, *flags, "-c", str(src), "-o", str(obj)], check=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0))) as pool:
        objects = list(pool.map(compile_one, sources))
    return cxx, flags, out, objects


@pytest.fixture(scope="session")
def link_core():
    """Links one program's source against the core objects: its path."""

    def link(core_objects, source):
        cxx, flags, out, objects = core_objects
        exe = out / source.stem
        subprocess.run([cxx, *flags, str(source), *map(str, objects), "-lz", "-pthread", "-o", str(exe)],
                       check=True)
        return exe

    return link
