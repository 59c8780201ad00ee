"""A method or property of a pybind11 class of the package reaches its C++
object only on an instance whose part of that very class was built by that
class's constructor. Anything else is refused with TypeError:

- a part whose __init__ never ran (a class deriving from two classes of the
  package, one of them initialised), with pybind11's own text for a subclass
  that skips __init__;
- a part another class built (the instance's `__class__` assigned since, by
  attribute or through `object`'s descriptor), as a method descriptor
  refuses a stranger, named as the class that built it.

An object given pybind11's base or a class deriving from it alone (no C++
class behind it) is refused by the members of the class that built it, as a
stranger.

Whatever class an object has when it dies, every part built in it dies
with it.

Objects a caller can put in an attribute the package reads (a link's
socket, the client behind its `on_message`, a trading client's logger) are
checked the same way.

Every ordered pair of the package's pybind11 classes is tried, one sweep per
way, and every class with each class deriving from the base alone, each in
a fresh interpreter: an object of the wrong class reached ends
the process. A sweep prints each case before it runs it; when the process
ends early the case it was in is recorded and the sweep goes on after it in
a new process, so every failing pair is named."""

import faulthandler
import gc
import importlib
import inspect
import os
import subprocess
import sys
import weakref

import pytest

from tests.fakes.calltexts import descriptor_error
from tests.test_callables import ANY_SELF, _is_native, _required_positional
from tests.test_native_functions import pybind11_classes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CASE_SECONDS = 30  # one case that waits longer has hung: its process ends
MAX_ENDED = 10  # cases that may end their process before a sweep gives up
NEVER_BUILT = "__init__() must be called when overriding __init__"

# Constructor arguments of the classes whose constructor takes some.
ARGS = {
    "BackgroundLogger": (".", "parts.txt"),
    "Jarnou": (None, "api"),
    "Limiter": (0,),
    "Holvane": ("127.0.0.1", 1),
}
# Classes without a constructor: their objects come from the package.
REACHED_ONLY = {"_LinkSocket", "_BookLock"}


