"""The facade Nexiv: the package export, argument and result checks, and
forwarding to the core unchanged."""

import pytest

import quvo.nexiv
from quvo.nexiv import Nexiv
from quvo.nexiv.ulmeric import Ulmeric

METHODS = ["sign_pkcs1", "sign_pkcs7", "parse_cert", "generate_key_pair", "generate_csr", "get_fennoq"]


def test_package_exports_the_facade():
    assert quvo.nexiv.Nexiv is Nexiv
    assert Nexiv.__module__ == "quvo.nexiv.nexiv"
    assert [k for k in vars(Nexiv) if not k.startswith("__")] == METHODS
    assert [k for k in vars(Ulmeric) if not k.startswith("__")] == METHODS
    assert Nexiv().get_fennoq() == Nexiv.get_fennoq()  # static: callable on an instance too


@pytest.fixture
def recorder(monkeypatch):
    """Replace every core method with one that records its arguments and
    returns what the test asks for."""
    calls = []
    results = {}

    for name in METHODS:
        def fake(*args, _name=name, **kwargs):
            calls.append((_name, args, kwargs))
            return results.get(_name, {"parse_cert": {}, "get_fennoq": 0}.get(_name, ""))
        monkeypatch.setattr(Ulmeric, name, staticmethod(fake))
    return calls, results


@pytest.mark.parametrize("call, forwarded", [
    (lambda: Nexiv.sign_pkcs7("f", "p", "SHA256", "t"), ("sign_pkcs7", ("f", "p", "SHA256", "t", False))),
    (lambda: Nexiv.sign_pkcs7("f", "p", "SHA256", "t", detached="yes"), ("sign_pkcs7", ("f", "p", "SHA256", "t", "yes"))),
    (lambda: Nexiv.sign_pkcs7("f", "p", "SHA256", "t", None), ("sign_pkcs7", ("f", "p", "SHA256", "t", None))),
    (lambda: Nexiv.sign_pkcs1(plaintext="t", hash_algorithm="h", pfx_password="p", pfx_file="f"),
     ("sign_pkcs1", ("f", "p", "h", "t"))),
    (lambda: Nexiv.parse_cert(), ("parse_cert", (None, None, None))),
    (lambda: Nexiv.parse_cert(base64_cert="b"), ("parse_cert", (None, None, "b"))),
    (lambda: Nexiv.generate_key_pair(2048), ("generate_key_pair", (2048,))),
    (lambda: Nexiv.generate_csr(subject={}), ("generate_csr", (None, None, {}))),
    (lambda: Nexiv.get_fennoq(), ("get_fennoq", ())),
])
def test_forwards_every_parameter_positionally(recorder, call, forwarded):
    calls, _ = recorder
    call()
    assert calls == [(forwarded[0], forwarded[1], {})]


@pytest.mark.parametrize("method, result, message", [
    ("sign_pkcs7", b"x", "Expected str, got bytes"),
    ("sign_pkcs1", 1, "Expected str, got int"),
    ("parse_cert", [], "Expected dict, got list"),
    ("generate_key_pair", type("S", (str,), {})("x"), "Expected str, got S"),
    ("generate_csr", {}, "Expected str, got dict"),
    ("get_fennoq", True, "Expected int, got bool"),
    ("get_fennoq", "0", "Expected int, got str"),
])
def test_result_checks(recorder, method, result, message):
    _, results = recorder
    results[method] = result
    args = {"sign_pkcs7": ("f", "p", "h", "t"), "sign_pkcs1": ("f", "p", "h", "t")}.get(method, ())
    with pytest.raises(TypeError) as e:
        getattr(Nexiv, method)(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("method, args", [("sign_pkcs7", ("f", "p", "h", "t")), ("parse_cert", ()),
                                          ("get_fennoq", ()), ("generate_csr", ())])
def test_none_results_pass(recorder, method, args):
    _, results = recorder
    results[method] = None
    assert getattr(Nexiv, method)(*args) is None


S = type("S", (str,), {})
D = type("D", (dict,), {})

REFUSALS = [
    (lambda: Nexiv.sign_pkcs7(None, "p", "h", "t"), "Argument 'pfx_file' has incorrect type (expected str, got NoneType)"),
    (lambda: Nexiv.sign_pkcs1("f", "p", "h", S("t")), "Argument 'plaintext' has incorrect type (expected str, got S)"),
    (lambda: Nexiv.parse_cert("f", b"p"), "Argument 'pfx_password' has incorrect type (expected str, got bytes)"),
    (lambda: Nexiv.generate_key_pair(True), "Argument 'key_length' has incorrect type (expected int, got bool)"),
    (lambda: Nexiv.generate_csr(256, "h", D()), "Argument 'subject' has incorrect type (expected dict, got D)"),
    (lambda: Nexiv.sign_pkcs1("f", "p", "h"), "sign_pkcs1() takes exactly 4 positional arguments (3 given)"),
    (lambda: Nexiv.sign_pkcs7("f", "p", "h", "t", False, 1), "sign_pkcs7() takes at most 5 positional arguments (6 given)"),
    (lambda: Nexiv.sign_pkcs7("f", "p"), "sign_pkcs7() takes at least 4 positional arguments (2 given)"),
    (lambda: Nexiv.parse_cert(1, 2, 3, 4), "parse_cert() takes at most 3 positional arguments (4 given)"),
    (lambda: Nexiv.generate_key_pair(1, 2), "generate_key_pair() takes at most 1 positional argument (2 given)"),
    (lambda: Nexiv.generate_csr(key=1), "generate_csr() got an unexpected keyword argument 'key'"),
    (lambda: Nexiv.get_fennoq(1), "get_fennoq() takes no arguments (1 given)"),
]


@pytest.mark.parametrize("call, message", REFUSALS)
def test_refusals_never_reach_the_core(recorder, call, message):
    calls, _ = recorder
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert calls == []


def test_refused_call_leaves_the_thread_code():
    Nexiv.parse_cert()
    assert Nexiv.get_fennoq() == 5005
    with pytest.raises(TypeError):
        Nexiv.sign_pkcs7(None, "p", "SHA256", "t")
    assert Nexiv.get_fennoq() == 5005


def test_core_exceptions_pass_through():
    with pytest.raises(ValueError):
        Nexiv.generate_csr(256, "SHA256", {"COUNTRY_NAME": "TWN"})
    assert Nexiv.get_fennoq() == 5001
