"""The function type every public function and method of the package is
(`quvo.native_function`, one per extension module), as the interpreter's own
built-in function type behaves: only the package makes its objects, and they
are copied and pickled by reference, found again by module and qualified name."""

import copy
import importlib
import inspect
import pickle
import re
import subprocess
import sys
import textwrap
import types

import pytest

from quvo.core.common import Common
from quvo.core.limiter import Limiter
from quvo.trade import vorlen as trade_vorlen
from quvo.trade.mevark import Mevark
from tests.fakes import trade_frames
from tests.test_callables import MODULES, ROUTINES, _is_native

PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)


def _natives_of(namespace, path, seen_classes):
    """(path, function) of every native function found in a module or class,
    through its nested classes of the package (private names too); static
    methods unwrapped."""
    for name, value in list(vars(namespace).items()):
        raw = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        if _is_native(raw):
            yield f"{path}.{name}", raw
        elif (inspect.isclass(value) and value not in seen_classes
              and getattr(value, "__module__", "").startswith("quvo.")):
            seen_classes.add(value)
            yield from _natives_of(value, f"{path}.{name}", seen_classes)


def every_native_function():
    found, seen_classes = {}, set()
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for path, func in _natives_of(module, module_name, seen_classes):
            found.setdefault(id(func), (path, func))
    return list(found.values())


NATIVES = every_native_function()


def test_the_walk_finds_every_public_native_routine():
    walked = {id(func) for _, func in NATIVES}
    missed = [f"{m}:{path}" for m, path, func, _ in ROUTINES
              if _is_native(func) and id(func) not in walked]
    assert len(NATIVES) > 200 and missed == []


@pytest.mark.parametrize("func", [f for _, f in NATIVES], ids=[w for w, _ in NATIVES])
def test_pickled_and_copied_by_reference(func):
    for protocol in PROTOCOLS:
        assert pickle.loads(pickle.dumps(func, protocol)) is func, protocol
    assert copy.copy(func) is func
    assert copy.deepcopy({"f": func})["f"] is func


@pytest.mark.parametrize("scope, name, how", [
    (Common, "parse_float", "replaced"),
    (Common, "parse_float", "removed"),
    (Mevark, "order_send", "replaced"),
    (Mevark.Send200, "__init__", "removed"),
])
def test_a_function_no_longer_found_by_its_name_is_refused_by_pickle(
        monkeypatch, scope, name, how):
    func = inspect.getattr_static(scope, name)
    func = func.__func__ if isinstance(func, staticmethod) else func
    if how == "replaced":
        monkeypatch.setattr(scope, name, lambda *args: None)
    else:
        monkeypatch.delattr(scope, name)
    for protocol in PROTOCOLS:
        with pytest.raises(pickle.PicklingError, match=f"{scope.__qualname__}.{name}"):
            pickle.dumps(func, protocol)


# A method read through an instance is a bound method: copied and pickled with
# its instance, as the interpreter's bound methods are.
def _message_record():
    return Mevark.Response300(trade_frames.reply300())


# (id, how to make an instance, a native method of its class)
BOUND = [
    ("order request, constructor", Mevark.Send200, "__init__"),
    ("order reply, repr", trade_vorlen.DOrderReply, "__repr__"),
    ("message record, state", _message_record, "__getstate__"),
]
BOUND_CASES = [
    pytest.param(make, name, protocol, id=f"{label}-{protocol}")
    for label, make, name in BOUND for protocol in PROTOCOLS
]


@pytest.mark.parametrize("make, name, protocol", BOUND_CASES)
def test_a_bound_method_pickles_with_its_instance(make, name, protocol):
    obj = make()
    func = getattr(type(obj), name)
    bound = getattr(obj, name)
    assert isinstance(bound, types.MethodType) and bound.__func__ is func
    twin = pickle.loads(pickle.dumps(bound, protocol))
    assert isinstance(twin, types.MethodType) and twin.__func__ is func
    assert type(twin.__self__) is type(obj) and twin.__self__ is not obj
    assert vars(twin.__self__) == vars(obj)


@pytest.mark.parametrize("make, name", [(make, name) for _, make, name in BOUND])
def test_a_bound_method_copies_as_the_interpreter_copies_one(make, name):
    obj = make()
    func = getattr(type(obj), name)
    shallow = copy.copy(getattr(obj, name))
    assert shallow.__func__ is func and shallow.__self__ is obj
    deep = copy.deepcopy(getattr(obj, name))
    assert deep.__func__ is func and deep.__self__ is not obj
    assert type(deep.__self__) is type(obj) and vars(deep.__self__) == vars(obj)


def test_a_bound_method_of_an_instance_that_does_not_pickle_is_refused_as_the_instance_is():
    limiter = Limiter(3)
    with pytest.raises(TypeError) as refused:
        pickle.dumps(limiter)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError) as e:
            pickle.dumps(limiter.onTracem, protocol)
        assert str(e.value) == str(refused.value)
    with pytest.raises(TypeError, match=re.escape(str(refused.value))):
        copy.deepcopy(limiter.onTracem)


