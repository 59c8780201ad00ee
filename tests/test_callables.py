"""Every public callable of every module, and every method of the objects
callers reach through attributes (a link's socket, an answer queue, an order
book's lock), as introspection and a careless caller see it: a text
signature inspect can read, the qualified name the class gives it, and a
wrong call refused with the interpreter's own text."""

import importlib
import inspect
import sys

import pytest

from tests.fakes.calltexts import python_call_error

MODULES = [
    "quvo.core.common", "quvo.core.logger", "quvo.core.error", "quvo.core.wendrix",
    "quvo.core.jarnou", "quvo.core.limiter", "quvo.core.sign", "quvo.core.holvane",
    "quvo.core._linkprobe",
    "quvo.nexiv.fennoq", "quvo.nexiv.flag", "quvo.nexiv.ulmeric", "quvo.nexiv.nexiv",
    "quvo.product.yorvast", "quvo.product.ostrev", "quvo.product.hembric", "quvo.product.kt5",
    "quvo.product.pallisor", "quvo.product.morrigal", "quvo.product.exchange",
    "quvo.product.kt2", "quvo.product.drevanti",
    "quvo.quote.kaspel", "quvo.quote.vorlen", "quvo.quote.lomira", "quvo.quote.zentab",
    "quvo.account.vorlen", "quvo.account.kaspel", "quvo.account.rindal", "quvo.account.gessup",
    "quvo.quvo",
    "quvo.trade.vorlen", "quvo.trade.kaspel", "quvo.trade.mevark", "quvo.trade.tolvek",
    "quvo.trade.kovrin", "quvo.trade.sarnel",
]

# Bound as built-in functions, with the built-in texts for a wrong call.
BUILTIN_STYLE = {"quvo.nexiv.ulmeric", "quvo.nexiv.nexiv"}

OVERLOAD_DUMP = "incompatible function arguments"


def _is_native(value):
    return type(value).__name__ == "native_function"


def _wanted(name, value):
    """Public names, the constructor, and the special methods the package
    defines itself (not those of the interpreter or a data-class decorator)."""
    if name == "__init__" or not name.startswith("_"):
        return True
    return name.startswith("__") and name.endswith("__") and _is_native(value)


def _members(module_name, cls, path):
    for name, value in vars(cls).items():
        if not _wanted(name, value):
            continue
        if inspect.isclass(value):
            if value.__module__ == module_name and name == value.__name__:
                yield from _class_entries(module_name, value, f"{path}.{name}")
            continue
        raw = value.__func__ if isinstance(value, (staticmethod, classmethod)) else value
        if isinstance(value, property) or not callable(raw):
            continue
        yield f"{path}.{name}", getattr(cls, name), isinstance(value, staticmethod)


def _class_entries(module_name, cls, path):
    yield path, cls, False
    yield from _members(module_name, cls, path)


