"""Test certificates and signature checks, made with `cryptography`.

Nothing here is shipped: every key, certificate and PKCS#12 file is made by
the tests at run time.

Typical use (the login challenge, an order text)::

    from tests.fakes.certs import make_user_pkcs12, verify_pkcs7

    cert = make_user_pkcs12(tmp_path, "A123456789")   # CN=TWA1234567891,OU=KOVAXI,...
    response = Sign().sign(cert.user_id, text, cert.path, cert.password)
    verify_pkcs7(response.sign_data, text, cert.certificate)

- `user_subject(user_id)`: the subject text the broker issues to a user,
  "CN=TW<id>1,OU=KOVAXI,O=Quvo Test Broker,C=TW".
- `make_user_pkcs12(directory, user_id, ...)`: a PKCS#12 file with an RSA key
  and a certificate for that subject (or any `subject` given as RFC 4514
  text); returns a `CertFile` (path, password, key, certificate, user_id).
- `make_certificate(subject, key, ...)`, `write_pkcs12(path, ...)`,
  `rsa_key(bits)`: the building blocks, for odd cases (CA chains, files
  without a key, expired certificates).
- `parse_pkcs7(der)` / `verify_pkcs7(b64, text, certificate, detached=False)`:
  an independent reading of a PKCS#7 signed-data structure and a check that
  it is a signature of `text` by that certificate's key, with no signed
  attributes, one signer and exactly that certificate inside.
- `verify_pkcs1(b64, text, certificate_or_public_key, hash)`.
"""

from __future__ import annotations

import base64
import datetime
import functools
import os
from dataclasses import dataclass
from typing import List, Optional

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.hazmat.primitives.serialization import pkcs12

DEFAULT_PASSWORD = "test-pass"


def user_subject(user_id: str) -> str:
    """The subject text of a user's certificate, most specific attribute first."""
    return f"CN=TW{user_id}1,OU=KOVAXI,O=Quvo Test Broker,C=TW"


@functools.lru_cache(maxsize=None)
def rsa_key(bits: int = 2048, which: int = 0) -> rsa.RSAPrivateKey:
    """An RSA key, made once per (bits, which) and process."""
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


@functools.lru_cache(maxsize=None)
def ec_key(which: int = 0) -> ec.EllipticCurvePrivateKey:
    return ec.generate_private_key(ec.SECP256R1())


def _name(subject) -> x509.Name:
    return subject if isinstance(subject, x509.Name) else x509.Name.from_rfc4514_string(subject)


