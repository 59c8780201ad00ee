"""The type stubs: one beside every public extension module, true to the
modules as built (stubtest), and enough to type-check the README's examples
under `mypy --strict`."""

import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import quvo

HERE = pathlib.Path(__file__).resolve().parent
PACKAGE = pathlib.Path(os.path.abspath(quvo.__file__)).parent  # as imported: the sanitizer run links its files

needs_mypy = pytest.mark.skipif(
    importlib.util.find_spec("mypy") is None,
    reason="mypy is not installed (the test extras install it on Python 3.9 and newer)")
not_sanitized = pytest.mark.skipif(
    bool(os.environ.get("QUVO_SANITIZER")),
    reason="the sanitizer run checks native memory; the stubs are checked in the plain run")


def run_mypy(tool, *args, cwd):
    """`python -m <tool> <args>` in `cwd`, finding first the package these
    tests import (installed, or a development tree on PYTHONPATH)."""
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(PACKAGE.parent)] + inherited))
    return subprocess.run([sys.executable, "-m", tool, *args], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=300)


def extension_modules():
    """Dotted names of the package's public extension modules, as installed
    for this interpreter."""
    names = []
    for path in PACKAGE.rglob("*"):
        suffix = next((s for s in importlib.machinery.EXTENSION_SUFFIXES if path.name.endswith(s)),
                      None)
        stem = path.name[:-len(suffix)] if suffix else ""
        # A module built for another interpreter ("x.cpython-311-...so" seen by
        # 3.8 as "x.cpython-311-..." + ".so") is not one of this install's.
        if not stem or "." in stem or stem.startswith("_"):
            continue
        parts = path.relative_to(PACKAGE.parent).parts[:-1] + (stem,)
        names.append(".".join(parts))
    return sorted(names)


def test_every_public_module_ships_its_stub():
    modules = extension_modules()
    assert "quvo.quvo" in modules and "quvo.core.holvane" in modules
    missing = [m for m in modules
               if not (PACKAGE.parent / (m.replace(".", "/") + ".pyi")).is_file()]
    assert missing == []
    assert (PACKAGE / "py.typed").is_file()


@needs_mypy
@not_sanitized
def test_stubs_match_the_modules(tmp_path):
    result = run_mypy("mypy.stubtest", "quvo", cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


@needs_mypy
@not_sanitized
def test_readme_examples_type_check_strictly(tmp_path):
    result = run_mypy("mypy", "--strict", "--cache-dir", str(tmp_path / "cache"),
                      str(HERE / "typing_example.py"), cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