# ---- pybind11's common base makes no instance of its own ----

# Every class bound with pybind11 derives from pybind11's common base, whose
# constructor ended the process when called on a type without a C++ type
# behind it. Protocols 0 and 1 reduce an instance through copyreg, which
# (from 3.9 on) calls the nearest base with a constructor of its own: that
# base. Each route runs in a fresh interpreter, which then checks that the
# package's classes (and a Python class deriving from one) still make their
# instances.
BASE_SCRIPT = """\
import pickle
from quvo.core._linkprobe import AnswerQueue
from quvo.core.holvane import Holvane
from quvo.core.limiter import Limiter
from quvo.trade.mevark import Mevark
Base = Limiter.__mro__[1]
class Mine(Limiter):
    pass
try:
{route}
except TypeError as e:
    print("refused:", e)
print("still made:", type(Limiter(3)).__name__, type(Mine(3)).__name__,
      type(Mevark()._lock).__name__, type(AnswerQueue()).__name__)
"""
REFUSED_BASE = "refused: cannot create 'pybind11_object' instances"
# 3.8's copyreg reduces such an instance through `object` instead: the
# pickle it makes cannot be loaded.
REFUSED_PICKLE = REFUSED_BASE if sys.version_info >= (3, 9) else "refused: object.__new__("
BASE_ROUTES = [
    ("base called", "Base()", REFUSED_BASE),
    ("base's __new__", "Base.__new__(Base)", REFUSED_BASE),
    ("metaclass's __call__", "type(Limiter).__call__(Base)", REFUSED_BASE),
    ("class deriving from the base alone", "class X(Base):\n    pass\nX()",
     "refused: cannot create 'X' instances"),
    ("class made by the metaclass", "type(Limiter)('Y', (Base,), {})()",
     "refused: cannot create 'Y' instances"),
    *[(f"{what} pickled on protocol {protocol}",
       f"pickle.loads(pickle.dumps({expr}, {protocol}))", REFUSED_PICKLE)
      for protocol in (0, 1) for what, expr in [
          ("Limiter", "Limiter(3)"),
          ("bound method", "Limiter(3).onTracem"),
          ("Holvane", "Holvane('127.0.0.1', 1)"),
          ("Mevark", "Mevark()"),
          ("module-local order book lock", "Mevark()._lock"),
          ("module-local answer queue", "AnswerQueue()"),
          ("Python subclass", "Mine(3)"),
      ]],
]


@pytest.mark.forks
@pytest.mark.parametrize("route, expected", [(route, expected) for _, route, expected in BASE_ROUTES],
                         ids=[label for label, _, _ in BASE_ROUTES])
def test_pybind11_common_base_refuses_what_it_cannot_make(route, expected):
    script = BASE_SCRIPT.format(route=textwrap.indent(route, "    "))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    outcome, made = done.stdout.splitlines()
    assert outcome.startswith(expected)
    assert made == "still made: Limiter Mine _BookLock AnswerQueue"


def pybind11_classes():
    """Every class of the package bound with pybind11, nested ones too."""
    found, seen = [], set()

    def walk(namespace):
        for value in list(vars(namespace).values()):
            if (inspect.isclass(value) and value not in seen
                    and getattr(value, "__module__", "").startswith("quvo.")):
                seen.add(value)
                if type(value) is type(Limiter):
                    found.append(value)
                walk(value)
    for module_name in MODULES:
        walk(importlib.import_module(module_name))
    return found


# copyreg's reconstructor (protocols 2 and above) calls the base's __new__
# on the class, which the interpreter allows only while the class's native
# constructor is the base's own.
def test_the_base_still_makes_an_instance_of_every_pybind11_class():
    classes = pybind11_classes()
    names = {cls.__name__ for cls in classes}
    assert {"Limiter", "Holvane", "Mevark", "_BookLock", "_LinkSocket"} <= names
    base = Limiter.__mro__[1]
    for cls in classes:
        assert type(base.__new__(cls)) is cls


def test_a_metaclass_made_class_without_the_base_makes_instances():
    made = type(Limiter)("Plain", (), {"value": 1})()
    assert type(made).__name__ == "Plain" and made.value == 1


# ---- only the package makes native functions ----

