"""Every public callable of every module, and every method of the objects
callers reach through attributes (a link's socket, an answer queue, an order
book's lock), as introspection and a careless caller see it: a text
signature inspect can read, the qualified name the class gives it, and a
wrong call (too many arguments, an unknown keyword, a wrong type, a stranger
as self, a property set to a wrong type) refused with the interpreter's own
text: never RuntimeError, never the binding library's text."""

import importlib
import inspect
import math
import operator
import queue
import sys

import pytest

from tests.fakes.calltexts import descriptor_error, python_call_error, type_name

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
# What the binding library says where the interpreter's own text belongs.
BINDING_TEXTS = (OVERLOAD_DUMP, "Unable to cast", "pybind11", "C++ type")

# Methods whose body never uses self: through the class they take any first
# argument, as functions written in Python do.
ANY_SELF = {"Mevark.convert_to_bytes", "Mevark.convert_to_str",
            "Tolvek.convert_to_bytes", "Tolvek.convert_to_str"}

NO_SUCH_KEYWORD = "no_such_parameter"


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



def assert_interpreter_text(error):
    """`error` (an exception) in the interpreter's words."""
    assert not isinstance(error, RuntimeError), repr(error)
    assert not any(text in str(error) for text in BINDING_TEXTS), repr(error)


def holds_native_object(cls):
    """A class whose instances hold a C++ object made by its constructor: its
    methods and property accessors refuse a stranger as self."""
    return "pybind11" in type(cls).__name__


def class_of(module, path):
    """The class that defines the method at `path` ("Tolvek.Send210.__init__")."""
    obj = importlib.import_module(module)
    for part in path.split(".")[:-1]:
        obj = getattr(obj, part)
    return obj


def is_method(path, static):
    return "." in path and not static


def binding_self(module, path, static):
    """What a call through the class puts first so that only its arguments
    are judged: for a class holding a C++ object an instance its constructor
    never ran on (the arguments are refused before any body needs the
    object), for another class any object (no self is checked)."""
    if not is_method(path, static):
        return []
    cls = class_of(module, path)
    return [cls.__new__(cls) if holds_native_object(cls) else object()]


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


def check_one_too_many_refused(module, path, func, first=()):
    """False when the callable takes any number of positional arguments.
    `first`: what stands in the place of self (nothing: object())."""
    sig = inspect.signature(func)
    args = _one_too_many(sig)
    if args is None:
        return False
    args[:len(first)] = first
    with pytest.raises(TypeError) as e:
        func(*args)
    assert_interpreter_text(e.value)
    if module in BUILTIN_STYLE:
        assert str(e.value).startswith(f"{func.__name__}() takes ")
    else:
        assert str(e.value) == python_call_error(path, _plain_params(sig), *args)
    return True


@pytest.mark.parametrize("module, path, func, static", ROUTINES, ids=ROUTINE_IDS)
def test_a_call_with_one_argument_too_many_is_refused_as_the_interpreter_refuses_it(
        module, path, func, static):
    if not check_one_too_many_refused(module, path, func, binding_self(module, path, static)):
        pytest.skip("takes any number of positional arguments (*args)")


CLASSES = [c for c in CALLABLES if inspect.isclass(c[2])]
CLASS_IDS = [i for i, c in zip(IDS, CALLABLES) if inspect.isclass(c[2])]


def _class_signature(cls):
    if sys.version_info < (3, 11) and "__new__" in vars(cls):
        # inspect before 3.11 reads such a class only through its __init__
        init = inspect.signature(cls.__init__)
        return init.replace(parameters=list(init.parameters.values())[1:])
    return inspect.signature(cls)


@pytest.mark.parametrize("module, path, cls, static", CLASSES, ids=CLASS_IDS)
def test_a_class_called_with_one_argument_too_many_is_refused(module, path, cls, static):
    args = _one_too_many(_class_signature(cls))
    with pytest.raises(TypeError) as e:
        cls(*args)
    assert_interpreter_text(e.value)


def _takes_any_keyword(sig):
    return any(p.kind == p.VAR_KEYWORD for p in sig.parameters.values())


