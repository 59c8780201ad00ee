"""quvo.trade.tolvek: vocabulary, the 210 request, numbering and booking."""

import re
import threading

import pytest

from quvo.core.common import Common
from quvo.trade import tolvek as tolvek_module
from quvo.trade.kaspel import FOrderReply
from quvo.trade.tolvek import Tolvek
from tests.fakes.trade_frames import reply310

VOCABULARY = [
    ("START", "STAR"), ("ORDERING", "委託中"), ("ORDERINGCANCEL", "取消中"),
    ("ORDERINGDEL", "減量中"), ("ORDERINGCHANGE", "改價中"), ("ORDERED", "委託成功"),
    ("ORDEREDCANCEL", "刪單成功"), ("ORDEREDDEL", "減量成功"), ("ORDEREDCHANGE", "改價成功"),
    ("MATCHED", "完全成交"), ("MATCHEDPART", "部份成交"), ("ORDERED_CODE", "0000"),
    ("ORDEREDCANCEL_CODE", "0002"), ("ORDEREDDEL_CODE", "0001"),
    ("ORDEREDCHANGE_CODE", "0006"), ("MATCHED_CODE", "0004"), ("MATCHEDPART_CODE", "0003"),
    ("ERR1", "委託傳送失敗"), ("ERR1_CODE", "ERR1"), ("ERR3", "驗章失敗"), ("ERR3_CODE", "ERR3"),
    ("ERR2", "尚未開盤,委託傳送失敗"), ("ERR2_CODE", "ERR2"), ("ERR5", "已收盤,委託傳送失敗"),
    ("ERR5_CODE", "ERR5"), ("NEW_ORDER", "0"), ("CANCEL_ORDER", "4"), ("DELETE_ORDER", "5"),
    ("CHANGE_ORDER", "m"), ("ERROR_REPLY", "8"), ("PART_MATCH", "1"), ("FULL_MATCH", "2"),
    ("ODRSRC", "s"), ("ODRMEDIA", ""), ("ORDER_SRC", "A"), ("INFOR_SRC", "999"),
]

REQUEST_FIELDS = [
    "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "exchange",
    "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
    "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "ordertype", "price",
    "stopprice", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
    "order_src", "infor_src", "device", "pricebase", "tradedate", "ip", "id", "oridata",
    "signdata", "note", "op", "aeflag", "loginid",
]
SIGNED_FIELDS = [f for f in REQUEST_FIELDS if f not in ("oridata", "signdata")]

DEFAULT_BODY = (b"\x01" * 19 + b"0\x01" * 3 + b"\x01" * 3 + b"s\x01" + b"\x01" + b"A\x01"
                + b"999\x01" + b"\x01" * 4 + b"N\x01" + b"\x01" * 4 + b"0\x01" + b"\x01")
DEFAULT_TEXT = " " * 19 + "0 " * 3 + " " * 3 + "s " + " " + "A " + "999 " + " " * 4 + "N " \
    + " " * 2 + "0 " + " "


@pytest.fixture
def tv():
    return Tolvek()


def new_request(**values):
    req = Tolvek.Send210()
    fields = dict(exectype="0", brokerid="F004000", investoracno="1234567", exchange="CME",
                  symbol="ES", maturitymonthyear="202612", putorcall="F", bs="B",
                  ordertype="2", price=4512.25, orderqty=10, ordercondition="0",
                  opencloseflag="0", pricebase=0, loginid="A123456789")
    fields.update(values)
    for name, value in fields.items():
        setattr(req, name, value)
    return req


def change_request(kind, orderno="FA001", **values):
    req = Tolvek.Send210()
    req.exectype, req.orderno = kind, orderno
    for name, value in values.items():
        setattr(req, name, value)
    return req


def book_with_orderno(tv, orderno="FA001", **values):
    """A new order booked and confirmed by its reply, so it has an order number."""
    seq, _, _ = tv.order_send(new_request(**values))
    rec = tv.parse_reply(Tolvek.Response310(reply310(orderno=orderno)), seq.ljust(10))
    return seq, rec


