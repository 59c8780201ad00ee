"""Ulmeric.generate_key_pair and generate_csr."""

import json

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

from quvo.nexiv.ulmeric import Ulmeric

SIZES = [
    # key_length, kind, curve or modulus bits
    (256, "ec", "secp256r1"),
    (384, "ec", "secp384r1"),
    (521, "ec", "secp521r1"),
    (512, "ec", "secp521r1"),
    (1024, "rsa", 1024),
    (2048, "rsa", 2048),
    (3072, "rsa", 3072),
    (4096, "rsa", 4096),
]


def code():
    return Ulmeric.get_fennoq()


def check_pair(text, kind, size):
    pair = json.loads(text)
    assert list(pair)[:2] == ["private_key", "public_key"]
    assert pair["private_key"].startswith("-----BEGIN PRIVATE KEY-----\n")  # PKCS#8, unencrypted
    key = serialization.load_pem_private_key(pair["private_key"].encode(), password=None)
    if kind == "ec":
        assert isinstance(key, ec.EllipticCurvePrivateKey) and key.curve.name == size
    else:
        assert isinstance(key, rsa.RSAPrivateKey) and key.key_size == size
        assert key.public_key().public_numbers().e == 65537
    public_pem = key.public_key().public_bytes(serialization.Encoding.PEM,
                                               serialization.PublicFormat.SubjectPublicKeyInfo).decode()
    assert pair["public_key"] == public_pem
    return pair, key


@pytest.mark.parametrize("length, kind, size", SIZES)
def test_key_pair(length, kind, size):
    text = Ulmeric.generate_key_pair(length)
    assert code() == 0
    pair, _ = check_pair(text, kind, size)
    assert list(pair) == ["private_key", "public_key"]
    assert text == json.dumps(pair)  # json.dumps defaults: ", " and ": ", \n escaped


@pytest.mark.parametrize("length, kind, size", SIZES)
def test_certificate_request(length, kind, size):
    subject = {"COUNTRY_NAME": "TW", "ORGANIZATION_NAME": "Quvo", "COMMON_NAME": "TWA1"}
    text = Ulmeric.generate_csr(length, "sha256", subject)
    assert code() == 0
    out = json.loads(text)
    assert list(out) == ["private_key", "public_key", "csr"]
    _, key = check_pair(text, kind, size)
    csr = x509.load_pem_x509_csr(out["csr"].encode())
    assert csr.is_signature_valid
    assert isinstance(csr.signature_hash_algorithm, hashes.SHA256)
    assert csr.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo).decode() == out["public_key"]
    # One RDN per accepted key, in the dictionary's order.
    assert [a.oid for a in csr.subject] == [NameOID.COUNTRY_NAME, NameOID.ORGANIZATION_NAME, NameOID.COMMON_NAME]
    assert text == json.dumps(out)


@pytest.mark.parametrize("subject, expected", [
    ({"COMMON_NAME": "Name", "CN": "short", "common_name": "lower", "SERIAL_NUMBER": "1"}, [(NameOID.COMMON_NAME, "Name")]),
    ({"EMAIL_ADDRESS": "a@b.tw", "LOCALITY_NAME": "Taipei", "STATE_OR_PROVINCE_NAME": "TPE",
      "ORGANIZATIONAL_UNIT_NAME": "KOVAXI", 5: "skipped"},
     [(NameOID.EMAIL_ADDRESS, "a@b.tw"), (NameOID.LOCALITY_NAME, "Taipei"),
      (NameOID.STATE_OR_PROVINCE_NAME, "TPE"), (NameOID.ORGANIZATIONAL_UNIT_NAME, "KOVAXI")]),
    ({}, []),
    (None, []),
])
def test_request_subject_keys(subject, expected):
    out = json.loads(Ulmeric.generate_csr(384, "SHA384", subject))
    assert code() == 0
    csr = x509.load_pem_x509_csr(out["csr"].encode())
    assert [(a.oid, a.value) for a in csr.subject] == expected
    assert isinstance(csr.signature_hash_algorithm, hashes.SHA384)


@pytest.mark.parametrize("args", [(), (None,), (2000,), (0,), (-256,), (2**80,)])
def test_refused_key_lengths(args):
    assert Ulmeric.generate_key_pair(*args) == ""
    assert code() == 5005
    assert Ulmeric.generate_csr(*args) == ""
    assert code() == 5040


@pytest.mark.parametrize("hash_name, expected", [
    (None, 5005),
    ("NOSUCHHASH", 5005),
    ("SHA1", 5001),   # refused for requests by current releases
    ("MD5", 5001),
])
def test_request_hash_failures(hash_name, expected):
    assert Ulmeric.generate_csr(256, hash_name, {"COMMON_NAME": "x"}) == ""
    assert code() == expected


@pytest.mark.parametrize("hash_name, subject, exc", [
    ("SHA256", {"COMMON_NAME": 5}, TypeError),          # the name attribute refuses a number
    ("SHA256", {"COUNTRY_NAME": "TWN"}, ValueError),    # a country code is two letters
    ("SHAKE128", {}, TypeError),                        # a hash that needs arguments
])
def test_request_errors_raise_and_never_leave_success(hash_name, subject, exc):
    Ulmeric.generate_key_pair(256)
    assert code() == 0
    with pytest.raises(exc):
        Ulmeric.generate_csr(256, hash_name, subject)
    assert code() == 5001


def test_long_common_name_follows_the_installed_release():
    # Newer releases refuse a common name over 64 characters when the name
    # attribute is made; older ones build the request.
    try:
        text = Ulmeric.generate_csr(256, "SHA256", {"COMMON_NAME": "x" * 65})
    except ValueError:
        assert code() == 5001
    else:
        assert code() == 0
        csr = x509.load_pem_x509_csr(json.loads(text)["csr"].encode())
        assert csr.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value == "x" * 65


@pytest.mark.parametrize("call, message", [
    (lambda: Ulmeric.generate_key_pair(True), "Argument 'key_length' has incorrect type (expected int, got bool)"),
    (lambda: Ulmeric.generate_key_pair(2048.0), "Argument 'key_length' has incorrect type (expected int, got float)"),
    (lambda: Ulmeric.generate_key_pair(256, 1), "generate_key_pair() takes at most 1 positional argument (2 given)"),
    (lambda: Ulmeric.generate_csr(256, b"SHA256"), "Argument 'hash_algorithm' has incorrect type (expected str, got bytes)"),
    (lambda: Ulmeric.generate_csr(256, "SHA256", type("D", (dict,), {})()),
     "Argument 'subject' has incorrect type (expected dict, got D)"),
    (lambda: Ulmeric.generate_csr(1, 2, 3, 4), "generate_csr() takes at most 3 positional arguments (4 given)"),
])
def test_refused_arguments_leave_the_code(call, message):
    Ulmeric.generate_key_pair(None)
    assert code() == 5005
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message
    assert code() == 5005