def name_of(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def never_built_text(cls):
    """pybind11's text for an instance whose `cls` part was never built."""
    return f"{name_of(cls)}.{NEVER_BUILT}"


def members(cls):
    """(name, member) of the properties and the native methods `cls` defines
    that use their self (its constructor, which builds the part, aside)."""
    for name, value in vars(cls).items():
        if isinstance(value, property) or (
                _is_native(value) and name != "__init__"
                and f"{cls.__qualname__}.{name}" not in ANY_SELF):
            yield name, value


def uses(member, obj):
    """Each way to run `member` on `obj`: a call with as many placeholders as
    it requires; a property read, and written when it can be."""
    if isinstance(member, property):
        yield "get", lambda: member.__get__(obj, type(obj))
        if member.fset is not None:
            yield "set", lambda: member.__set__(obj, object())
        return
    args = [object()] * (len(_required_positional(inspect.signature(member))) - 1)
    yield "call", lambda: member(obj, *args)


def wrong_uses(cls, obj, expected):
    """What runs, or fails otherwise than TypeError(expected(name)), among
    the uses of the members of `cls` on `obj`."""
    for name, member in members(cls):
        for how, use in uses(member, obj):
            try:
                use()
            except TypeError as e:
                if str(e) != expected(name):
                    yield f"{cls.__qualname__}.{name} ({how}): {e}"
            except Exception as e:  # noqa: BLE001 - anything else is wrong too
                yield f"{cls.__qualname__}.{name} ({how}): {type(e).__name__}: {e}"
            else:
                yield f"{cls.__qualname__}.{name} ({how}) ran"


def built_by_text(cls, method, builder):
    """The refusal of the method `method` of `cls` on an object whose part
    the class `builder` built: a stranger, named as `builder`."""
    return descriptor_error(cls.__name__, method, builder.__new__(builder))


def refused_as_its_own(cls, obj):
    """The properties of `cls` that refuse `obj`, an instance whose `cls`
    part that class built."""
    for name, member in members(cls):
        if isinstance(member, property):
            try:
                member.__get__(obj, cls)
            except TypeError as e:
                if NEVER_BUILT in str(e) or "doesn't apply to" in str(e):
                    yield f"{cls.__qualname__}.{name} refused its own object: {e}"
            except Exception:  # noqa: BLE001 - read, or refused for its own reasons
                pass


# ---- the sweeps (run in the child) ----

class Sources:
    """Built objects of each class: made with ARGS, or reached (an order
    book's lock, a connected link's socket)."""

    def __init__(self):
        self._server = None
        self._links = []

    def make(self, cls):
        if cls.__name__ == "_BookLock":
            module = importlib.import_module(cls.__module__)
            return getattr(module, cls.__module__.rsplit(".", 1)[1].capitalize())()._lock
        if cls.__name__ == "_LinkSocket":
            return self._socket()
        return cls(*ARGS.get(cls.__name__, ()))

    def _socket(self):
        from quvo.core.holvane import Holvane
        from tests.fakes.links import wait_until
        from tests.fakes.tcp_server import FakeTcpServer
        if self._server is None:
            self._server = FakeTcpServer()
        link = Holvane(self._server.host, self._server.port, None, [], 30, 0.2)
        self._links.append(link)
        link.connect()
        return wait_until(lambda: link.socket, what="the link's socket")

    def close(self):
        for link in self._links:
            link.close()
        self._links.clear()  # the sockets die with their links, as whatever class they have
        gc.collect()
        if self._server is not None:
            self._server.close()


def make_two_bases(a, b, init=None):
    namespace = {} if init is None else {"__init__": init}
    return type(a)("Both", (a, b), namespace)


def build_first_part(a, b, obj):
    """A's __init__ on `obj`: what was wrong. A constructor that sets an
    attribute B defines as well (Zentab's callbacks, on 3.8 and 3.9, where
    the class inherits Zentab's annotations) reaches B's member, refused."""
    try:
        a.__init__(obj, *ARGS.get(a.__name__, ()))
    except TypeError as e:
        if str(e) != never_built_text(b):
            yield f"{a.__qualname__}.__init__: {e}"


def two_bases_new(a, b, sources):
    """Both.__new__, then A's __init__ alone: B's members are refused."""
    both = make_two_bases(a, b)
    obj = both.__new__(both)
    yield from build_first_part(a, b, obj)
    yield from wrong_uses(b, obj, lambda name: never_built_text(b))
    yield from refused_as_its_own(a, obj)


def two_bases_init(a, b, sources):
    """An __init__ that builds A's part and uses B's members: refused, and
    the instance itself refused by pybind11 with the same text."""
    found = []

    def init(self):
        found.extend(build_first_part(a, b, self))
        found.extend(wrong_uses(b, self, lambda name: never_built_text(b)))
        found.extend(refused_as_its_own(a, self))

    try:
        make_two_bases(a, b, init)()
    except TypeError as e:
        if str(e) != never_built_text(b):
            found.append(f"made: {e}")
    else:
        found.append("made without B's __init__")
    yield from found


def set_by_attribute(obj, cls):
    obj.__class__ = cls


def set_through_object(obj, cls):
    object.__dict__["__class__"].__set__(obj, cls)


def class_assigned(assign):
    def sweep_pair(a, b, sources):
        """A built object of A, its class set to B: B's members refuse it; set
        back to A, A's do not; it dies as a B."""
        obj = sources.make(a)
        try:
            assign(obj, b)
        except TypeError as e:  # the interpreter refuses classes of other layouts
            if "__class__ assignment" not in str(e):
                yield f"assignment refused: {e}"
            return
        print("assigned", flush=True)
        yield from wrong_uses(b, obj, lambda name: built_by_text(b, name, a))
        assign(obj, a)
        yield from refused_as_its_own(a, obj)
        assign(obj, b)
        del obj
        gc.collect()
    return sweep_pair


def bare_classes(cls):
    """The pybind11 base of `cls` and classes deriving from it alone, with
    and without a dictionary: no C++ class behind them."""
    base = cls.__mro__[-2]
    return [base, type(base)("Bare", (base,), {}),
            type(base)("BareWithoutDict", (base,), {"__slots__": ()})]


def bare_class_assigned(assign):
    def sweep_pair(a, bare, sources):
        """A built object of A, its class set to a class with no C++ class
        behind it (where the interpreter takes it): A's members refuse it as
        a stranger; it dies as that class."""
        obj = sources.make(a)
        try:
            assign(obj, bare)
        except TypeError as e:  # the interpreter refuses classes of other layouts
            if "__class__ assignment" not in str(e):
                yield f"assignment refused: {e}"
            return
        print("assigned", flush=True)
        repr(obj)
        dir(obj)
        yield from wrong_uses(a, obj, lambda name: descriptor_error(a.__name__, name, obj))
        del obj
        gc.collect()
    return sweep_pair


SWEEPS = {
    "two bases, __new__": two_bases_new,
    "two bases, __init__": two_bases_init,
    "__class__ set": class_assigned(set_by_attribute),
    "__class__ set through object": class_assigned(set_through_object),
    "bare __class__ set": bare_class_assigned(set_by_attribute),
    "bare __class__ set through object": bare_class_assigned(set_through_object),
}
# The sweeps whose first class is made by its constructor.
BUILT_BY_INIT = {"two bases, __new__", "two bases, __init__"}
# The sweeps whose second class is a class deriving from the base alone.
TO_BARE = {"bare __class__ set", "bare __class__ set through object"}


def pairs(sweep):
    classes = pybind11_classes()
    if sweep in TO_BARE:
        return [(a, bare) for a in classes for bare in bare_classes(a)]
    firsts = [c for c in classes if sweep not in BUILT_BY_INIT or c.__name__ not in REACHED_ONLY]
    return [(a, b) for a in firsts for b in classes if a is not b]


def run_sweep(sweep, start, workdir):
    """Run the cases of `sweep` from `start` on, printing each before it
    runs and what was wrong in it."""
    os.chdir(workdir)
    sources = Sources()
    for a, b in pairs(sweep)[start:]:
        print("case", name_of(a), name_of(b), flush=True)
        faulthandler.dump_traceback_later(CASE_SECONDS, exit=True)
        for wrong in SWEEPS[sweep](a, b, sources):
            print("wrong", wrong, flush=True)
        faulthandler.cancel_dump_traceback_later()
    sources.close()
    print("done", flush=True)


# ---- the tests ----

CHILD = """\
from tests.test_built_parts import run_sweep
run_sweep({sweep!r}, {start}, {workdir!r})
"""


def run_in_children(sweep, workdir):
    """(cases run, pairs assigned, what was wrong, the cases that ended their process)."""
    cases, assigned, wrong, ended, start = 0, 0, [], [], 0
    while True:
        done = subprocess.run(
            [sys.executable, "-c", CHILD.format(sweep=sweep, start=start, workdir=str(workdir))],
            cwd=ROOT, capture_output=True, text=True, timeout=600)
        lines = done.stdout.splitlines()
        case, begun = None, 0
        for line in lines:
            if line.startswith("case "):
                case, begun = line[len("case "):], begun + 1
            elif line.startswith("wrong "):
                wrong.append(f"{case}: {line[len('wrong '):]}")
            assigned += line == "assigned"
        cases += begun
        if lines[-1:] == ["done"]:
            return cases, assigned, wrong, ended
        if case is None:
            raise AssertionError(f"exit {done.returncode} before any case: {done.stderr}")
        ended.append(f"{case}: exit {done.returncode}: {done.stderr[-400:]}")
        if len(ended) == MAX_ENDED:
            return cases, assigned, wrong, ended + ["(the later cases not run)"]
        start += begun


@pytest.mark.timeout(600)
@pytest.mark.parametrize("sweep", SWEEPS)
def test_a_member_reaches_only_a_part_its_own_class_built(sweep, tmp_path):
    cases, assigned, wrong, ended = run_in_children(sweep, tmp_path)
    assert ended == []
    assert wrong == []
    assert cases == len(pairs(sweep))
    if sweep in TO_BARE:  # every class takes one of the bare classes
        assert assigned == len(pybind11_classes())
    elif sweep not in BUILT_BY_INIT:
        assert assigned > 100  # the interpreter takes most pairs of one layout


# ---- objects a caller puts in an attribute the package reads ----

def assigned(obj, cls):
    """`obj` with its class set to `cls`."""
    obj.__class__ = cls
    return obj


def not_built(module, name, method, other):
    """(id, expression, refusal text of `method`) of the two objects of the
    class `name` of `module` that the class never built: one made by
    __new__ alone, and an instance of `other` (module, name) whose class is
    set to it. The expressions are read in a script that imported both
    classes."""
    def cls(module, name):
        return getattr(importlib.import_module(module), name)
    return [
        pytest.param(f"{name}.__new__({name})", lambda: never_built_text(cls(module, name)),
                     id="never built"),
        pytest.param(f"assigned({other[1]}(), {name})",
                     lambda: built_by_text(cls(module, name), method, cls(*other)),
                     id="another class's object"),
    ]


SIGN = ("quvo.core.sign", "Sign")


def run_script(script):
    done = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr}"
    return done.stdout.splitlines()