@pytest.mark.parametrize("module, path, func, static", ROUTINES, ids=ROUTINE_IDS)
def test_an_unknown_keyword_is_refused_as_the_interpreter_refuses_it(module, path, func, static):
    sig = inspect.signature(func)
    if _takes_any_keyword(sig):
        pytest.skip("takes any keyword (**kwargs)")
    first = binding_self(module, path, static)
    with pytest.raises(TypeError) as e:
        func(*first, **{NO_SUCH_KEYWORD: 1})
    assert_interpreter_text(e.value)
    if module in BUILTIN_STYLE:
        assert str(e.value).startswith(f"{func.__name__}() ")
    else:
        assert str(e.value) == python_call_error(path, _plain_params(sig), *first,
                                                 **{NO_SUCH_KEYWORD: 1})


@pytest.mark.parametrize("module, path, cls, static", CLASSES, ids=CLASS_IDS)
def test_a_class_called_with_an_unknown_keyword_is_refused(module, path, cls, static):
    if _takes_any_keyword(_class_signature(cls)):
        pytest.skip("takes any keyword (**kwargs)")
    with pytest.raises(TypeError) as e:
        cls(**{NO_SUCH_KEYWORD: 1})
    assert_interpreter_text(e.value)


def _required_positional(sig):
    return [p for p in sig.parameters.values()
            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD) and p.default is p.empty]


FUNCTIONS = [c for c in ROUTINES if not is_method(c[1], c[3])]


def _is_empty_heartbeat(frame):
    """A frame of head 0x13 whose header gives no body."""
    return frame[:1] == b"\x13" and len(frame) == 51 and frame[48:] == b"\x00\x00\n"


def _is_result_code(code):
    """A code ErrCode names (get_fennoq: the code its thread's last call left)."""
    from quvo.nexiv.fennoq import ErrCode
    return type(code) is int and code in {v for k, v in vars(ErrCode).items() if k.startswith("WZ_")}


# The functions of FUNCTIONS that answer the sweep below: those that take no
# required argument (so they are given nothing of a wrong type; the crypto
# calls answer their failure value) and one whose body takes any object as
# Python code would (a true symbol2 and a second leg other than the future
# text: an option spread, "4"). What each answers: a value, or a test of it.
ANSWERS_WITHOUT_A_WRONG_TYPE = {
    "quvo.core.wendrix:ServiceSpec.alive": _is_empty_heartbeat,
    "quvo.nexiv.ulmeric:Ulmeric.parse_cert": {},
    "quvo.nexiv.ulmeric:Ulmeric.generate_key_pair": "",
    "quvo.nexiv.ulmeric:Ulmeric.generate_csr": "",
    "quvo.nexiv.ulmeric:Ulmeric.get_fennoq": _is_result_code,
    "quvo.nexiv.nexiv:Nexiv.parse_cert": {},
    "quvo.nexiv.nexiv:Nexiv.generate_key_pair": "",
    "quvo.nexiv.nexiv:Nexiv.generate_csr": "",
    "quvo.nexiv.nexiv:Nexiv.get_fennoq": _is_result_code,
    "quvo.trade.tolvek:Tolvek.leg_productkind": "4",
}


@pytest.mark.parametrize("module, path, func, static", FUNCTIONS,
                         ids=[f"{m}:{path}" for m, path, _, _ in FUNCTIONS])
def test_a_function_given_objects_of_no_expected_type_answers_in_the_interpreter_words(
        module, path, func, static):
    """Every required argument an object() of no type any function expects:
    a type check (or the first use of the object) refuses it as the
    interpreter would, no conversion leaks; the functions of
    ANSWERS_WITHOUT_A_WRONG_TYPE answer what the table says."""
    args = [object()] * len(_required_positional(inspect.signature(func)))
    if f"{module}:{path}" not in ANSWERS_WITHOUT_A_WRONG_TYPE:
        with pytest.raises((TypeError, AttributeError)) as e:
            func(*args)
        assert_interpreter_text(e.value)
        return
    expected, result = ANSWERS_WITHOUT_A_WRONG_TYPE[f"{module}:{path}"], func(*args)
    if callable(expected):
        assert expected(result), repr(result)
    else:
        assert (type(result), result) == (type(expected), expected)


def _package_stranger(cls):
    """An instance of another class of the package."""
    from quvo.core.limiter import Limiter
    from quvo.core.sign import Sign
    return next(o for o in (Limiter(0), Sign()) if not isinstance(o, cls))