def make_certificate(
    subject,
    key,
    *,
    issuer: Optional[str] = None,
    issuer_key=None,
    serial: int = 0x1234ABCD,
    hash_algorithm=hashes.SHA256(),
    not_before: Optional[datetime.datetime] = None,
    days: int = 365,
    ca: bool = False,
) -> x509.Certificate:
    """A certificate for `subject` (RFC 4514 text or an `x509.Name`) and the
    public key of `key`, signed by `issuer_key` (self-signed when not given)."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    start = not_before or now - datetime.timedelta(days=1)
    builder = (
        x509.CertificateBuilder()
        .subject_name(_name(subject))
        .issuer_name(_name(issuer or subject))
        .public_key(key.public_key())
        .serial_number(serial)
        .not_valid_before(start)
        .not_valid_after(start + datetime.timedelta(days=days))
    )
    if ca:
        builder = builder.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    return builder.sign(issuer_key or key, hash_algorithm)


def write_pkcs12(path, key, certificate, password: str = DEFAULT_PASSWORD, cas=None) -> str:
    """Write a PKCS#12 file of `key` and `certificate` (either may be None)
    and further `cas`, encrypted with `password`; returns the path."""
    encryption = (
        serialization.BestAvailableEncryption(password.encode("utf-8"))
        if password
        else serialization.NoEncryption()
    )
    data = pkcs12.serialize_key_and_certificates(b"quvo-test", key, certificate, cas, encryption)
    with open(path, "wb") as f:
        f.write(data)
    return os.fspath(path)


@dataclass
class CertFile:
    path: str
    password: str
    key: object
    certificate: x509.Certificate
    user_id: str


def make_user_pkcs12(
    directory,
    user_id: str = "A123456789",
    *,
    password: str = DEFAULT_PASSWORD,
    subject=None,
    key=None,
    name: Optional[str] = None,
    cas=None,
    **cert_options,
) -> CertFile:
    """A PKCS#12 file in `directory` for `user_id`: RSA 2048 key and a
    certificate whose subject is `user_subject(user_id)` unless `subject` is
    given. `cert_options` go to `make_certificate`."""
    key = key or rsa_key()
    certificate = make_certificate(subject or user_subject(user_id), key, **cert_options)
    path = os.path.join(os.fspath(directory), name or f"{user_id}.pfx")
    write_pkcs12(path, key, certificate, password, cas)
    return CertFile(path, password, key, certificate, user_id)


# ---- an independent reading of PKCS#7 signed data ----

_SIGNED_DATA = "1.2.840.113549.1.7.2"
_DATA = "1.2.840.113549.1.7.1"
_HASH_OIDS = {
    "2.16.840.1.101.3.4.2.4": hashes.SHA224,
    "2.16.840.1.101.3.4.2.1": hashes.SHA256,
    "2.16.840.1.101.3.4.2.2": hashes.SHA384,
    "2.16.840.1.101.3.4.2.3": hashes.SHA512,
}


def _tlv(data: bytes, pos: int):
    """(tag, content start, content end) of the DER element at `pos`."""
    tag = data[pos]
    length = data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos : pos + n], "big")
        pos += n
    if pos + length > len(data):
        raise ValueError("truncated DER element")
    return tag, pos, pos + length


def _children(data: bytes, start: int, end: int):
    out = []
    while start < end:
        tag, s, e = _tlv(data, start)
        out.append((tag, s, e, start))
        start = e
    return out


def _oid(body: bytes) -> str:
    first = body[0]
    parts = [first // 40, first % 40] if first < 80 else [2, first - 80]
    value = 0
    for b in body[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            parts.append(value)
            value = 0
    return ".".join(map(str, parts))


@dataclass
class SignerInfo:
    digest_oid: str
    signed_attributes: bool
    signature: bytes
    serial: int


@dataclass
class Pkcs7:
    content: Optional[bytes]
    certificates: List[bytes]
    signers: List[SignerInfo]


def parse_pkcs7(der: bytes) -> Pkcs7:
    """Read a DER ContentInfo of signed data (RFC 2315 / RFC 5652)."""
    tag, s, e = _tlv(der, 0)
    assert tag == 0x30 and e == len(der), "ContentInfo is not one SEQUENCE"
    ci = _children(der, s, e)
    assert _oid(der[ci[0][1] : ci[0][2]]) == _SIGNED_DATA, "not signed data"
    assert ci[1][0] == 0xA0
    _, sd_s, sd_e = _tlv(der, ci[1][1])
    parts = _children(der, sd_s, sd_e)
    encap = _children(der, parts[2][1], parts[2][2])
    assert _oid(der[encap[0][1] : encap[0][2]]) == _DATA, "content is not data"
    content = None
    if len(encap) > 1:
        _, os_s, os_e = _tlv(der, encap[1][1])
        content = der[os_s:os_e]
    certificates: List[bytes] = []
    rest = parts[3:]
    if rest and rest[0][0] == 0xA0:
        certificates = [der[start:e] for (_, _, e, start) in _children(der, rest[0][1], rest[0][2])]
        rest = rest[1:]
    if rest and rest[0][0] == 0xA1:
        rest = rest[1:]
    signers = []
    for (_, s_s, s_e, _) in _children(der, rest[0][1], rest[0][2]):
        fields = _children(der, s_s, s_e)
        issuer_serial = _children(der, fields[1][1], fields[1][2])
        serial = int.from_bytes(der[issuer_serial[1][1] : issuer_serial[1][2]], "big")
        digest = _children(der, fields[2][1], fields[2][2])
        digest_oid = _oid(der[digest[0][1] : digest[0][2]])
        signed_attributes = fields[3][0] == 0xA0
        signature_field = fields[-1]
        assert signature_field[0] == 0x04
        signers.append(SignerInfo(digest_oid, signed_attributes, der[signature_field[1] : signature_field[2]], serial))
    return Pkcs7(content, certificates, signers)


def verify_pkcs7(sign_data: str, text: str, certificate: x509.Certificate, detached: bool = False) -> Pkcs7:
    """Check that `sign_data` (base64 DER) is a PKCS#7 signature of the UTF-8
    bytes of `text` by the key of `certificate`: one signer, no signed
    attributes, exactly that certificate inside, the text inside unless
    `detached`. Raises AssertionError or InvalidSignature otherwise."""
    assert "\n" not in sign_data
    der = base64.b64decode(sign_data, validate=True)
    p7 = parse_pkcs7(der)
    data = text.encode("utf-8")
    assert p7.content == (None if detached else data)
    assert p7.certificates == [certificate.public_bytes(serialization.Encoding.DER)]
    assert len(p7.signers) == 1
    signer = p7.signers[0]
    assert not signer.signed_attributes
    assert signer.serial == certificate.serial_number
    hash_cls = _HASH_OIDS[signer.digest_oid]
    certificate.public_key().verify(signer.signature, data, padding.PKCS1v15(), hash_cls())
    return p7


def verify_pkcs1(sign_data: str, text: str, key_or_certificate, hash_algorithm=hashes.SHA256()) -> bytes:
    """Check a base64 RSA PKCS#1 v1.5 signature of the UTF-8 bytes of `text`."""
    signature = base64.b64decode(sign_data, validate=True)
    public_key = getattr(key_or_certificate, "public_key", lambda: key_or_certificate)()
    public_key.verify(signature, text.encode("utf-8"), padding.PKCS1v15(), hash_algorithm)
    return signature
