"""Byte-exact tests of the quote and trading frame builders."""
import datetime
import struct

import pytest

from quvo.core.common import Common
from quvo.core.wendrix import QuoteSpec, Raw, ServiceSpec


def message_time_now():
    return datetime.datetime.now().strftime("%H%M%S%f")[:9].encode()


@pytest.fixture
def time_window():
    """Checks that a frame's message time was taken during the test."""
    before = message_time_now()

    def check(mt):
        after = message_time_now()
        assert len(mt) == 9 and mt.isdigit()
        if before <= after:  # not across midnight
            assert before <= mt <= after

    return check


def split_quote(frame):
    head, mt, oldseq, newseq, userid, length = struct.unpack(
        QuoteSpec.HEADER_FORMAT, frame[:Raw.HEADER_LENGTH])
    return head, mt, oldseq, newseq, userid, int.from_bytes(length, "big"), \
        frame[Raw.HEADER_LENGTH:-1], frame[-1:]


def split_service(frame):
    fields = struct.unpack("c9s10s3s3s7sc14s", frame[:48])
    length = int.from_bytes(frame[48:50], "big")
    return fields + (length, frame[Raw.HEADER_LENGTH:-1], frame[-1:])


# ---- quote channel ----

@pytest.mark.parametrize("builder,head", [
    (QuoteSpec.connecting, b"\x01"),
    (QuoteSpec.alive, b"\x13"),
])
@pytest.mark.parametrize("userid,field", [
    ("API", b"API" + b" " * 17),
    ("", b" " * 20),
    ("A" * 25, b"A" * 20),
    ("使用者帳號測試一二", "使用者帳號測試一二".encode()[:20]),  # cut inside a character
])
def test_quote_empty_frames(builder, head, userid, field, time_window):
    frame = builder(userid)
    assert len(frame) == 51
    h, mt, oldseq, newseq, uid, length, body, end = split_quote(frame)
    assert (h, oldseq, newseq, uid, length, body, end) == (
        head, b" " * 9, b" " * 9, field, 0, b"", b"\n")
    assert frame[48:] == b"\x00\x00\n"
    time_window(mt)


@pytest.mark.parametrize("args,body", [
    (("21", "1", "TXFL6123"), b"211TXFL6123" + b" " * 12),
    (("21", "1", "P" * 25), b"211" + b"P" * 25),           # too long: kept whole
    (("21", "", "TXFL6"), b"21 TXFL6" + b" " * 15),          # empty kind: one space
    (("2", "1", "商品"), b"2 1" + "商品".encode() + b" " * 18),  # padded in characters
])
def test_quote_data(args, body, time_window):
    frame = QuoteSpec.data("user", QuoteSpec.REG_ITEM, *args)
    h, mt, oldseq, newseq, uid, length, got_body, end = split_quote(frame)
    assert (h, uid, length, got_body, end) == (b" ", b"user" + b" " * 16, len(body), body, b"\n")
    assert len(frame) == 51 + len(body)
    time_window(mt)


def test_quote_data_frame_size_for_8_character_id():
    frame = QuoteSpec.data("u", QuoteSpec.HEAD_QUERY, "21", "1", "TXFL6123")
    assert len(frame) == 74 and Raw.get_body_len(frame) == 23 and frame[:1] == b"$"


def test_quote_xdata_leads_with_function_code():
    frame = QuoteSpec.xdata("u", QuoteSpec.UNREG_ITEM, "X021", "1", "TXFX6")
    h, _, _, _, _, length, body, end = split_quote(frame)
    assert h == b"!" and body == b"PT\x01X021\x011\x01TXFX6" and length == len(body)


@pytest.mark.parametrize("fields,body", [
    (("PT", "CME", "ES", "202612", "C", "4500"), b"PT\x01CME\x01ES\x01202612\x01C\x014500"),
    (("PT", "CME", "ES", "202612", "", ""), b"PT\x01CME\x01ES\x01202612\x01\x01"),
    (("PT", "", "", "202612", "P", "1.5"), b"PT\x01\x01\x01202612\x01P\x011.5"),
])
def test_quote_kaspel(fields, body):
    frame = QuoteSpec.kaspel("u", QuoteSpec.FREG_ITEM, *fields)
    h, _, _, _, _, length, got, end = split_quote(frame)
    assert (h, length, got, end) == (b"P", len(body), body, b"\n")
    assert frame[-2:] == body[-1:] + b"\n"


def test_quote_msg_has_trading_layout(time_window):
    frame = QuoteSpec.msg("API", "ABC", b"12345")
    assert len(frame) == 56
    head, mt, seq, function, systemcode, rc, encode, data, length, body, end = split_service(frame)
    assert (head, seq, function, systemcode, rc, encode, data, length, body, end) == (
        b"\x11", mt + b" ", b"ABC", b"API", b"0000000", b"0", b" " * 14, 5, b"12345", b"\n")
    time_window(mt)
    assert QuoteSpec.msg("AP", "S", b"")[20:26] == b"S  AP "