STRANGERS = {"object": lambda cls: object(), "another class of the package": _package_stranger}
METHODS = [c for c in ROUTINES if is_method(c[1], c[3])]


def _checks_self(cls, path):
    return holds_native_object(cls) and path not in ANY_SELF


SELF_CHECKED = [c for c in METHODS if _checks_self(class_of(c[0], c[1]), c[1])]
ANY_SELF_TAKEN = [c for c in METHODS if c not in SELF_CHECKED]


@pytest.mark.parametrize("stranger", STRANGERS.values(), ids=STRANGERS.keys())
@pytest.mark.parametrize("module, path, func, static", SELF_CHECKED,
                         ids=[f"{m}:{path}" for m, path, _, _ in SELF_CHECKED])
def test_a_stranger_as_self_is_refused_as_a_method_descriptor_refuses_it(
        module, path, func, static, stranger):
    """Through the class with something else first: a method of a class that
    holds a C++ object refuses it before anything runs."""
    cls = class_of(module, path)
    self = stranger(cls)
    args = [object()] * (len(_required_positional(inspect.signature(func))) - 1)
    with pytest.raises(TypeError) as e:
        func(self, *args)
    assert str(e.value) == descriptor_error(cls.__name__, func.__name__, self)


def _run(call):
    """(what `call()` returned, None) or (None, what it raised)."""
    try:
        return call(), None
    except Exception as e:  # noqa: BLE001 - handed back to be compared
        return None, e


def _set_by(init, obj, args):
    """The attributes `init(obj, *args)` set on `obj`, by name."""
    before = dict(vars(obj))
    assert init(obj, *args) is None
    return {k: v for k, v in vars(obj).items() if k not in before or before[k] is not v}


def _as_for(text, own, stranger):
    """`text`, said of `own`, as the interpreter says it of `stranger`."""
    return text.replace(type_name(own), type_name(stranger), 1)


@pytest.mark.parametrize("stranger", STRANGERS.values(), ids=STRANGERS.keys())
@pytest.mark.parametrize("module, path, func, static", ANY_SELF_TAKEN,
                         ids=[f"{m}:{path}" for m, path, _, _ in ANY_SELF_TAKEN])
def test_a_method_of_a_class_without_a_cpp_object_takes_a_stranger_as_a_python_function_would(
        module, path, func, static, stranger):
    """Through the class with something else first, a method of a class that
    holds no C++ object (or one whose body never uses self) runs as a
    function written in Python would. `__init__` raises what it raises on an
    instance of its own class given the same arguments; where it runs there,
    it sets on a stranger that keeps attributes the very attributes it sets
    on its own instance, and on object() (which keeps none) it raises
    AttributeError. A record's `__getstate__` refuses a stranger as a method
    descriptor does. Any other method answers or raises what it does on an
    instance of its own class that has no attributes either (made by
    `__new__`), said of the stranger: an order record's `__repr__` shows the
    fields the stranger has, none."""
    cls = class_of(module, path)
    self = stranger(cls)
    args = [object()] * (len(_required_positional(inspect.signature(func))) - 1)
    own = cls.__new__(cls)
    if func.__name__ == "__init__":
        _, refusal = _run(lambda: func(own, *args))
        if refusal is not None:
            with pytest.raises(type(refusal)) as e:
                func(self, *args)
            assert str(e.value) == str(refusal)
        elif hasattr(self, "__dict__"):
            assert _set_by(func, self, args) == vars(own) != {}
        else:
            with pytest.raises(AttributeError) as e:
                func(self, *args)
            assert_interpreter_text(e.value)
    elif func.__name__ == "__getstate__":
        with pytest.raises(TypeError) as e:
            func(self)
        assert str(e.value) == descriptor_error(cls.__name__, func.__name__, self)
    else:
        answer, refusal = _run(lambda: func(own, *args))
        if refusal is not None:
            with pytest.raises(type(refusal)) as e:
                func(self, *args)
            assert str(e.value) == _as_for(str(refusal), own, self)
            assert_interpreter_text(e.value)
        else:
            assert func(self, *args) == _as_for(answer, own, self)


UNMADE = [c for c in SELF_CHECKED if not c[1].endswith(".__init__")]


