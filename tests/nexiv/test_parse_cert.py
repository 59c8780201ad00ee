"""Ulmeric.parse_cert: sources, the ten fields, failures and result codes."""

import base64
import binascii
import datetime
import textwrap

import pytest
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519

from quvo.nexiv.ulmeric import Ulmeric
from tests.fakes.certs import make_certificate, make_user_pkcs12, rsa_key, write_pkcs12

KEYS = ["subject", "issuer", "serial_number", "version", "public_key", "not_valid_before",
        "not_valid_after", "signature_algorithm", "signature_hash_algorithm", "signature"]


@pytest.fixture(scope="module")
def user(tmp_path_factory):
    start = datetime.datetime(2025, 3, 4, 5, 6, 7, tzinfo=datetime.timezone.utc)
    return make_user_pkcs12(tmp_path_factory.mktemp("parse"), "A123456789", serial=2**70 + 5,
                            issuer="CN=Quvo Test CA,O=Quvo Test Broker,C=TW", issuer_key=rsa_key(2048, 1),
                            not_before=start, days=30)


def b64_of(cert):
    return base64.b64encode(cert.public_bytes(serialization.Encoding.DER)).decode()


def code():
    return Ulmeric.get_fennoq()


def test_fields_from_pkcs12(user):
    d = Ulmeric.parse_cert(user.path, user.password)
    assert code() == 0
    assert list(d) == KEYS
    cert = user.certificate
    assert d["subject"] == "CN=TWA1234567891,OU=KOVAXI,O=Quvo Test Broker,C=TW"
    assert d["issuer"] == "CN=Quvo Test CA,O=Quvo Test Broker,C=TW"
    assert d["serial_number"] == 2**70 + 5 and type(d["serial_number"]) is int
    assert d["version"] == "v3"
    assert d["public_key"] == cert.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    assert d["public_key"].endswith("-----END PUBLIC KEY-----\n")
    assert d["not_valid_before"] == "2025-03-04T05:06:07+00:00"
    assert d["not_valid_after"] == "2025-04-03T05:06:07+00:00"
    assert d["signature_algorithm"] == "sha256WithRSAEncryption"
    assert d["signature_hash_algorithm"] == "sha256"
    assert d["signature"] == cert.signature.hex()
    assert all(type(v) is str for k, v in d.items() if k != "serial_number")


def test_base64_source_gives_the_same_fields(user):
    b64 = b64_of(user.certificate)
    assert Ulmeric.parse_cert(base64_cert=b64) == Ulmeric.parse_cert(user.path, user.password)
    # As copied from a PEM file without its marker lines.
    assert Ulmeric.parse_cert(None, None, "\n".join(textwrap.wrap(b64, 64)) + "\n")["subject"] \
        .startswith("CN=TWA1234567891")
    assert code() == 0


@pytest.mark.parametrize("kwargs, expected", [
    # PKCS#12 source wins when path and password are both given.
    ({"pfx_file": "USER", "pfx_password": "PW", "base64_cert": "not base64!"}, "file"),
    ({"pfx_file": "/nonexistent.pfx", "pfx_password": None, "base64_cert": "B64"}, "base64"),
    ({"pfx_file": None, "pfx_password": "PW", "base64_cert": "B64"}, "base64"),
    ({}, 5005),
    ({"pfx_file": "/nonexistent.pfx"}, 5005),
    ({"pfx_password": "PW"}, 5005),
])
def test_source_selection(user, kwargs, expected):
    swap = {"USER": user.path, "PW": user.password, "B64": b64_of(make_certificate("CN=other", rsa_key(1024)))}
    kwargs = {k: swap.get(v, v) for k, v in kwargs.items()}
    d = Ulmeric.parse_cert(**kwargs)
    if expected == "file":
        assert d["subject"].startswith("CN=TWA1234567891") and code() == 0
    elif expected == "base64":
        assert d["subject"] == "CN=other" and code() == 0
    else:
        assert d == {} and code() == expected