# Each route runs in a fresh interpreter: one that made an object without a
# function behind it ended the process, and a route that changes the type
# changes it for everything that runs after. The script prints how the route
# ended and, when it made a native function, how each use of it ended.
ROUTE_SCRIPT = """\
import copy, pickle, sys
from quvo.core.holvane import Holvane
T = type(Holvane.connect)
try:
{route}
except TypeError as e:
    print("refused:", e)
    sys.exit(0)
print("made:", type(obj).__name__)
print("repr:", repr(obj))
uses = {{
    "call": lambda: obj(),
    "call with arguments": lambda: obj(1, x=2),
    "bound call": lambda: obj.__get__(Holvane)(),
    "__name__": lambda: obj.__name__,
    "__qualname__": lambda: obj.__qualname__,
    "__module__": lambda: obj.__module__,
    "__doc__": lambda: obj.__doc__,
    "__text_signature__": lambda: obj.__text_signature__,
    "__reduce__": lambda: obj.__reduce__(),
    "pickle": lambda: pickle.dumps(obj),
    "copy": lambda: copy.copy(obj),
}}
for name, use in uses.items():
    try:
        use()
    except Exception as e:
        print(f"{{name}}: {{type(e).__name__}}: {{e}}")
    else:
        print(f"{{name}}: ran")
"""

CREATE = "cannot create 'quvo.native_function' instances"
NEW_THROUGH_OBJECT = "object.__new__(quvo.native_function) is not safe"
MUTABLE_TYPE = sys.version_info < (3, 10)  # no immutable heap types before 3.10
IMMUTABLE = "immutable type 'quvo.native_function'"
UNINITIALIZED = "TypeError: uninitialized quvo.native_function object"
# Made, without a function behind it: before 3.10 the type's attributes can
# be set as those of any heap type, and a constructor set on it makes such
# objects. Every use of one but repr() is refused.
HOLLOW = "hollow"
# Made: a real function of the package, whose uses run (a call may reach the
# replaced __call__ or the function, as the interpreter chooses).
WORKING = "working"

# (id, statements that bind `obj`, the refusal's text or HOLLOW or WORKING)
ROUTES = [
    ("call the type", "obj = T()", CREATE),
    ("call the type with arguments", "obj = T(Holvane.connect, name='f')", CREATE),
    ("type.__call__", "obj = type.__call__(T)", CREATE),
    ("the type's __new__", "obj = T.__new__(T)",
     CREATE if MUTABLE_TYPE else NEW_THROUGH_OBJECT),
    ("object.__new__", "obj = object.__new__(T)", NEW_THROUGH_OBJECT),
    ("a subclass", "class Sub(T): pass\nobj = Sub()", "is not an acceptable base type"),
    ("__class__ of an object of the same size",
     "class Same:\n    __slots__ = ('a', 'b')\nobj = Same()\nobj.__class__ = T",
     "__class__ assignment"),
    ("a copy made by the default reduction",
     "del T.__reduce__\nobj = copy.copy(Holvane.connect)",
     "cannot pickle 'quvo.native_function' object" if MUTABLE_TYPE else IMMUTABLE),
    ("a __new__ set on the type",
     "T.__new__ = staticmethod(lambda cls, *a, **k: object.__new__(cls))\nobj = T()",
     HOLLOW if MUTABLE_TYPE else IMMUTABLE),
    ("object.__new__ after a __new__ set on the type",
     "T.__new__ = staticmethod(lambda cls: None)\nobj = object.__new__(T)",
     HOLLOW if MUTABLE_TYPE else IMMUTABLE),
    ("__call__ set on the type",
     "T.__call__ = lambda self, *a, **k: 'replaced'\nobj = Holvane.connect",
     WORKING if MUTABLE_TYPE else IMMUTABLE),
]
USES = 11


def run_route(route):
    script = ROUTE_SCRIPT.format(route=textwrap.indent(route, "    "))
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)


# The child's fork runs the fork handlers of the loggers this process has
# open (see tests/quvo/test_module.py).
@pytest.mark.forks
@pytest.mark.parametrize("route, outcome", [r[1:] for r in ROUTES], ids=[r[0] for r in ROUTES])
def test_python_code_cannot_make_a_native_function_without_a_function(route, outcome):
    done = run_route(route)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr}"
    out = done.stdout.splitlines()
    if outcome not in (HOLLOW, WORKING):
        assert len(out) == 1 and out[0].startswith("refused: ") and outcome in out[0], out
        return
    assert out[0] == "made: native_function" and len(out) == 2 + USES, out
    shown, uses = out[1], out[2:]
    if outcome == WORKING:  # called, the function may still bind its own arguments
        assert shown == "repr: <native function Holvane.connect>"
        assert all(u.endswith(": ran") for u in uses if "call" not in u), uses
        assert not any(UNINITIALIZED in u for u in uses), uses
    else:
        assert shown == "repr: <uninitialized native function>"
        assert all(u.endswith(f": {UNINITIALIZED}") for u in uses), uses


def test_the_refusal_is_the_interpreters_own_for_its_built_in_functions():
    with pytest.raises(TypeError) as builtin:
        type(len)()
    with pytest.raises(TypeError) as native:
        type(Common.parse_float)()
    assert str(native.value) == CREATE
    assert str(builtin.value) == CREATE.replace("quvo.native_function",
                                                "builtin_function_or_method")