@pytest.mark.parametrize("module, path, func, static", UNMADE,
                         ids=[f"{m}:{path}" for m, path, _, _ in UNMADE])
def test_an_instance_its_constructor_never_ran_on_is_refused(module, path, func, static):
    """cls.__new__(cls) holds no C++ object yet: every method refuses it
    (after binding its arguments) instead of reaching the missing object."""
    cls = class_of(module, path)
    args = [object()] * (len(_required_positional(inspect.signature(func))) - 1)
    with pytest.raises(TypeError) as e:
        func(cls.__new__(cls), *args)
    assert str(e.value).endswith(f"{cls.__name__}.__init__() must be called when overriding __init__")


NATIVE_PROPERTIES = [(cls, name, prop) for _, _, cls, _ in CLASSES if holds_native_object(cls)
                     for name, prop in vars(cls).items() if isinstance(prop, property)]
NATIVE_PROPERTY_IDS = [f"{cls.__module__}:{cls.__qualname__}.{name}"
                       for cls, name, _ in NATIVE_PROPERTIES]


@pytest.mark.parametrize("stranger", STRANGERS.values(), ids=STRANGERS.keys())
@pytest.mark.parametrize("cls, name, prop", NATIVE_PROPERTIES, ids=NATIVE_PROPERTY_IDS)
def test_property_accessors_refuse_a_stranger_as_self(cls, name, prop, stranger):
    self = stranger(cls)
    expected = descriptor_error(cls.__name__, name, self)
    with pytest.raises(TypeError) as e:
        prop.__get__(self, cls)
    assert str(e.value) == expected
    if prop.fset is not None:
        with pytest.raises(TypeError) as e:
            prop.__set__(self, 1)
        assert str(e.value) == expected


@pytest.mark.parametrize("cls, name, prop", NATIVE_PROPERTIES, ids=NATIVE_PROPERTY_IDS)
def test_properties_of_an_instance_its_constructor_never_ran_on_are_refused(cls, name, prop):
    with pytest.raises(TypeError) as e:
        getattr(cls.__new__(cls), name)
    assert_interpreter_text(e.value)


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
        return self.instance(getattr(module, module_name.rsplit(".", 1)[1].capitalize()))

    def instance(self, cls):
        """An instance of a class of the package, made with the arguments of
        CONSTRUCTION or none; a link is left unconnected."""
        if cls.__name__ == "Holvane":
            return self._make_link(self._server.port)
        obj = CONSTRUCTION.get(cls.__name__, lambda: cls())()
        self.clients.append(obj)
        return obj


# The classes whose constructor takes required arguments.
CONSTRUCTION = {
    "Limiter": lambda: importlib.import_module("quvo.core.limiter").Limiter(0),
    "Jarnou": lambda: importlib.import_module("quvo.core.jarnou").Jarnou(None, "api"),
}


def _close(obj):
    for name in ("close", "logout"):
        if callable(getattr(obj, name, None)):
            getattr(obj, name)()
            return


@pytest.fixture
def reach(make_link, tcp_server, workdir):
    r = Reach(make_link, tcp_server)
    yield r
    for client in r.clients:
        _close(client)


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
        check_one_too_many_refused(cls.__module__, path, func, [obj])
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


@pytest.mark.parametrize("stranger", STRANGERS.values(), ids=STRANGERS.keys())
@pytest.mark.parametrize("reached", [r for _, r in REACHED], ids=[i for i, _ in REACHED])
def test_methods_of_objects_reached_through_attributes_refuse_a_stranger_as_self(
        reached, reach, stranger):
    cls = type(reached(reach))
    self = stranger(cls)
    for name, func in _routines_of(cls):
        with pytest.raises(TypeError) as e:
            func(self)
        assert str(e.value) == descriptor_error(cls.__name__, name, self)


def _int_text(value):
    """What the interpreter says when `value` is taken as an integer (an index)."""
    with pytest.raises(TypeError) as e:
        operator.index(value)
    return str(e.value)


def _float_text(value):
    """What the interpreter says when `value` is taken as a float."""
    with pytest.raises(TypeError) as e:
        math.isfinite(value)
    return str(e.value)


_UNREAD = object()
WRITABLE = sorted({cls for cls, _, prop in NATIVE_PROPERTIES if prop.fset is not None},
                  key=lambda cls: f"{cls.__module__}.{cls.__qualname__}")