# ---- vocabulary and module ----

def test_vocabulary_in_order_on_class_and_instance(tv):
    on_class = [(k, v) for k, v in vars(Tolvek).items() if k.isupper()]
    assert on_class == VOCABULARY
    for name, value in VOCABULARY:
        assert getattr(tv, name) == value and type(getattr(tv, name)) is str


def test_module_passes_on_the_names_it_takes():
    for name in ("Tolvek", "Common", "ServiceSpec", "Raw", "FOrderReply", "FMatchReply",
                 "datetime", "threading"):
        assert hasattr(tolvek_module, name), name
    assert tolvek_module.Common is Common
    assert Tolvek.Response310.__doc__ == "回報資料" and Tolvek.Response311.__doc__ == "成回"
    assert Tolvek().Send210 is Tolvek.Send210


# ---- the request, its body and signed text ----

def test_default_request_body_and_signed_text(tv):
    req = Tolvek.Send210()
    assert list(vars(req)) == REQUEST_FIELDS
    body = tv.convert_to_bytes(req)
    text = Tolvek.convert_to_str(None, req)
    assert (len(body), body) == (50, DEFAULT_BODY)
    assert (len(text), text) == (48, DEFAULT_TEXT)
    assert body.count(b"\x01") == 40 and text.count(" ") == 38


@pytest.mark.parametrize("value, shown", [
    (100.0, "100.0"), (100, "100"), ("100", "100"), (1e-05, "1e-05"), (1e16, "1e+16"),
    (1234.25, "1234.25"), (-3, "-3"), (True, "True"), (None, "None"), (float("inf"), "inf"),
])
def test_values_travel_in_their_text_form(tv, value, shown):
    req = Tolvek.Send210()
    req.price = value
    assert tv.convert_to_bytes(req).split(b"\x01")[19] == shown.encode()
    assert Tolvek.convert_to_str(tv, req).split(" ")[19] == shown


def test_filled_two_leg_request_with_chinese_text_and_signature(tv):
    req = new_request(symbol2="NQ", maturitymonthyear2="202703", putorcall2="F",
                      side2="S", side1="B", note="測試單", productkind="3")
    req.id = "New"
    req.oridata = Tolvek.convert_to_str(object(), req)
    req.signdata = "MIIB+sig=="
    body = tv.convert_to_bytes(req)
    fields = body.split(b"\x01")
    assert fields[-1] == b"" and len(fields) == 41
    named = dict(zip(REQUEST_FIELDS, fields))
    assert named["note"] == "測試單".encode() and len("測試單".encode()) == 9
    assert (named["symbol2"], named["putorcall2"], named["side2"]) == (b"NQ", b"F", b"S")
    assert named["signdata"] == b"MIIB+sig=="
    # the signed text travels unchanged inside the body, blanks included
    assert named["oridata"] == req.oridata.encode()
    assert body == b"".join(
        (str(getattr(req, f)) if not isinstance(getattr(req, f), str) else getattr(req, f))
        .encode() + b"\x01" for f in REQUEST_FIELDS)


def test_one_leg_request_sends_empty_second_leg_fields(tv):
    fields = tv.convert_to_bytes(new_request()).split(b"\x01")
    assert fields[12:17] == [b""] * 5


def test_signed_text_ignores_oridata_and_signdata_only(tv):
    req = Tolvek.Send210()
    base = Tolvek.convert_to_str(None, req)
    req.oridata, req.signdata = "x y", "sig"
    assert Tolvek.convert_to_str(None, req) == base
    for name in SIGNED_FIELDS:
        other = Tolvek.Send210()
        setattr(other, name, "Z")
        assert Tolvek.convert_to_str(None, other) != base, name


def test_conversion_failures_reach_the_caller(tv):
    req = Tolvek.Send210()
    del req.loginid
    with pytest.raises(AttributeError):
        tv.convert_to_bytes(req)
    with pytest.raises(AttributeError):
        Tolvek.convert_to_str(None, req)
    req = Tolvek.Send210()
    req.note = "\ud800"
    with pytest.raises(UnicodeEncodeError):
        tv.convert_to_bytes(req)


