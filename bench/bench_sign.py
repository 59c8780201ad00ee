"""Signatures per second of Sign().sign on one unchanged PKCS#12 file.

Compared in the same run with the same signature made the uncached way (the
file read and decrypted twice per call: once to sign, once to read the
certificate's subject) and with the bare RSA signature, the floor.

Run from the repository root after installing the package:

    python bench/bench_sign.py [--count N] [--bits 2048]
"""

import argparse
import base64
import os
import re
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding  # noqa: E402
from cryptography.hazmat.primitives.serialization import pkcs7, pkcs12  # noqa: E402

from quvo.core.sign import Sign  # noqa: E402
from tests.fakes.certs import make_user_pkcs12, rsa_key  # noqa: E402

USER = "A123456789"
TEXT = "TWA1234567891|B|TXFL6|1|17250|ROD|LMT|" + "0" * 40


def uncached_sign(user_id, text, path, password):
    """The signature made with two full loads of the file per call."""
    with open(path, "rb") as f:
        key, cert, _ = pkcs12.load_key_and_certificates(f.read(), password.encode("utf-8"))
    der = (pkcs7.PKCS7SignatureBuilder().set_data(text.encode("utf-8"))
           .add_signer(cert, key, getattr(hashes, "SHA256")())
           .sign(serialization.Encoding.DER, [pkcs7.PKCS7Options.NoAttributes]))
    signature = base64.b64encode(der).decode()
    with open(path, "rb") as f:
        _, cert, _ = pkcs12.load_key_and_certificates(f.read(), password.encode("utf-8"))
    fields = {
        "subject": cert.subject.rfc4514_string(),
        "issuer": cert.issuer.rfc4514_string(),
        "serial_number": cert.serial_number,
        "version": cert.version.name,
        "public_key": cert.public_key().public_bytes(
            encoding=serialization.Encoding.PEM,
            format=serialization.PublicFormat.SubjectPublicKeyInfo).decode("utf-8"),
        "not_valid_before": cert.not_valid_before_utc.isoformat(),
        "not_valid_after": cert.not_valid_after_utc.isoformat(),
        "signature_algorithm": cert.signature_algorithm_oid._name,
        "signature_hash_algorithm": cert.signature_hash_algorithm.name,
        "signature": cert.signature.hex(),
    }
    m = re.search("CN=(?P<CN>[^,]+),OU=(?P<OU>[^,]+)", fields["subject"])
    assert m and m.group("CN") == "TW" + user_id + "1" and m.group("OU") == "KOVAXI"
    return signature


def timed(fn, count):
    """Median of 5 rounds, seconds per call."""
    rounds = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(count):
            fn()
        rounds.append((time.perf_counter() - start) / count)
    return statistics.median(rounds)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--count", type=int, default=200, help="calls per round (5 rounds)")
    parser.add_argument("--bits", type=int, default=2048, help="RSA key size")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as d:
        user = make_user_pkcs12(d, USER, key=rsa_key(args.bits))
        signer = Sign()
        r = signer.sign(USER, TEXT, user.path, user.password)
        assert r.isok, r.errormsg
        uncached_sign(USER, TEXT, user.path, user.password)

        ours = timed(lambda: signer.sign(USER, TEXT, user.path, user.password), args.count)
        theirs = timed(lambda: uncached_sign(USER, TEXT, user.path, user.password), max(args.count // 4, 10))
        floor = timed(lambda: user.key.sign(TEXT.encode(), padding.PKCS1v15(), hashes.SHA256()), args.count)

    print(f"RSA-{args.bits}, {len(TEXT)}-character text, median of 5 rounds")
    print(f"  Sign().sign, cached file:          {ours * 1e3:7.3f} ms/signature  {1 / ours:8.0f} /s")
    print(f"  two full loads of the file per call: {theirs * 1e3:7.3f} ms/signature  {1 / theirs:8.0f} /s")
    print(f"  bare RSA PKCS#1 signature (floor):   {floor * 1e3:7.3f} ms/signature  {1 / floor:8.0f} /s")
    print(f"  speed-up: {theirs / ours:.1f}x; Sign().sign costs {ours / floor:.2f}x the bare signature")


if __name__ == "__main__":
    main()