@pytest.fixture(scope="module")
def odd_files(tmp_path_factory, user):
    d = tmp_path_factory.mktemp("odd")
    key_only = write_pkcs12(d / "key-only.pfx", user.key, None, "pw")
    cert_only = write_pkcs12(d / "cert-only.pfx", None, user.certificate, "pw")
    text = d / "text.pfx"
    text.write_text("hello")
    return {"key_only": key_only, "cert_only": cert_only, "text": str(text)}


@pytest.mark.parametrize("what, args, expected", [
    ("wrong password", ("USER", "wrong"), 5010),
    ("missing file", ("/nonexistent/x.pfx", "pw"), 5010),
    ("not PKCS#12", ("text", "pw"), 5010),
    ("key without certificate", ("key_only", "pw"), 5010),
    ("password UTF-8 cannot encode", ("USER", "\udc80"), 5010),
    ("base64 of something else", (None, None, base64.b64encode(b"not a certificate").decode()), 5040),
    ("base64 with surplus padding", (None, None, "QUJD="), 5040),
])
def test_failures_return_an_empty_dict(user, odd_files, what, args, expected):
    args = tuple(user.path if a == "USER" else odd_files.get(a, a) if isinstance(a, str) else a for a in args)
    first = Ulmeric.parse_cert(*args)
    assert first == {} and code() == expected
    assert Ulmeric.parse_cert(*args) is not first


def test_certificate_without_key_is_read(odd_files):
    # Current releases list the certificate of a key-less file among the
    # further certificates; it is still the file's certificate.
    assert Ulmeric.parse_cert(odd_files["cert_only"], "pw")["subject"].startswith("CN=TWA1234567891")
    assert code() == 0


@pytest.mark.parametrize("text, error, message", [
    ("QUJ", binascii.Error, "Incorrect padding"),
    ("Q", binascii.Error, None),
    ("QUJD€", ValueError, "string argument should contain only ASCII characters"),
])
def test_text_that_does_not_decode_raises_the_decoders_error(user, text, error, message):
    Ulmeric.parse_cert(user.path, user.password)
    assert code() == 0
    with pytest.raises(error) as e:
        Ulmeric.parse_cert(base64_cert=text)
    assert type(e.value) is error
    if message:
        assert str(e.value) == message
    assert code() == 5001


def test_certificate_without_hash_algorithm_raises():
    key = ed25519.Ed25519PrivateKey.generate()
    cert = make_certificate("CN=ed", key, hash_algorithm=None)
    Ulmeric.parse_cert()
    with pytest.raises(AttributeError):
        Ulmeric.parse_cert(base64_cert=b64_of(cert))
    assert code() == 5001


def test_empty_password_is_given(tmp_path):
    user = make_user_pkcs12(tmp_path, "E1", password="")
    assert Ulmeric.parse_cert(user.path, "")["subject"].startswith("CN=TWE11")
    assert code() == 0


@pytest.mark.parametrize("args, kwargs, message", [
    ((b"x.pfx",), {}, "Argument 'pfx_file' has incorrect type (expected str, got bytes)"),
    ((type("P", (str,), {})("x"),), {}, "Argument 'pfx_file' has incorrect type (expected str, got P)"),
    (("x", 1), {}, "Argument 'pfx_password' has incorrect type (expected str, got int)"),
    ((), {"base64_cert": bytearray(b"x")}, "Argument 'base64_cert' has incorrect type (expected str, got bytearray)"),
    (("a", "b", "c", "d"), {}, "parse_cert() takes at most 3 positional arguments (4 given)"),
    (("a",), {"pfx_file": "b"}, "parse_cert() got multiple values for keyword argument 'pfx_file'"),
    ((), {"cert": "b"}, "parse_cert() got an unexpected keyword argument 'cert'"),
])
def test_refused_arguments(user, args, kwargs, message):
    Ulmeric.parse_cert()
    assert code() == 5005
    with pytest.raises(TypeError) as e:
        Ulmeric.parse_cert(*args, **kwargs)
    assert str(e.value) == message
    assert code() == 5005