# What a writable property does with object(): most keep the very object, as
# an attribute of a Python class does; a flag keeps its truth value; these
# refuse it, with this text.
TRUTH_FLAGS = {"Probe.stamps", "Holvane.alive", "Holvane.connected", "Holvane.enabled",
               "Quvo.login_status_flag"}
REFUSES_AN_OBJECT = {
    "Holvane.alive_interval": "alive_interval must be a number of seconds, not 'object'",
    "Holvane.reconnect_interval": "reconnect_interval must be a number of seconds, not 'object'",
    "Limiter._minute_MAX": _int_text(object()),
    "Limiter._Countm": _int_text(object()),
    "Limiter._start_time": _float_text(object()),
    "Mevark._order_current_serial":
        "Argument '_order_current_serial' has incorrect type (expected int, got object)",
    "Tolvek._order_current_serial":
        "Argument '_order_current_serial' has incorrect type (expected int, got object)",
}


@pytest.mark.parametrize("cls", WRITABLE, ids=[f"{c.__module__}:{c.__qualname__}" for c in WRITABLE])
def test_every_writable_property_set_to_a_wrong_type_refuses_it_or_takes_it(cls, reach):
    """Each writable property set to object(): refused with its text of
    REFUSES_AN_OBJECT (the value it had kept), taken as its truth value
    (TRUTH_FLAGS), or else taken as it is; the value it had is put back."""
    obj = reach.instance(cls)
    for name, prop in vars(cls).items():
        if not isinstance(prop, property) or prop.fset is None:
            continue
        key = f"{cls.__qualname__}.{name}"
        before = getattr(obj, name, _UNREAD)  # some are read only once set
        value = object()
        if key in REFUSES_AN_OBJECT:
            with pytest.raises(TypeError) as e:
                setattr(obj, name, value)
            assert (str(e.value), getattr(obj, name, _UNREAD)) == (REFUSES_AN_OBJECT[key], before)
            continue
        setattr(obj, name, value)
        assert getattr(obj, name) is (True if key in TRUTH_FLAGS else value), key
        if before is not _UNREAD:
            setattr(obj, name, before)


def test_the_tables_of_the_sweeps_name_what_the_sweeps_reach():
    """A case renamed or gone leaves no entry behind that holds nothing."""
    assert set(ANSWERS_WITHOUT_A_WRONG_TYPE) <= {f"{m}:{path}" for m, path, _, _ in FUNCTIONS}
    writable = {f"{cls.__qualname__}.{name}" for cls, name, prop in NATIVE_PROPERTIES
                if prop.fset is not None}
    assert TRUTH_FLAGS | set(REFUSES_AN_OBJECT) <= writable


@pytest.mark.parametrize("name, value, text", [
    ("_minute_MAX", object(), _int_text), ("_minute_MAX", "60000", _int_text),
    ("_minute_MAX", 1.5, _int_text), ("_Countm", None, _int_text), ("_Countm", "1", _int_text),
    ("_start_time", object(), _float_text), ("_start_time", "1.5", _float_text),
])
def test_the_limiter_window_refuses_a_wrong_type_as_the_interpreter_converts_it(name, value, text):
    from quvo.core.limiter import Limiter

    limiter = Limiter(3)
    with pytest.raises(TypeError) as e:
        setattr(limiter, name, value)
    assert str(e.value) == text(value)
    limiter._minute_MAX, limiter._Countm, limiter._start_time = True, 2, 5
    assert (limiter._minute_MAX, limiter._Countm, limiter._start_time) == (1, 2, 5.0)


@pytest.mark.parametrize("timeout", ["1", object(), [], -1, 0.01])
@pytest.mark.parametrize("reached", [r for i, r in REACHED if "queue" in i],
                         ids=[i for i, _ in REACHED if "queue" in i])
def test_an_answer_queue_refuses_a_timeout_as_queue_Queue_does(reached, reach, timeout):
    with pytest.raises(Exception) as expected:
        queue.Queue().get(timeout=timeout)
    with pytest.raises(Exception) as e:
        reached(reach).get(timeout=timeout)
    assert (type(e.value), str(e.value)) == (type(expected.value), str(expected.value))