# ---- numbering ----

def test_numbers_start_without_prefix_and_keep_the_serial_across_prefixes(tv):
    assert tv._beginseq == "" and tv._order_current_serial == 0
    assert [tv.getseq(), tv.getseq()] == ["0001", "0002"]
    tv._beginseq = "KLMNP"
    assert tv.getseq() == "KLMNP0003"
    tv._beginseq = "QRSTU"
    assert tv.getseq() == "QRSTU0004"
    assert tv._order_current_serial == 4


def test_ten_thousandth_number_has_five_digits(tv):
    for _ in range(9999):
        tv.getseq()
    assert tv.getseq() == "10000"


def test_concurrent_numbers_are_never_handed_out_twice(tv):
    got = [[] for _ in range(8)]

    def take(out):
        for _ in range(2000):
            out.append(tv.getseq())

    threads = [threading.Thread(target=take, args=(out,)) for out in got]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    every = [s for out in got for s in out]
    assert len(every) == len(set(every)) == 16000
    assert tv._order_current_serial == 16000


# ---- booking a new order ----

@pytest.mark.parametrize("symbol2, putorcall, kind", [
    ("", "F", "1"), (None, "F", "1"), ("", "C", "2"), (None, None, "2"),
    ("NQ", "F", "3"), ("NQ", "P", "4"),
])
def test_new_order_books_its_product_kind_from_its_legs(tv, symbol2, putorcall, kind):
    seq, _, _ = tv.order_send(new_request(symbol2=symbol2, putorcall=putorcall,
                                          productkind="9"))
    assert tv._SeqData[seq].productkind == kind


def test_new_order_record_and_frames(tv):
    req = new_request(note="n1", op="op1", ae="ae1")
    seq, msg, oridata = tv.order_send(req)
    assert seq == "0001"
    rec = tv._SeqData[seq]
    assert type(rec) is FOrderReply
    assert list(tv._SeqData) == ["0001"] and not tv._ordernoData and not tv._NewSeqData
    for name in ("orderno", "brokerid", "investoracno", "subact", "exchange", "symbol",
                 "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2", "bs",
                 "ordertype", "price", "stopprice", "orderqty", "ordercondition",
                 "opencloseflag", "ae", "odrmedia", "order_src", "op", "aeflag", "loginid",
                 "note"):
        assert getattr(rec, name) == getattr(req, name), name
    assert (rec.seq, rec.statuscode, rec.orderstatus, rec.rawstatus) == (
        "0001", "STAR", "委託中", "1")
    # the whole quantity is open until the server says otherwise
    assert (rec.orderqty, rec.nomatchqty, rec.matchqty, rec.delqty, rec.pricebase) == (
        10, 10, 0, 0, 0)
    assert (rec.networkid, rec.odrsrc) == ("", "")
    assert re.fullmatch(r"\d\d:\d\d:\d\d", rec.ordertime)
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", rec.mdate)
    assert re.fullmatch(r"\d{8}", rec.tradedate)
    assert rec.mdate.endswith(rec.ordertime) and rec.mdate[:10].replace("-", "") == rec.tradedate
    # the plain frame: header with function 210 and the padded number, the body, 0x0A
    body = tv.convert_to_bytes(req)
    assert oridata[:1] == b"0" and oridata[10:20] == b"0001      "
    assert oridata[20:23] == b"210" and oridata[23:26] == b"API" and oridata[33:34] == b"1"
    assert oridata[50:-1] == body and oridata[-1:] == b"\n"
    assert int.from_bytes(oridata[48:50], "big") == len(body)
    assert msg == Common.bit_array_to_shift_left(50, oridata)


def test_order_send_takes_each_record_anew(tv):
    first, _, _ = tv.order_send(new_request())
    second, _, _ = tv.order_send(new_request())
    assert tv._SeqData[first] is not tv._SeqData[second]


# ---- booking changes ----

