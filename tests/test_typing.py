"""The type stubs: one beside every public extension module, true to the
modules as built (stubtest), declaring every class's fields as the class does,
and enough to type-check the README's examples under `mypy --strict`."""

import ast
import importlib
import importlib.machinery
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

import quvo
from tests.test_records import WHOLE_RECORDS, full_name, package_classes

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


# ---- fields: what stubtest cannot see ----

def stub_classes(body, module, prefix=""):
    """(module, qualified name, annotated names of the class body in order)
    of every class in a stub's `body`, nested ones included."""
    for node in body:
        if isinstance(node, ast.ClassDef):
            qualname = prefix + node.name
            names = [s.target.id for s in node.body
                     if isinstance(s, ast.AnnAssign) and isinstance(s.target, ast.Name)]
            yield module, qualname, names
            yield from stub_classes(node.body, module, qualname + ".")


def stub_fields_by_class():
    """{(module, qualified name): annotated names} of every stub class that has any."""
    found = {}
    for path in sorted(PACKAGE.rglob("*.pyi")):
        parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
        module = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        for _, qualname, names in stub_classes(tree.body, module):
            if names:
                found[(module, qualname)] = names
    return found


def runtime_class(module, qualname):
    owner = importlib.import_module(module)
    for name in qualname.split("."):
        owner = getattr(owner, name)
    return owner


def own_annotations(cls):
    return list(vars(cls).get("__annotations__") or {})


def test_stub_fields_are_the_classes_fields():
    """The annotated names of every stub class, in order, are its run-time
    class's `__annotations__`; a class without any (a plain record keeping
    its fields in the instance only) has them in the order a built record
    holds them (tests/test_records.py builds one of every record class). A
    name the class itself carries (a property, a constant, a class
    attribute) and does not annotate is stubtest's to check."""
    stubs = stub_fields_by_class()
    classes = {(c.__module__, c.__qualname__): c for c in package_classes()
               if own_annotations(c)}
    classes.update((key, runtime_class(*key)) for key in stubs)
    records = {}
    for _, make in WHOLE_RECORDS:
        record = make()
        records.setdefault(type(record), record)
    differ = {}
    for key, cls in sorted(classes.items()):
        annotated = own_annotations(cls)
        stub = [n for n in stubs.get(key, []) if n in annotated or not hasattr(cls, n)]
        if annotated:
            runtime = annotated
        elif cls in records:
            runtime = list(vars(records[cls]))
        else:
            runtime = []      # a class that is no record has no fields of the instance only
        if stub != runtime:
            differ[full_name(cls)] = (stub, runtime)
    assert len(classes) > 100      # the walk found the classes
    assert differ == {}
