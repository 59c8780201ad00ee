import os
import random

import pytest

from quvo.core.common import Common

HEADER = 50


def frame(body: bytes) -> bytes:
    return bytes(range(HEADER)) + body + b"\n"


@pytest.mark.parametrize("size", [0, 1, 2, 7, 100, 4096, 65535])
def test_transform_round_trip_keeps_header_end_and_length(size):
    rng = random.Random(size)
    original = frame(bytes(rng.getrandbits(8) for _ in range(size)))
    sent = Common.bit_array_to_shift_left(HEADER, original)
    assert len(sent) == len(original)
    assert sent[:HEADER] == original[:HEADER]
    assert sent[-1:] == b"\n"
    assert Common.bit_array_to_shift_right(HEADER, sent) == original
    assert Common.bit_array_to_shift_left(HEADER, Common.bit_array_to_shift_right(HEADER, original)) == original


def test_transform_changes_the_body():
    original = frame("委託 TXFL6 B 1".encode("utf-8"))
    assert Common.bit_array_to_shift_left(HEADER, original)[HEADER:-1] != original[HEADER:-1]


def test_transform_is_a_one_bit_rotation():
    assert Common.bit_array_to_shift_left(HEADER, frame(b"\x80\x01")) == frame(b"\x00\x03")
    assert Common.bit_array_to_shift_right(HEADER, frame(b"\x00\x03")) == frame(b"\x80\x01")


@pytest.mark.parametrize("bad", [b"", b"x" * 50])
def test_transform_refuses_a_frame_without_header_and_end(bad):
    with pytest.raises(ValueError):
        Common.bit_array_to_shift_left(HEADER, bad)


def test_transform_checks_argument_types():
    with pytest.raises(TypeError, match="Argument 'frame' has incorrect type"):
        Common.bit_array_to_shift_left(HEADER, "text")


@pytest.mark.parametrize(
    "text, expected",
    [("12.5", 12.5), (" 12.5\n", 12.5), ("-0.25", -0.25), ("+3", 3.0), ("1e3", 1000.0),
     ("", 0.0), ("   ", 0.0), ("\n", 0.0), (7, 7.0), (2.5, 2.5),
     # whole numbers, read digit by digit up to 15 digits
     ("100", 100.0), ("007", 7.0), ("-0", -0.0), ("+0", 0.0), ("-42", -42.0),
     ("999999999999999", 999999999999999.0), ("12345678901234567", 12345678901234567.0)],
)
def test_parse_float(text, expected):
    value = Common.parse_float(text)
    assert type(value) is float and repr(value) == repr(expected)


@pytest.mark.parametrize(
    "text, expected",
    [("12", 12), (" 12 \n", 12), ("-3", -3), ("+4", 4), ("12.0", 12), ("", 0), (" \n", 0),
     ("123456789012345678901234567890", 123456789012345678901234567890), (5, 5)],
)
def test_parse_number(text, expected):
    value = Common.parse_number(text)
    assert type(value) is int and value == expected


@pytest.mark.parametrize("func", [Common.parse_float, Common.parse_number])
@pytest.mark.parametrize("garbage", ["abc", "1.2.3", "12x", "1 2", "++1", "--1", "+-1", "+-1.5",
                                     "-", "1-", "-+1"])
def test_parse_refuses_garbage(func, garbage):
    with pytest.raises(ValueError):
        func(garbage)


def test_parse_number_refuses_fractions():
    with pytest.raises(ValueError):
        Common.parse_number("1.5")


@pytest.mark.parametrize(
    "productid, kind",
    [("TXFL6", "1"), ("MXFA7", "1"), ("CDFB7", "1"), ("TX1L6", "1"), (" TXFL6 ", "1"),
     ("TXO18000L6", "2"), ("TXO18000X6", "2"), ("TEO0950A7", "2"), ("TXFL6/A7", "3"),
     # X forms: a caller subscribes and trades these like any other id
     ("TXFX6", "1"), ("MXFX6A", "1"), ("TXFLX6", "1"), ("TXO18000LX6", "2"),
     ("TXO18000LX6A", "2"), ("TXFLX6/AX7", "3")],
)
def test_get_productkind(productid, kind):
    assert Common.get_productkind(productid) == kind


@pytest.mark.parametrize("productid", ["", "TX", "TXFZ6", "TXO18000Z6", "txfl6", "TXFL6/Z7",
                                       "TXFXX6", "TXFX6AB", "TXFLX", "TXFL6A", "TXFL6/"])
def test_get_productkind_refuses_unknown_shapes(productid):
    with pytest.raises(ValueError):
        Common.get_productkind(productid)


@pytest.mark.parametrize(
    "product, month, cp, strike, expected",
    [
        ("TXF", "202612", "", 0.0, ("1", "TXFL6")),
        ("MXF", "202701", " ", 0.0, ("1", "MXFA7")),
        ("TXO", "202612", "C", 18000.0, ("2", "TXO18000L6")),
        ("TXO", "202612", "P", 18000.0, ("2", "TXO18000X6")),
        ("TEO", "202703", "C", 950.0, ("2", "TEO950C7")),
    ],
)
def test_get_productid_from_position_fields(product, month, cp, strike, expected):
    got = Common.get_productid(product, "", month, "", cp, "", strike, "", "", "")
    assert got == expected
    kind, productid = got
    assert Common.get_productkind(productid) == kind


@pytest.mark.parametrize("strike", [2.0 ** 63, 1e19, 1e300, -0.0, 0.5])
def test_get_productid_strike_text_is_the_integer_value(strike):
    _, productid = Common.get_productid("TXO", "", "202612", "", "C", "", strike, "", "", "")
    text = str(int(strike)) if strike == int(strike) else repr(strike)
    assert productid == "TXO" + text + "L6"


@pytest.mark.parametrize("month, cp", [("2026", ""), ("202613", ""), ("202612", "X")])
def test_get_productid_refuses_bad_fields(month, cp):
    with pytest.raises(ValueError):
        Common.get_productid("TXO", "", month, "", cp, "", 18000.0, "", "", "")
