"""Ulmeric.sign_pkcs7 / sign_pkcs1, the per-thread result code and the cache
of loaded PKCS#12 files."""

import base64
import os
import shutil
import threading

import pytest
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ed25519

from quvo.nexiv.ulmeric import Ulmeric
from tests.fakes.certs import (
    make_certificate,
    make_user_pkcs12,
    parse_pkcs7,
    rsa_key,
    ec_key,
    user_subject,
    verify_pkcs1,
    verify_pkcs7,
    write_pkcs12,
)

TEXT = "TWA1234567891|B|TXFL6|1|17250|委託"


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("sign")
    user = make_user_pkcs12(d, "A123456789")
    ca_key = rsa_key(2048, 1)
    ca = make_certificate("CN=Quvo Test CA,O=Quvo Test Broker,C=TW", ca_key, ca=True)
    chained = make_user_pkcs12(
        d, "B1", issuer="CN=Quvo Test CA,O=Quvo Test Broker,C=TW", issuer_key=ca_key, cas=[ca]
    )
    damaged = os.path.join(d, "damaged.pfx")
    with open(user.path, "rb") as f:
        data = bytearray(f.read())
    data[len(data) // 2] ^= 0xFF
    with open(damaged, "wb") as f:
        f.write(bytes(data))
    not_pkcs12 = os.path.join(d, "text.pfx")
    with open(not_pkcs12, "w") as f:
        f.write("not a certificate store\n")
    cert_only = write_pkcs12(os.path.join(d, "cert-only.pfx"), None, user.certificate)
    ec_cert = make_user_pkcs12(d, "EC1", key=ec_key())
    return {
        "user": user,
        "chained": chained,
        "ca": ca,
        "damaged": damaged,
        "not_pkcs12": not_pkcs12,
        "cert_only": cert_only,
        "ec": ec_cert,
        "dir": str(d),
    }


def code():
    return Ulmeric.get_fennoq()


def on_new_thread(fn):
    out = {}
    t = threading.Thread(target=lambda: out.setdefault("v", fn()))
    t.start()
    t.join(30)
    return out["v"]


def test_fresh_thread_reads_general_failure():
    assert on_new_thread(Ulmeric.get_fennoq) == 5001


@pytest.mark.parametrize("detached", [False, True, "yes", 0, "", None])
def test_pkcs7_attached_and_detached(certs, detached):
    user = certs["user"]
    args = (user.path, user.password, "SHA256", TEXT)
    b64 = Ulmeric.sign_pkcs7(*args) if detached is False else Ulmeric.sign_pkcs7(*args, detached)
    assert code() == 0
    verify_pkcs7(b64, TEXT, user.certificate, detached=bool(detached))


@pytest.mark.parametrize("name", ["sha256", "Sha384", "SHA224", "sha512"])
def test_pkcs7_hash_names_in_any_case(certs, name):
    user = certs["user"]
    b64 = Ulmeric.sign_pkcs7(pfx_file=user.path, pfx_password=user.password,
                             hash_algorithm=name, plaintext=TEXT)
    assert code() == 0
    p7 = verify_pkcs7(b64, TEXT, user.certificate)
    assert p7.signers[0].digest_oid.startswith("2.16.840.1.101.3.4.2.")


def test_pkcs7_carries_only_the_signer_certificate(certs):
    chained = certs["chained"]
    b64 = Ulmeric.sign_pkcs7(chained.path, chained.password, "SHA256", TEXT)
    assert code() == 0
    verify_pkcs7(b64, TEXT, chained.certificate)


@pytest.mark.parametrize("name, hash_cls", [("SHA256", hashes.SHA256), ("sha1", hashes.SHA1),
                                            ("MD5", hashes.MD5), ("SHA512", hashes.SHA512)])
def test_pkcs1_signature_verifies(certs, name, hash_cls):
    user = certs["user"]
    b64 = Ulmeric.sign_pkcs1(user.path, user.password, name, TEXT)
    assert code() == 0
    assert "\n" not in b64
    signature = verify_pkcs1(b64, TEXT, user.certificate, hash_cls())
    assert len(signature) == user.key.key_size // 8


def test_empty_password_is_a_password(tmp_path):
    user = make_user_pkcs12(tmp_path, "E1", password="")
    b64 = Ulmeric.sign_pkcs7(user.path, "", "SHA256", TEXT)
    assert code() == 0
    verify_pkcs7(b64, TEXT, user.certificate)


FAILURES = [
    # (what, file key or path, password, hash, text, code)
    ("missing file", "/nonexistent/a.pfx", None, "SHA256", TEXT, 5010),
    ("wrong password", "user", "wrong", "SHA256", TEXT, 5010),
    ("damaged file", "damaged", None, "SHA256", TEXT, 5010),
    ("not PKCS#12", "not_pkcs12", None, "SHA256", TEXT, 5010),
    ("a directory", "dir", None, "SHA256", TEXT, 5010),
    ("unknown hash", "user", None, "NOSUCHHASH", TEXT, 5005),
    ("missing file and unknown hash", "/nonexistent/a.pfx", None, "NOSUCHHASH", TEXT, 5010),
    ("text UTF-8 cannot encode", "user", None, "SHA256", "order \ud800", 5010),
    ("password UTF-8 cannot encode", "user", "pw\udfff", "SHA256", TEXT, 5010),
    ("hash that needs arguments", "user", None, "SHAKE128", TEXT, 5001),
    ("path with a NUL", "/tmp/a\0b.pfx", None, "SHA256", TEXT, 5010),
]


@pytest.mark.parametrize("method", ["sign_pkcs7", "sign_pkcs1"])
@pytest.mark.parametrize("what, file, password, hash_name, text, expected",
                         FAILURES, ids=[f[0] for f in FAILURES])
def test_signing_failures(certs, method, what, file, password, hash_name, text, expected):
    path = certs[file] if file in certs and isinstance(certs[file], str) else (
        certs[file].path if file in certs else file)
    password = certs["user"].password if password is None else password
    assert getattr(Ulmeric, method)(path, password, hash_name, text) == ""
    assert code() == expected


@pytest.mark.parametrize("method, file, expected", [
    ("sign_pkcs1", "cert_only", 5005),   # no private key
    ("sign_pkcs7", "cert_only", 5001),
    ("sign_pkcs1", "ec", 5001),          # PKCS#1 needs an RSA key
])
def test_unusable_keys(certs, method, file, expected):
    path = certs[file] if isinstance(certs[file], str) else certs[file].path
    assert getattr(Ulmeric, method)(path, "test-pass", "SHA256", TEXT) == ""
    assert code() == expected


@pytest.mark.parametrize("name", ["MD5", "SHA1"])
def test_pkcs7_hashes_refused_by_current_releases(certs, name):
    # The PKCS#7 builder of current releases takes SHA-224 to SHA-512 only.
    user = certs["user"]
    assert Ulmeric.sign_pkcs7(user.path, user.password, name, TEXT) == ""
    assert code() == 5001


def test_pkcs7_with_an_ec_key(certs):
    ec_cert = certs["ec"]
    b64 = Ulmeric.sign_pkcs7(ec_cert.path, ec_cert.password, "SHA256", TEXT)
    assert code() == 0
    p7 = parse_pkcs7(base64.b64decode(b64))
    assert p7.content == TEXT.encode() and len(p7.signers) == 1


@pytest.mark.parametrize("args, message", [
    ((None, "pw", "SHA256", TEXT), "Argument 'pfx_file' has incorrect type (expected str, got NoneType)"),
    (("f", None, "SHA256", TEXT), "Argument 'pfx_password' has incorrect type (expected str, got NoneType)"),
    (("f", "pw", b"SHA256", TEXT), "Argument 'hash_algorithm' has incorrect type (expected str, got bytes)"),
    (("f", "pw", "SHA256", type("S", (str,), {})("x")),
     "Argument 'plaintext' has incorrect type (expected str, got S)"),
    (("f", "pw", "SHA256"), "sign_pkcs7() takes at least 4 positional arguments (3 given)"),
    (("f", "pw", "SHA256", TEXT, True, 1), "sign_pkcs7() takes at most 5 positional arguments (6 given)"),
])
def test_refused_arguments_leave_the_code(certs, args, message):
    user = certs["user"]
    Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT)
    assert code() == 0
    with pytest.raises(TypeError) as e:
        Ulmeric.sign_pkcs7(*args)
    assert str(e.value) == message
    assert code() == 0