SOCKET_SCRIPT = """\
from quvo.core.holvane import Holvane, _LinkSocket
import threading
from quvo.core.sign import Sign
from tests.fakes.tcp_server import FakeTcpServer
from tests.test_built_parts import assigned

unconnected = Holvane("127.0.0.1", 1)
unconnected.socket = {socket}
unconnected.close()
with FakeTcpServer() as srv:
    up = threading.Event()
    link = Holvane(srv.host, srv.port, None, [], 30, 0.2, on_connected=lambda text: up.set())
    link.connect()
    assert up.wait(5), "the link never connected"
    link.socket = {socket}
    try:
        link.socket.fileno()
    except TypeError as e:
        print(e)
    link.close()
    print("closed:", link.connected, link.receive_thread.is_alive())
"""


@pytest.mark.parametrize("socket, expected",
                         not_built("quvo.core.holvane", "_LinkSocket", "fileno", SIGN))
def test_a_link_closes_with_a_socket_the_socket_class_never_built(socket, expected):
    """`link.socket` set to such an object: close() ends the link without
    it, and its methods refuse it."""
    assert run_script(SOCKET_SCRIPT.format(socket=socket)) == [expected(), "closed: False False"]


ON_MESSAGE_SCRIPT = """\
from quvo.core.holvane import Holvane
from quvo.quote.lomira import Lomira
from quvo.quote.zentab import Zentab
from tests.fakes.links import wait_until
from tests.fakes.tcp_server import FakeTcpServer, frame
from tests.test_built_parts import assigned

errors = []
owner = {owner}
with FakeTcpServer() as srv:
    link = Holvane(srv.host, srv.port, None, {{b"#"}}, 30, 0.2,
                   on_message=owner._holvane_on_message, on_error=errors.append)
    link.connect()
    srv.wait_connection().send(frame(b"#", b"x"))
    wait_until(lambda: errors, what="on_error")
    link.close()
print(type(errors[0]).__name__, errors[0])
"""