def test_same_millisecond_frames_share_message_time():
    # Retry until both frames fall in one millisecond (almost always at once).
    for _ in range(100):
        a, b = QuoteSpec.connecting("x"), QuoteSpec.alive("x")
        if a[1:10] == b[1:10]:
            break
    assert a[1:10] == b[1:10]


@pytest.mark.parametrize("size,ok", [(65535, True), (65536, False)])
def test_quote_body_limit(size, ok):
    if ok:
        frame = QuoteSpec.data("u", b" ", "21", "1", "x" * (size - 3))
        assert frame[48:50] == b"\xff\xff" and len(frame) == 51 + size
    else:
        with pytest.raises(struct.error, match=r"'H' format requires 0 <= number <= 65535"):
            QuoteSpec.data("u", b" ", "21", "1", "x" * (size - 3))


@pytest.mark.parametrize("call,error,text", [
    (lambda: QuoteSpec.data("u", b"  ", "21", "1", "x"), struct.error,
     "char format requires a bytes object of length 1"),
    (lambda: QuoteSpec.kaspel("u", " ", "PT", "", "", "", "", ""), struct.error,
     "char format requires a bytes object of length 1"),
    (lambda: QuoteSpec.data("u", bytearray(b" "), "21", "1", "x"), struct.error,
     "char format requires a bytes object of length 1"),
    (lambda: QuoteSpec.connecting(7), AttributeError, "'int' object has no attribute 'ljust'"),
    (lambda: QuoteSpec.alive(b"API"), AttributeError, "'bytes' object has no attribute 'encode'"),
    (lambda: QuoteSpec.data("u", b" ", 21, "1", "x"), AttributeError,
     "'int' object has no attribute 'ljust'"),
    (lambda: QuoteSpec.xdata("u", b" ", "X021", None, "x"), AttributeError,
     "'NoneType' object has no attribute 'encode'"),
    (lambda: QuoteSpec.msg("API", "SU1", "text"), TypeError, "can't concat str to bytes"),
    (lambda: QuoteSpec.msg("API", "SU1", 5), TypeError, "object of type 'int' has no len()"),
    (lambda: QuoteSpec.msg("API", b"SU1", b""), AttributeError,
     "'bytes' object has no attribute 'encode'"),
])
def test_quote_argument_faults(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_quote_body_fault_comes_before_head_fault():
    with pytest.raises(AttributeError):
        QuoteSpec.data("u", b"bad", "21", 1, "x")


@pytest.mark.parametrize("call", [
    lambda: QuoteSpec.connecting(),
    lambda: QuoteSpec.alive("a", "b"),
    lambda: QuoteSpec.data(userid="u", format=b" ", type="21", productkind="1"),
    lambda: QuoteSpec.kaspel("u", b"P", "PT", "", "", "", "", "", ""),
    lambda: QuoteSpec.data("u", b" ", "21", "1", productkind="1"),
    lambda: ServiceSpec.alive(1),
    lambda: ServiceSpec.msg("SU1", b"1"),
    lambda: ServiceSpec.connecting(user=b"u"),
])
def test_wrong_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_accepted():
    a = QuoteSpec.kaspel(userid="u", format=b"S", function="PT", exchage="CME", symbol="ES",
                         Ym="202612", cp="C", strike="1")
    assert a.endswith(b"PT\x01CME\x01ES\x01202612\x01C\x011\n")
    sent, plain = ServiceSpec.msg(function="SU1", seq=b"1", body=b"x")
    assert plain[20:23] == b"SU1"


def test_help_texts():
    assert QuoteSpec.connecting.__doc__ == "產生connecting電文\n\nArg:\nuserid:登入id "
    assert QuoteSpec.alive.__doc__ == "產生alive電文\n\nArg:\nuserid:登入id "
    assert QuoteSpec.msg.__doc__ == (
        "產生傳輸電文\n\nArg:\nsystemcode:應用系統代碼\nfunction:功能代碼\nbody:bytes")
    assert not QuoteSpec.data.__doc__ and not QuoteSpec.kaspel.__doc__


# ---- trading channel ----

def test_service_alive(time_window):
    frame = ServiceSpec.alive()
    assert len(frame) == 51
    head, mt, seq, function, systemcode, rc, encode, data, length, body, end = split_service(frame)
    assert (head, seq, function, systemcode, rc, encode, data, length, body, end) == (
        b"\x13", mt + b" ", b"   ", b"API", b"0000000", b"0", b" " * 14, 0, b"", b"\n")
    assert struct.unpack(ServiceSpec.HEADER_FORMAT, frame[:50])[-1] == 0
    time_window(mt)


@pytest.mark.parametrize("userid", [b"A123456789", b""])
def test_service_connecting(userid, time_window):
    frame = ServiceSpec.connecting(userid)
    plain = Common.bit_array_to_shift_right(50, frame)
    head, mt, seq, function, systemcode, rc, encode, data, length, body, end = split_service(plain)
    assert (head, seq, function, systemcode, rc, encode, data, length, body, end) == (
        b"\x01", b"0" + b" " * 9, b"   ", b"API", b"0000000", b"1", b" " * 14,
        len(userid), userid, b"\n")
    assert frame == Common.bit_array_to_shift_left(50, plain)
    time_window(mt)


@pytest.mark.parametrize("function,seq,body,fn_field,seq_field", [
    ("SU1", b"1234", b"F000123\x01A\x01", b"SU1", b"1234      "),
    ("200", b"123456789012", b"x", b"200", b"1234567890"),     # sequence cut to 10
    ("", b"", b"", b"   ", b" " * 10),
    ("2", bytearray(b"9"), b"body", b"2  ", b"9" + b" " * 9),
    ("2100", b"1", b"y", b"210", b"1" + b" " * 9),               # function cut to 3
])
def test_service_msg(function, seq, body, fn_field, seq_field, time_window):
    sent, plain = ServiceSpec.msg(function, seq, body)
    head, mt, got_seq, got_fn, systemcode, rc, encode, data, length, got_body, end = \
        split_service(plain)
    assert (head, got_seq, got_fn, systemcode, rc, encode, data, length, got_body, end) == (
        b"0", seq_field, fn_field, b"API", b"0000000", b"1", b" " * 14, len(body), body, b"\n")
    assert sent == Common.bit_array_to_shift_left(Raw.HEADER_LENGTH, plain)
    assert len(plain) == 51 + len(body)
    time_window(mt)


def test_service_transform_is_looked_up_per_call(monkeypatch):
    calls = []

    def fake(header_len, frame):
        calls.append((header_len, frame))
        return b"sent"

    monkeypatch.setattr(Common, "bit_array_to_shift_left", staticmethod(fake))
    assert ServiceSpec.connecting(b"u") == b"sent"
    assert ServiceSpec.msg("SU1", b"1", b"b")[0] == b"sent"
    assert [c[0] for c in calls] == [50, 50]
    assert calls[0][1][:1] == b"\x01" and calls[1][1][:1] == b"0"


def test_service_transform_failure_reaches_caller(monkeypatch):
    def broken(header_len, frame):
        raise RuntimeError("transform failed")

    monkeypatch.setattr(Common, "bit_array_to_shift_left", staticmethod(broken))
    with pytest.raises(RuntimeError, match="transform failed"):
        ServiceSpec.msg("SU1", b"1", b"b")


@pytest.mark.parametrize("size,ok", [(65535, True), (65536, False)])
def test_service_body_limit(size, ok):
    if ok:
        sent, plain = ServiceSpec.msg("200", b"1", b"z" * size)
        assert plain[48:50] == b"\xff\xff" and len(plain) == 51 + size
        assert ServiceSpec.connecting(b"u" * size)[48:50] == b"\xff\xff"
    else:
        for call in (lambda: ServiceSpec.msg("200", b"1", b"z" * size),
                     lambda: ServiceSpec.connecting(b"u" * size)):
            with pytest.raises(struct.error, match=r"'H' format requires 0 <= number <= 65535"):
                call()


@pytest.mark.parametrize("build", [
    lambda body: QuoteSpec.msg("API", "abc", body),
    lambda body: ServiceSpec.msg("200", b"1", body),
    lambda body: ServiceSpec.connecting(body),
])
def test_refused_bytearray_body_is_let_go(build):
    body = bytearray(65536)
    with pytest.raises(struct.error):
        build(body)
    body.append(1)                                       # no export of its buffer is left
    del body[:]
    assert body == bytearray()


@pytest.mark.parametrize("call,error,text", [
    (lambda: ServiceSpec.connecting("user"), TypeError, "can't concat str to bytes"),
    (lambda: ServiceSpec.connecting(None), TypeError, "object of type 'NoneType' has no len()"),
    (lambda: ServiceSpec.msg("SU1", b"1", "body"), TypeError, "can't concat str to bytes"),
    (lambda: ServiceSpec.msg("SU1", "1", b"body"), struct.error,
     "argument for 's' must be a bytes object"),
    (lambda: ServiceSpec.msg("SU1", 1, b"body"), AttributeError,
     "'int' object has no attribute 'ljust'"),
    (lambda: ServiceSpec.msg(b"SU1", b"1", b"body"), AttributeError,
     "'bytes' object has no attribute 'encode'"),
])
def test_service_argument_faults(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text