def test_pkcs1_argument_count():
    with pytest.raises(TypeError, match=r"^sign_pkcs1\(\) takes exactly 4 positional arguments \(5 given\)$"):
        Ulmeric.sign_pkcs1("a", "b", "c", "d", False)
    with pytest.raises(TypeError, match="unexpected keyword argument 'detached'"):
        Ulmeric.sign_pkcs1("a", "b", "c", "d", detached=False)
    with pytest.raises(TypeError, match=r"^get_fennoq\(\) takes no arguments \(1 given\)$"):
        Ulmeric.get_fennoq(1)


def test_result_code_is_per_thread(certs):
    user = certs["user"]
    barrier = threading.Barrier(2, timeout=10)
    results = {"good": [], "bad": []}

    def worker(kind):
        for _ in range(15):
            if kind == "good":
                out = Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT)
            else:
                out = Ulmeric.sign_pkcs7(user.path, "wrong", "SHA256", TEXT)
            barrier.wait()  # the other thread has stored its code by now
            results[kind].append((out != "", Ulmeric.get_fennoq()))
            barrier.wait()

    threads = [threading.Thread(target=worker, args=(k,)) for k in results]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results["good"] == [(True, 0)] * 15
    assert results["bad"] == [(False, 5010)] * 15


# ---- the cache of loaded files ----

