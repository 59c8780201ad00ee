"""Frame builder calls per second: the native builders against pure-Python
`struct` versions of the same frames.

Run from the repository root, with quvo installed:

    python bench/bench_builders.py
"""
import datetime
import struct
import sys
import timeit

from quvo.core.wendrix import Common, QuoteSpec, Raw, ServiceSpec


def py_quote_data(userid, format, type, productkind, productid):
    messagetime = datetime.datetime.now().strftime("%H%M%S%f")[:9].encode("utf-8")
    seq = b" " * 9
    uid = userid.ljust(20).encode("utf-8")
    body = (type.ljust(2).encode("utf-8") + productkind.ljust(1).encode("utf-8")
            + productid.ljust(20).encode("utf-8"))
    length = struct.pack(">H", len(body))
    header = struct.pack(QuoteSpec.HEADER_FORMAT, format, messagetime, seq, seq, uid, length)
    return header + body + Raw.END


def py_service_msg(function, seq, body):
    messagetime = datetime.datetime.now().strftime("%H%M%S%f")[:9].encode("utf-8")
    header = struct.pack("c9s10s3s3s7sc14s", Raw.HEAD_VIPMSG, messagetime, seq.ljust(10),
                         function.ljust(3).encode("utf-8"),
                         ServiceSpec.SYSTEMCODE.ljust(3).encode("utf-8"), b"0000000", b"1",
                         b" " * 14)
    plain = header + struct.pack(">H", len(body)) + body + Raw.END
    return Common.bit_array_to_shift_left(Raw.HEADER_LENGTH, plain), plain


def rate(fn, n=200_000):
    best = min(timeit.repeat(fn, number=n, repeat=5))
    return n / best


def main():
    print(f"Python {sys.version.split()[0]}")
    assert py_quote_data("A123456789", b" ", "21", "1", "TXFL6")[10:] == \
        QuoteSpec.data("A123456789", b" ", "21", "1", "TXFL6")[10:]
    body = "F000123\x01A\x01TXFL6\x01B\x0117250\x011".encode() * 3
    assert py_service_msg("200", b"42", body)[1][10:] == ServiceSpec.msg("200", b"42", body)[1][10:]
    cases = [
        ("QuoteSpec.data", lambda: QuoteSpec.data("A123456789", b" ", "21", "1", "TXFL6"),
         lambda: py_quote_data("A123456789", b" ", "21", "1", "TXFL6")),
        ("ServiceSpec.msg", lambda: ServiceSpec.msg("200", b"42", body),
         lambda: py_service_msg("200", b"42", body)),
    ]
    print(f"{'builder':>16} {'native/s':>12} {'struct/s':>12} {'ratio':>7}")
    for name, native, plain in cases:
        a, b = rate(native), rate(plain)
        print(f"{name:>16} {a:>12,.0f} {b:>12,.0f} {a / b:>6.1f}x")


if __name__ == "__main__":
    main()
