"""Builds and runs the C++ core tests of tests/core/.

Each tests/core/test_<area>.cpp is a program linked against the
interpreter-free sources of lib/ (every folder but the host glue and the
classes that hold host objects). The sources are compiled once per session;
a failing program prints the failed checks with their places.
"""
import concurrent.futures
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
LIB = ROOT / "lib"
CORE_TESTS = ROOT / "tests" / "core"
# Folders of lib/ whose code talks to the interpreter.
HOST_AREAS = {"host", "capi", "env", "classes"}
FLAGS = ["-std=c++20", "-O1", "-g0", f"-I{LIB}", f"-I{CORE_TESTS}"]


def _compiler():
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx or not shutil.which(cxx.split()[0]):
        pytest.skip("no C++ compiler")
    return cxx


def _core_sources():
    return sorted(
        p for p in LIB.glob("*/*.cpp") if p.parent.name not in HOST_AREAS
    )


@pytest.fixture(scope="session")
def core_objects(tmp_path_factory):
    cxx = _compiler()
    out = tmp_path_factory.mktemp("core")

    def compile_one(src):
        obj = out / (src.parent.name + "_" + src.stem + ".o")
        subprocess.run([cxx, *FLAGS, "-c", str(src), "-o", str(obj)], check=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
        objects = list(pool.map(compile_one, _core_sources()))
    return cxx, out, objects


@pytest.mark.parametrize(
    "program", sorted(p.name for p in CORE_TESTS.glob("test_*.cpp"))
)
def test_core_program(core_objects, program):
    cxx, out, objects = core_objects
    exe = out / program.removesuffix(".cpp")
    subprocess.run(
        [cxx, *FLAGS, str(CORE_TESTS / program), *map(str, objects), "-lz", "-o", str(exe)],
        check=True,
    )
    run = subprocess.run([str(exe)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr + run.stdout