def test_cancel_change_and_reduce_act_on_the_one_booked_record(tv):
    seq, rec = book_with_orderno(tv)
    assert tv._ordernoData["FA001"] is rec is tv._SeqData[seq]

    c_seq, _, _ = tv.order_send(change_request("4", note="c"))
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus, rec.note) == (
        "0002", "取消中", "1", "c")

    m_seq, _, _ = tv.order_send(change_request("m", price=4400.5, ordertype="1",
                                               ordercondition="2", stopprice=1, orderqty=99))
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus) == ("0006", "改價中", "1")
    assert (rec.price, rec.ordertype, rec.ordercondition) == (4400.5, "1", "2")
    assert (rec.stopprice, rec.orderqty) == (0, 10)  # untouched by a price change

    rec.rawstatus = "12"
    d_seq, _, _ = tv.order_send(change_request("5", orderqty=3))
    # a reduction is in progress until the server confirms it; the trail stays
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus) == ("0001", "減量中", "12")
    assert rec.orderqty == 10

    assert [tv._NewSeqData[s] for s in (c_seq, m_seq, d_seq)] == [rec, rec, rec]
    assert all(tv._NewSeqData[s] is rec for s in (c_seq, m_seq, d_seq))
    assert list(tv._SeqData) == [seq]


def test_upper_case_m_is_a_price_change(tv):
    book_with_orderno(tv)
    seq, _, _ = tv.order_send(change_request("M", price=1.5))
    rec = tv._NewSeqData[seq]
    assert (rec.orderstatus, rec.price) == ("改價中", 1.5)


def test_change_of_an_unknown_order_uses_a_number_and_books_nothing(tv):
    book_with_orderno(tv)
    before = tv._order_current_serial
    with pytest.raises(KeyError, match="NOPE"):
        tv.order_send(change_request("4", orderno="NOPE"))
    assert tv._order_current_serial == before + 1 and not tv._NewSeqData
    seq, _, _ = tv.order_send(new_request())
    assert seq == "%04d" % (before + 2)


@pytest.mark.parametrize("exectype", ["x", "", 0, None, "8"])
def test_other_request_kinds_book_nothing_but_are_framed(tv, exectype):
    req = new_request(exectype=exectype)
    seq, msg, oridata = tv.order_send(req)
    assert not tv._SeqData and not tv._NewSeqData
    assert oridata[50:-1] == tv.convert_to_bytes(req)


def test_number_longer_than_the_header_field_is_refused_before_booking(tv):
    tv._beginseq = "ABCDEFG"  # 7 + 4 digits: 11 bytes, would be cut on the wire
    with pytest.raises(ValueError, match="ABCDEFG0001"):
        tv.order_send(new_request())
    assert not tv._SeqData and tv._order_current_serial == 1
    book = {"FA001": FOrderReply()}
    tv._ordernoData.update(book)
    with pytest.raises(ValueError):
        tv.order_send(change_request("4"))
    assert not tv._NewSeqData and book["FA001"].statuscode == ""
    tv._beginseq = "ABCDEF"  # 10 bytes exactly: fine
    seq, _, oridata = tv.order_send(new_request())
    assert seq == "ABCDEF0003" and oridata[10:20] == b"ABCDEF0003"


def test_failure_while_framing_leaves_the_booking(tv):
    req = new_request()
    req.note = "\udc80"
    with pytest.raises(UnicodeEncodeError):
        tv.order_send(req)
    assert tv._SeqData["0001"].orderstatus == "委託中"


# ---- product kind of the legs ----

@pytest.mark.parametrize("symbol2, putorcall, putorcall2, kind", [
    ("", "F", "", "1"), ("", "C", "F", "2"), (None, "F", "F", "1"), (None, "P", "", "2"),
    ("NQ", "F", "F", "3"), ("NQ", "F", "C", "4"), ("NQ", "C", "F", "3"),
])
def test_leg_productkind(symbol2, putorcall, putorcall2, kind):
    assert Tolvek.leg_productkind(symbol2, putorcall, putorcall2) == kind