@pytest.mark.parametrize("owner, expected",
                         not_built("quvo.quote.lomira", "Lomira", "_holvane_on_message",
                                   ("quvo.quote.zentab", "Zentab")))
def test_a_frame_handler_of_a_client_its_class_never_built_is_refused(owner, expected):
    """A client's frame handler as a link's on_message, its client built by
    no client class or by another one: each frame goes to the handler as to
    any bound method, which refuses it, and on_error gets that."""
    assert run_script(ON_MESSAGE_SCRIPT.format(owner=owner)) == [f"TypeError {expected()}"]


LOGGER_SCRIPT = """\
import os
from quvo.core.logger import BackgroundLogger
from quvo.core.sign import Sign
from tests.fakes.links import Calls
from tests.fakes.trading_server import FakeTradingServer
from tests.test_built_parts import assigned
from tests.trade.clients import KOVRIN, message

os.chdir({workdir!r})
with FakeTradingServer() as srv:
    client = KOVRIN.cls()
    client.on_error = errors = Calls()
    KOVRIN.start_linked(client, srv)
    own = client.logger
    client.logger = {logger}
    srv.send(message("999", ["a"]))
    errors.wait()
    client.logger = own
    client.close()
print(errors[0])
"""


@pytest.mark.parametrize("logger, expected",
                         not_built("quvo.core.logger", "BackgroundLogger", "log", SIGN))
def test_a_message_line_for_a_logger_its_class_never_built_is_refused(logger, expected, tmp_path):
    """A trading client's logger set to such an object: the message line
    takes the ordinary path, a call of the logger's `log`, which refuses it;
    the client reports that through on_error."""
    lines = run_script(LOGGER_SCRIPT.format(workdir=str(tmp_path), logger=logger))
    assert lines == [f"holvane_on_message -Exception {expected()}"]