def public_callables():
    """(module, dotted path, callable, is static) of every public function,
    class, method and constructor a module defines itself (not names it
    takes from other modules)."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name, value in vars(module).items():
            if name.startswith("_") or getattr(value, "__module__", None) != module_name:
                continue
            if inspect.isclass(value):
                yield from ((module_name, *entry) for entry in _class_entries(module_name, value, name))
            elif callable(value):
                yield module_name, name, value, False


CALLABLES = list(public_callables())
IDS = [f"{m}:{path}" for m, path, _, _ in CALLABLES]
ROUTINES = [c for c in CALLABLES if not inspect.isclass(c[2])]
ROUTINE_IDS = [f"{m}:{path}" for m, path, _, _ in ROUTINES]


def test_the_walk_finds_the_callables_of_every_module():
    assert {m for m, *_ in CALLABLES} == set(MODULES)
    assert len(ROUTINES) > 200


def _plain_params(sig):
    """The parameter list as Python source: names, defaults and markers."""
    bare = sig.replace(parameters=[p.replace(annotation=p.empty) for p in sig.parameters.values()],
                       return_annotation=sig.empty)
    return str(bare)[1:-1].replace("=Ellipsis", "=...")


def check_signature(path, func, static):
    sig = inspect.signature(func)
    if not inspect.isclass(func):
        assert func.__qualname__ == path or (
            sys.version_info < (3, 10) and inspect.isfunction(func))  # data-class __init__
        if not inspect.isfunction(func):
            # The text signature is CPython's own form, the documentation apart.
            assert func.__text_signature__.startswith("(")
            assert "\n--\n\n" not in (func.__doc__ or "")
            assert (list(sig.parameters)[:1] == ["self"]) == (path.count(".") > 0 and not static)


@pytest.mark.parametrize("module, path, func, static", CALLABLES, ids=IDS)
def test_every_callable_has_a_signature(module, path, func, static):
    if inspect.isclass(func) and sys.version_info < (3, 11) and "__new__" in vars(func):
        pytest.skip("inspect before 3.11 reads a class with a native __new__ of its own only "
                    "through its __init__, which is checked on its own")
    check_signature(path, func, static)


def _one_too_many(sig):
    positional = [p for p in sig.parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    if any(p.kind == p.VAR_POSITIONAL for p in sig.parameters.values()):
        return None
    return [object()] * (len(positional) + 1)


def check_one_too_many_refused(module, path, func):
    """False when the callable takes any number of positional arguments."""
    sig = inspect.signature(func)
    args = _one_too_many(sig)
    if args is None:
        return False
    with pytest.raises(TypeError) as e:
        func(*args)
    assert OVERLOAD_DUMP not in str(e.value)
    if module in BUILTIN_STYLE:
        assert str(e.value).startswith(f"{func.__name__}() takes ")
    else:
        assert str(e.value) == python_call_error(path, _plain_params(sig), *args)
    return True


@pytest.mark.parametrize("module, path, func, static", ROUTINES, ids=ROUTINE_IDS)
def test_a_call_with_one_argument_too_many_is_refused_as_the_interpreter_refuses_it(
        module, path, func, static):
    if not check_one_too_many_refused(module, path, func):
        pytest.skip("takes any number of positional arguments (*args)")


@pytest.mark.parametrize("module, path, cls, static",
                         [c for c in CALLABLES if inspect.isclass(c[2])],
                         ids=[i for i, c in zip(IDS, CALLABLES) if inspect.isclass(c[2])])
def test_a_class_called_with_one_argument_too_many_is_refused(module, path, cls, static):
    if sys.version_info < (3, 11) and "__new__" in vars(cls):
        # inspect before 3.11 reads such a class only through its __init__
        init = inspect.signature(cls.__init__)
        sig = init.replace(parameters=list(init.parameters.values())[1:])
    else:
        sig = inspect.signature(cls)
    args = _one_too_many(sig)
    with pytest.raises(TypeError) as e:
        cls(*args)
    assert OVERLOAD_DUMP not in str(e.value)


@pytest.mark.parametrize("path, params", [
    ("quvo.quote.zentab:Zentab.query_tick_data_trade", ["self", "exchange", "symbol", "ym", "strike", "cp"]),
    ("quvo.quote.zentab:Zentab.subscribe", ["self", "exchange", "symbol", "ym", "cp", "strike"]),
    ("quvo.quvo:Quvo.login", ["self", "url", "userid", "password", "ca_path", "ca_password"]),
    ("quvo.core.common:Common.get_productkind", ["productid"]),
])
def test_signatures_give_the_real_parameter_order(path, params):
    module_name, dotted = path.split(":")
    obj = importlib.import_module(module_name)
    for part in dotted.split("."):
        obj = getattr(obj, part)
    assert list(inspect.signature(obj).parameters) == params


def test_signatures_carry_defaults_and_keyword_rules():
    from quvo.core.common import Common
    from quvo.core.holvane import Holvane
    from quvo.nexiv.ulmeric import Ulmeric

    holvane = inspect.signature(Holvane)
    assert holvane.parameters["accepthead"].default == []
    assert holvane.parameters["alive_interval"].default == 30
    assert holvane.parameters["on_error"].default is None
    assert inspect.signature(Ulmeric.sign_pkcs7).parameters["detached"].default is False
    assert all(p.kind == p.POSITIONAL_ONLY
               for p in inspect.signature(Common.get_productid).parameters.values())
    with pytest.raises(TypeError, match="positional-only arguments passed as keyword arguments: 'value'"):
        Common.parse_float(value="1")


def test_help_shows_the_methods_with_their_signatures():
    import pydoc

    from quvo.quvo import Quvo

    text = pydoc.render_doc(Quvo, renderer=pydoc.plaintext)
    assert "login(self, /, url, userid, password, ca_path, ca_password)" in text
    assert Quvo.login.__doc__.startswith("登入")


def test_a_bound_method_has_the_signature_without_self():
    from quvo.core.limiter import Limiter

    assert str(inspect.signature(Limiter(3).onTracem)) == "(message)"


# Objects callers reach through attributes rather than by a module name:
# (id, a function of the fixture that returns such an object).
def _quote_queue(module_name, attribute):
    def reach_queue(reach):
        return getattr(reach.client(module_name), attribute)
    return reach_queue


def _book_lock(module_name, cls_name):
    def reach_lock(reach):
        return getattr(importlib.import_module(module_name), cls_name)()._lock
    return reach_lock


REACHED = [
    ("Holvane.socket", lambda reach: reach.link().socket),
    ("Lomira answer queue", _quote_queue("quvo.quote.lomira", "i020_queue")),
    ("Zentab answer queue", _quote_queue("quvo.quote.zentab", "tickdatabid_queue")),
    ("Mevark order book lock", _book_lock("quvo.trade.mevark", "Mevark")),
    ("Tolvek order book lock", _book_lock("quvo.trade.tolvek", "Tolvek")),
]


class Reach:
    """Makes the objects of REACHED: a link connected to the fake server and
    quote clients that are never started; everything is closed after the test."""

    def __init__(self, make_link, tcp_server):
        self._make_link, self._server = make_link, tcp_server
        self.clients = []

    def link(self):
        link = self._make_link(self._server.port)
        link.connect()
        link.rec.wait("connected")
        return link

    def client(self, module_name):
        module = importlib.import_module(module_name)
        client = getattr(module, module_name.rsplit(".", 1)[1].capitalize())()
        self.clients.append(client)
        return client


@pytest.fixture
def reach(make_link, tcp_server):
    r = Reach(make_link, tcp_server)
    yield r
    for client in r.clients:
        client.close()


def _routines_of(cls):
    """The methods a class of the package defines, by name (the slot
    wrappers the interpreter and pybind11 give every class aside)."""
    for name, value in vars(cls).items():
        if callable(value) and not isinstance(value, type) and _wanted(name, value) and (
                _is_native(value) or not name.startswith("__")):
            yield name, value


@pytest.mark.parametrize("reached", [r for _, r in REACHED], ids=[i for i, _ in REACHED])
def test_methods_of_objects_reached_through_attributes_are_native_with_signatures(
        reached, reach):
    obj = reached(reach)
    cls = type(obj)
    routines = dict(_routines_of(cls))
    assert routines
    for name, func in routines.items():
        path = f"{cls.__qualname__}.{name}"
        assert _is_native(func), path
        check_signature(path, func, False)
        check_one_too_many_refused(cls.__module__, path, func)
        bound = getattr(obj, name)
        assert str(inspect.signature(bound)) == str(inspect.signature(func)).replace(
            "(self, /, ", "(").replace("(self, /)", "()")


def _is_pybind11_function(value):
    """A pybind11 function keeps its record in `__self__` (a capsule, or a
    record object in newer pybind11); a method wraps such a function."""
    record = getattr(getattr(value, "__func__", value), "__self__", None)
    return type(record).__name__ == "PyCapsule" or "pybind11" in type(record).__name__


def test_no_pybind11_function_is_left_on_a_class():
    classes = {func for _, _, func, _ in CALLABLES if inspect.isclass(func)}
    left = [f"{cls.__module__}.{cls.__qualname__}.{name}" for cls in classes
            for name, value in vars(cls).items()
            if name != "_pybind11_conduit_v1_" and _is_pybind11_function(value)]
    assert left == []