def test_replaced_file_is_used_at_once(tmp_path):
    first = make_user_pkcs12(tmp_path, "R1", name="store.pfx")
    verify_pkcs7(Ulmeric.sign_pkcs7(first.path, first.password, "SHA256", TEXT), TEXT, first.certificate)
    # Rewritten in place: same path and inode, same size.
    second = make_user_pkcs12(tmp_path, "R2", name="store.pfx", serial=99)
    verify_pkcs7(Ulmeric.sign_pkcs7(second.path, second.password, "SHA256", TEXT), TEXT, second.certificate)
    # Replaced by rename, with another key and password.
    third = make_user_pkcs12(tmp_path, "R3", name="new.pfx", key=rsa_key(2048, 2), password="other")
    os.replace(third.path, first.path)
    assert Ulmeric.sign_pkcs7(first.path, first.password, "SHA256", TEXT) == ""
    assert code() == 5010
    verify_pkcs7(Ulmeric.sign_pkcs7(first.path, "other", "SHA256", TEXT), TEXT, third.certificate)


def test_cached_file_still_checks_password_and_presence(tmp_path):
    user = make_user_pkcs12(tmp_path, "C1")
    assert Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT) != ""
    assert Ulmeric.sign_pkcs7(user.path, user.password + "x", "SHA256", TEXT) == ""
    assert code() == 5010
    assert Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT) != ""
    copy = os.path.join(tmp_path, "copy.pfx")
    shutil.copy(user.path, copy)
    verify_pkcs7(Ulmeric.sign_pkcs7(copy, user.password, "SHA256", TEXT), TEXT, user.certificate)
    os.remove(user.path)
    assert Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT) == ""
    assert code() == 5010


def test_many_files_and_threads(tmp_path):
    # More files than the cache keeps, signed from several threads at once.
    files = [make_user_pkcs12(tmp_path, f"M{i}", key=rsa_key(1024, i % 3)) for i in range(12)]
    errors = []

    def worker(offset):
        for i in range(24):
            f = files[(i + offset) % len(files)]
            out = Ulmeric.sign_pkcs7(f.path, f.password, "SHA256", f.user_id)
            if Ulmeric.get_fennoq() != 0:
                errors.append((f.user_id, Ulmeric.get_fennoq()))
                continue
            try:
                verify_pkcs7(out, f.user_id, f.certificate)
            except Exception as e:  # noqa: BLE001 - collected for the assertion
                errors.append((f.user_id, repr(e)))

    threads = [threading.Thread(target=worker, args=(k * 5,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []


@pytest.mark.skipif(shutil.which("openssl") is None, reason="no openssl command")
@pytest.mark.parametrize("detached", [False, True])
def test_openssl_accepts_the_signature(certs, tmp_path, detached):
    import subprocess

    from cryptography.hazmat.primitives import serialization

    user = certs["user"]
    b64 = Ulmeric.sign_pkcs7(user.path, user.password, "SHA256", TEXT, detached)
    signature, content, cert, out = (tmp_path / n for n in ("sig.der", "text", "cert.pem", "out"))
    signature.write_bytes(base64.b64decode(b64))
    content.write_bytes(TEXT.encode())
    cert.write_bytes(user.certificate.public_bytes(serialization.Encoding.PEM))
    cmd = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", str(signature),
           "-noverify", "-certfile", str(cert), "-out", str(out)]
    if detached:
        cmd += ["-content", str(content)]
    done = subprocess.run(cmd, capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == TEXT.encode()