def test_a_method_names_the_class_that_built_its_object():
    from quvo.core.limiter import Limiter
    from quvo.trade.mevark import Mevark
    limiter = Limiter(3)
    limiter.__class__ = Mevark
    with pytest.raises(TypeError) as e:
        limiter.getseq()
    assert str(e.value) == (
        "descriptor 'getseq' for 'Mevark' objects doesn't apply to a "
        "'quvo.core.limiter.Limiter' object")
    limiter.__class__ = Limiter
    assert isinstance(limiter.check_count_by_minute(), bool)


# ---- an object dies with every part built in it ----

def threads():
    """The threads of this process, native ones too."""
    return len(os.listdir("/proc/self/task"))


class Held:
    """An object only the part it is given to holds."""

    def __call__(self, *args):
        pass


def build_part(cls, obj):
    """Runs the constructor of `cls` on `obj`: weak references to what only
    that part holds."""
    from quvo.core.holvane import Holvane
    from quvo.core.logger import BackgroundLogger
    if cls is BackgroundLogger:
        cls.__init__(obj, ".", "parts.txt")
        return []
    if cls is Holvane:
        held = Held()
        cls.__init__(obj, "127.0.0.1", 1, on_message=held)
        return [weakref.ref(held)]
    cls.__init__(obj)
    return []


def given_class(assign, obj, classes):
    """`obj` given the first of `classes` the interpreter takes."""
    for cls in classes:
        try:
            return assign(obj, cls)
        except TypeError:
            pass
    raise AssertionError(f"no class of {classes} taken")


DEATH_SCRIPT = """\
import gc, os
from quvo.core.holvane import Holvane
from quvo.core.logger import BackgroundLogger
from quvo.core.sign import Sign
from tests.test_built_parts import bare_classes, build_part, given_class, threads, {assign}

os.chdir({workdir!r})
parts = ({parts},)
made = type(parts[0])("Made", parts, {{}}) if len(parts) > 1 else parts[0]
targets = {{"first": [type(parts[0])("OnlyFirst", (parts[0],), {{}})],
            "bare": bare_classes(parts[0])}}
before = threads()
obj = made.__new__(made)
held = [ref for cls in parts for ref in build_part(cls, obj)]
print("alive:", threads() - before, len([ref for ref in held if ref()]))
given_class({assign}, obj, targets[{target!r}])
del obj
gc.collect()
print("dead:", threads() - before, len([ref for ref in held if ref()]))
"""

# Two parts, each order, the second holding a thread (the logger's writer)
# or an object (the link's on_message).
TWO_PARTS = [("Sign", "BackgroundLogger", 1, 0), ("Holvane", "BackgroundLogger", 1, 1),
             ("BackgroundLogger", "Holvane", 1, 1), ("Sign", "Holvane", 0, 1)]


# One part holding a thread or an object.
ONE_PART = [("BackgroundLogger", 1, 0), ("Holvane", 0, 1)]

needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"),
                                reason="threads listed in /proc")
ASSIGNS = pytest.mark.parametrize("assign", ["set_by_attribute", "set_through_object"])


def dies_with_its_parts(parts, target, threads_held, objects_held, assign, workdir):
    lines = run_script(DEATH_SCRIPT.format(parts=", ".join(parts), target=target,
                                           assign=assign, workdir=str(workdir)))
    assert lines == [f"alive: {threads_held} {objects_held}", "dead: 0 0"]


@needs_proc
@ASSIGNS
@pytest.mark.parametrize("first, second, threads_held, objects_held", TWO_PARTS)
def test_an_object_given_a_class_of_one_part_dies_with_both(first, second, threads_held,
                                                             objects_held, assign, tmp_path):
    """A class deriving from two classes of the package, both parts built,
    the object's class then set to a class deriving from the first alone:
    when it dies, the second part dies too, its thread and what it held."""
    dies_with_its_parts((first, second), "first", threads_held, objects_held, assign, tmp_path)


@needs_proc
@ASSIGNS
@pytest.mark.parametrize("cls, threads_held, objects_held", ONE_PART)
def test_an_object_given_a_class_without_a_cpp_class_dies_with_its_part(
        cls, threads_held, objects_held, assign, tmp_path):
    """An object of a class of the package, its class then set to pybind11's
    base or a class deriving from it alone: when it dies, its part dies
    with it, its thread and what it held. (An object of several parts takes
    no such class: its layout is its first base's.)"""
    dies_with_its_parts((cls,), "bare", threads_held, objects_held, assign, tmp_path)
