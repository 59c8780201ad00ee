"""The cycle collector frees every object of the package that only a cycle
holds: an object holding itself in an attribute, a list it holds that holds
it, its own bound method in an attribute, and (for a Python class) the
class holding it in a class attribute; an object of the package's class or
of a Python class deriving from it, of one class of the package or of two.
What the object held dies with it: a logger it holds (or that it is) ends
its writer thread.

The package's changes to pybind11's shared base leave another pybind11
module's objects as pybind11 alone leaves them: they live and die alike
with and without the package imported."""

import gc
import importlib
import os
import subprocess
import sys
import weakref

import pytest

from tests.fakes.links import wait_until

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="threads listed in /proc")


def threads():
    """The threads of this process, native ones too."""
    return len(os.listdir("/proc/self/task"))


# name: (module, class, constructor arguments)
CLASSES = {
    "Lomira": ("quvo.quote.lomira", "Lomira", ()),
    "Zentab": ("quvo.quote.zentab", "Zentab", ()),
    "Kovrin": ("quvo.trade.kovrin", "Kovrin", ()),
    "Sarnel": ("quvo.trade.sarnel", "Sarnel", ()),
    "Holvane": ("quvo.core.holvane", "Holvane", ("127.0.0.1", 1)),
    "Mevark": ("quvo.trade.mevark", "Mevark", ()),
    "Limiter": ("quvo.core.limiter", "Limiter", (0,)),
    "Sign": ("quvo.core.sign", "Sign", ()),
}
TWO_BASES = "BackgroundLogger and Sign"
# The clients, which hold their logger.
CLIENTS = {"Lomira", "Zentab", "Kovrin", "Sarnel"}
# Without a dictionary: only an instance of a Python class deriving from it
# takes attributes.
NO_ATTRIBUTES = {"Sign"}


def package_class(name):
    module, cls, _ = CLASSES[name]
    return getattr(importlib.import_module(module), cls)


def handle(self, *args):
    """A method of the caller's class, kept as a callback."""


def python_class(name, subclassed):
    """The class to make an instance of: the package's own, or a Python
    class deriving from it; for TWO_BASES a Python class deriving from a
    logger and a Sign, or one deriving from that class."""
    if name == TWO_BASES:
        from quvo.core.logger import BackgroundLogger
        from quvo.core.sign import Sign

        def init(self, folder):
            BackgroundLogger.__init__(self, folder, "both.txt")
            Sign.__init__(self)
        cls = type(Sign)("Both", (BackgroundLogger, Sign), {"__init__": init, "handle": handle})
        return type(cls)("MyBoth", (cls,), {}) if subclassed else cls
    base = package_class(name)
    return type(base)("My" + name, (base,), {"handle": handle}) if subclassed else base


def make(name, cls, folder):
    """A new instance of `cls`, holding a logger where it is none itself."""
    if name == TWO_BASES:
        return cls(folder)
    from quvo.core.logger import BackgroundLogger
    obj = cls(*CLASSES[name][2])
    if name in CLIENTS:
        obj.logger = BackgroundLogger(folder, "client.txt")
    else:
        obj.writer = BackgroundLogger(folder, "held.txt")
    return obj


def bound_method(obj):
    """A bound method of `obj`: the caller's, or the class's constructor."""
    return obj.handle if hasattr(obj, "handle") else obj.__init__


def hold_itself(obj):
    obj.me = obj


def hold_in_list(obj):
    obj.items = [obj]


def hold_bound_method(obj):
    # a client keeps it as a callback (on_error), any other object in its dictionary
    if hasattr(obj, "on_error"):
        obj.on_error = bound_method(obj)
    obj.callback = bound_method(obj)


def hold_in_class(obj):
    type(obj).instance = obj


CYCLES = {"self attribute": hold_itself, "list held": hold_in_list,
          "own bound method": hold_bound_method, "class attribute": hold_in_class}


def cases():
    for name in list(CLASSES) + [TWO_BASES]:
        for subclassed in (False, True):
            for cycle in CYCLES:
                # a class attribute of a Python class only; no attribute on an
                # instance without a dictionary
                if cycle == "class attribute" and not subclassed and name != TWO_BASES:
                    continue
                if name in NO_ATTRIBUTES and not subclassed:
                    continue
                kind = "subclass" if subclassed else "own class"
                yield pytest.param(name, subclassed, cycle, id=f"{name}-{kind}-{cycle}")


@pytest.fixture
def no_automatic_collection():
    """Only the test's own gc.collect() frees its cycle."""
    gc.collect()
    gc.disable()
    try:
        yield
    finally:
        gc.enable()


def held_by_a_cycle(name, subclassed, cycle, folder):
    """A weak reference to a new object that only `cycle` holds, and one to
    its class where that is made for it."""
    cls = python_class(name, subclassed)
    obj = make(name, cls, folder)
    CYCLES[cycle](obj)
    made_here = subclassed or name == TWO_BASES
    return weakref.ref(obj), weakref.ref(cls) if made_here else None


@needs_proc
@pytest.mark.parametrize("name, subclassed, cycle", list(cases()))
def test_an_object_only_a_cycle_holds_is_collected(name, subclassed, cycle, tmp_path,
                                                   no_automatic_collection):
    before = threads()
    gone, made_class = held_by_a_cycle(name, subclassed, cycle, str(tmp_path))
    assert threads() == before + 1  # the logger's writer
    assert gone() is not None  # held by its cycle alone
    gc.collect()
    assert gone() is None
    if cycle == "class attribute":
        assert made_class() is None
    wait_until(lambda: threads() <= before, what="the logger's writer to end")


# ---- another pybind11 module's objects ----

FOREIGN_SCRIPT = """\
import gc, sys, weakref
if {with_package}:
    import quvo.core.limiter, quvo.core.sign
from quvo.core._plain import A, B, live
assert ("quvo.core.limiter" in sys.modules) == {with_package}


def init(self):
    A.__init__(self)
    B.__init__(self)


def collected(hold, bases):
    C = type(A)("C", bases, {{"__init__": init if len(bases) > 1 else A.__init__}})
    obj = C()
    hold(C, obj)
    refs = weakref.ref(obj), weakref.ref(C)
    del C, obj
    gc.collect()
    return [ref() is None for ref in refs]


def in_class(cls, obj):
    cls.instance = obj


def itself(cls, obj):
    obj.me = obj


gc.disable()
for bases in ((A,), (A, B)):
    for hold in (in_class, itself):
        print(len(bases), hold.__name__, collected(hold, bases), live())
"""


def run_foreign(with_package):
    done = subprocess.run([sys.executable, "-c", FOREIGN_SCRIPT.format(with_package=with_package)],
                          cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_another_modules_objects_are_collected_as_without_the_package():
    without = run_foreign(False)
    assert without == [f"{n} {hold} [True, True] 0"
                       for n in (1, 2) for hold in ("in_class", "itself")]
    assert run_foreign(True) == without
