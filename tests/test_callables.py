"""Every public callable of every module, as introspection and a careless
caller see it: a text signature inspect can read, the qualified name the
class gives it, and a wrong call refused with the interpreter's own text."""

import importlib
import inspect
import sys

import pytest

from tests.fakes.calltexts import python_call_error

MODULES = [
    "quvo.core.common", "quvo.core.logger", "quvo.core.error", "quvo.core.wendrix",
    "quvo.core.jarnou", "quvo.core.limiter", "quvo.core.sign", "quvo.core.holvane",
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


def _members(module_name, cls, path):
    for name, value in vars(cls).items():
        if name.startswith("_") and name != "__init__":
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


@pytest.mark.parametrize("module, path, func, static", CALLABLES, ids=IDS)
def test_every_callable_has_a_signature(module, path, func, static):
    if inspect.isclass(func) and sys.version_info < (3, 11) and "__new__" in vars(func):
        pytest.skip("inspect before 3.11 reads a class with a native __new__ of its own only "
                    "through its __init__, which is checked on its own")
    sig = inspect.signature(func)
    if not inspect.isclass(func):
        assert func.__qualname__ == path or (
            sys.version_info < (3, 10) and inspect.isfunction(func))  # data-class __init__
        if not inspect.isfunction(func):
            # The text signature is CPython's own form, the documentation apart.
            assert func.__text_signature__.startswith("(")
            assert "\n--\n\n" not in (func.__doc__ or "")
            assert (list(sig.parameters)[:1] == ["self"]) == (path.count(".") > 0 and not static)


def _one_too_many(sig):
    positional = [p for p in sig.parameters.values()
                  if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    if any(p.kind == p.VAR_POSITIONAL for p in sig.parameters.values()):
        return None
    return [object()] * (len(positional) + 1)


@pytest.mark.parametrize("module, path, func, static", ROUTINES, ids=ROUTINE_IDS)
def test_a_call_with_one_argument_too_many_is_refused_as_the_interpreter_refuses_it(
        module, path, func, static):
    sig = inspect.signature(func)
    args = _one_too_many(sig)
    if args is None:
        pytest.skip("takes any number of positional arguments (*args)")
    with pytest.raises(TypeError) as e:
        func(*args)
    assert OVERLOAD_DUMP not in str(e.value)
    if module in BUILTIN_STYLE:
        assert str(e.value).startswith(f"{func.__name__}() takes ")
    else:
        assert str(e.value) == python_call_error(path, _plain_params(sig), *args)


@pytest.mark.parametrize("module, path, cls, static",
                         [c for c in CALLABLES if inspect.isclass(c[2])],
                         ids=[i for i, c in zip(IDS, CALLABLES) if inspect.isclass(c[2])])
def test_a_class_called_with_one_argument_too_many_is_refused(module, path, cls, static):
    args = _one_too_many(inspect.signature(cls))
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
