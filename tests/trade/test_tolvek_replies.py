"""quvo.trade.tolvek: 310 replies, 311 fills, 200 rejections and failed sends."""

import re
import threading

import pytest

from quvo.trade.kaspel import FMatchReply, FOrderReply
from quvo.trade.tolvek import Tolvek
from quvo.core.common import Common
from tests.fakes.links import bound
from tests.fakes.trade_frames import (FILL311_FIELDS, REPLY310_FIELDS, body_bytes, error200,
                                      fields_of, fill311, fill311_frame, reply310,
                                      reply310_frame)
from tests.trade.test_tolvek import change_request, new_request

MDATE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")


@pytest.fixture
def tv():
    return Tolvek()


def reply(**fields):
    """A 310 record read back from its wire body."""
    return Tolvek.Response310(fields_of(body_bytes(reply310(**fields))))


def fill(**fields):
    return Tolvek.Response311(fields_of(body_bytes(fill311(**fields))))


def padded(seq):
    """The sequence field as a received header carries it."""
    return seq.ljust(10)


def booked(tv, orderqty=10, **values):
    seq, _, _ = tv.order_send(new_request(orderqty=orderqty, **values))
    return seq, tv._SeqData[seq]


# ---- the records ----

def test_reply_and_fill_records_take_fields_by_position():
    rep = reply(orderno=" FA001 ", price="4512.25", orderqty="10", leavesqty=" 6",
                cumqty="4", befsqty="10", pricebase="2", orderstatus="委託成功")
    assert list(vars(rep)) == list(REPLY310_FIELDS)
    assert rep.orderno == " FA001 " and rep.orderstatus == "委託成功"
    assert (rep.price, rep.stopprice) == (4512.25, 0.0) and type(rep.price) is float
    assert (rep.orderqty, rep.leavesqty, rep.cumqty, rep.befsqty, rep.pricebase) == (
        10, 6, 4, 10, 2)
    assert rep.strikeprice == "" and type(rep.strikeprice) is str
    fil = fill(matchprice="4512.5", matchqty="4", execid=" E1 ", pricebase="")
    assert list(vars(fil)) == list(FILL311_FIELDS)
    assert (fil.matchprice, fil.matchqty, fil.execid, fil.pricebase) == (4512.5, 4, " E1 ", 0)
    assert fil.matchtime == "09:30:02.125"


@pytest.mark.parametrize("cls, count, missing", [
    (Tolvek.Response310, 42, "loginid"), (Tolvek.Response311, 33, "pricebase"),
])
def test_records_need_every_position_and_ignore_the_rest(cls, count, missing):
    data = (reply310 if count == 42 else fill311)()
    longer = cls(data + [""])
    assert len(vars(longer)) == count
    with pytest.raises(IndexError):
        cls(data[:-1])
    with pytest.raises(TypeError, match="'data'"):
        cls(tuple(data))
    with pytest.raises(TypeError, match="'data'"):
        cls(None)


def test_bad_numbers_fail_the_record():
    with pytest.raises(ValueError):
        reply(leavesqty="x")
    with pytest.raises(ValueError):
        fill(matchprice="4512,25")


# ---- replies to booked orders ----

def test_reply_finds_a_booked_order_by_its_padded_number_and_files_its_order_number(tv):
    seq, rec = booked(tv)
    out = tv.parse_reply(reply(orderno="FA001", networkid="N1", pricebase="3"), padded(seq))
    assert out is rec
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus) == ("0000", "委託成功", "12")
    assert (rec.orderno, rec.networkid, rec.pricebase, rec.seq) == ("FA001", "N1", 3, seq)
    assert tv._ordernoData["FA001"] is rec and tv._NetWorkidData["N1"] is rec
    assert list(tv._SeqData) == [seq]
    # now it can be cancelled by its order number, and the cancel settles it
    c_seq, _, _ = tv.order_send(change_request("4"))
    tv.parse_reply(reply(exectype="4", orderno="FA001", leavesqty="0"), padded(c_seq))
    assert (rec.statuscode, rec.orderstatus, rec.rawstatus) == ("0002", "刪單成功", "12")
    assert (rec.nomatchqty, rec.delqty, rec.seq) == (0, 10, c_seq)


def test_orders_from_serial_ten_thousand_on_can_still_be_cancelled(tv):
    tv._beginseq = "AB123"
    for _ in range(9999):
        tv.getseq()
    seq, rec = booked(tv)
    assert seq == "AB12310000"
    tv.parse_reply(reply(orderno="FB777"), seq)
    assert tv._ordernoData["FB777"] is rec
    c_seq, _, _ = tv.order_send(change_request("4", orderno="FB777"))
    assert tv._NewSeqData[c_seq] is rec and rec.orderstatus == "取消中"


@pytest.mark.parametrize("exectype, status, code", [
    ("0", "委託成功", "0000"), ("4", "刪單成功", "0002"), ("5", "減量成功", "0001"),
    ("m", "改價成功", "0006"), ("8", "價格錯誤", "0099"), ("x", "委託中", "STAR"),
])
def test_status_of_a_booked_order_after_a_reply(tv, exectype, status, code):
    seq, rec = booked(tv)
    tv.parse_reply(reply(exectype=exectype, orderstatus="價格錯誤", statuscode="0099",
                         leavesqty="10"), padded(seq))
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == (status, code, "12")
    assert MDATE.fullmatch(rec.mdate)


def test_reduction_is_confirmed_by_its_reply(tv):
    seq, rec = booked(tv)
    tv.parse_reply(reply(), padded(seq))
    d_seq, _, _ = tv.order_send(change_request("5", orderqty=4))
    assert (rec.orderstatus, rec.statuscode) == ("減量中", "0001")
    tv.parse_reply(reply(exectype="5", leavesqty="6"), padded(d_seq))
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("減量成功", "0001", "122")
    assert (rec.nomatchqty, rec.delqty) == (6, 4)


@pytest.mark.parametrize("exectype, leaves, cum, start, expect", [
    # (open, filled) before -> (open, filled, taken off) after
    ("4", 0, 3, (10, 0), (0, 3, 7)),
    ("0", 12, 0, (10, 0), (12, 0, 0)),   # a new-order reply resets the open quantity
    ("4", 12, 0, (10, 0), (10, 0, 0)),   # otherwise it only goes down
    ("m", 5, 2, (8, 4), (5, 4, 1)),      # the filled quantity only goes up
    ("5", 12, 0, (2, 4), (2, 4, 4)),
    ("x", 3, 5, (10, 0), (3, 5, 2)),
    ("0", 11, 2, (10, 0), (11, 2, 0)),   # a negative taken-off quantity is 0
])
def test_quantity_rules_of_a_booked_order(tv, exectype, leaves, cum, start, expect):
    seq, rec = booked(tv)
    rec.nomatchqty, rec.matchqty = start
    tv.parse_reply(reply(exectype=exectype, leavesqty=leaves, cumqty=cum), padded(seq))
    assert (rec.nomatchqty, rec.matchqty, rec.delqty) == expect


def test_error_reply_leaves_quantities_and_price_fields(tv):
    seq, rec = booked(tv)
    tv.parse_reply(reply(exectype="8", leavesqty="0", cumqty="5", price="1", networkid="N8",
                         orderstatus="拒絕", statuscode="0088"), padded(seq))
    assert (rec.nomatchqty, rec.matchqty, rec.delqty, rec.price) == (10, 0, 0, 4512.25)
    assert (rec.networkid, rec.orderstatus, rec.statuscode) == ("N8", "拒絕", "0088")


@pytest.mark.parametrize("exectype, copied", [("m", True), ("0", False), ("4", False)])
def test_only_a_price_change_reply_copies_the_price_fields(tv, exectype, copied):
    seq, rec = booked(tv)
    before = (rec.price, rec.stopprice, rec.ordertype, rec.ordercondition, rec.opencloseflag)
    tv.parse_reply(reply(exectype=exectype, price="4400.5", stopprice="4300", ordertype="3",
                         ordercondition="1", opencloseflag="1", orderqty="99"), padded(seq))
    after = (rec.price, rec.stopprice, rec.ordertype, rec.ordercondition, rec.opencloseflag)
    assert after == ((4400.5, 4300.0, "3", "1", "1") if copied else before)
    assert rec.orderqty == 10


def test_reply_with_unknown_number_finds_the_order_by_its_order_number(tv):
    seq, rec = booked(tv)
    tv.parse_reply(reply(orderno="FA001"), seq)
    for number in ("", "9999"):
        assert tv.parse_reply(reply(exectype="m", orderno="FA001"), number) is rec
    assert rec.rawstatus == "1222" and rec.seq == "9999"


# ---- replies for orders the book does not hold ----

@pytest.mark.parametrize("exectype, orderqty, cum, status, code", [
    ("0", 10, 4, "委託成功", "0000"),
    ("4", 10, 4, "部份成交", "0003"), ("4", 10, 10, "完全成交", "0004"),
    ("4", 10, 0, "刪單成功", "0002"), ("5", 10, 0, "減量成功", "0001"),
    ("5", 10, 3, "部份成交", "0003"),
    ("m", 10, 10, "改價成功", "0006"), ("m", 10, 3, "部份成交", "0003"),
    ("m", 10, 0, "改價成功", "0006"),
    ("8", 10, 0, "拒絕", "0088"), ("x", 10, 0, "", ""),
])
def test_status_of_an_order_met_first_in_a_reply(tv, exectype, orderqty, cum, status, code):
    rec = tv.parse_reply(reply(exectype=exectype, orderqty=orderqty, cumqty=cum,
                               leavesqty=0, orderstatus="拒絕", statuscode="0088"), "")
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == (status, code, "2")


def test_order_met_first_in_a_reply_is_built_from_it_and_filed(tv):
    rep = reply(orderno="FX9", networkid="N9", productkind="4", price="1.5", orderqty="5",
                leavesqty="3", cumqty="4", note="外部", loginid="B1")
    rec = tv.parse_reply(rep, "0042  ")
    assert type(rec) is FOrderReply
    for name in ("tradedate", "orderno", "ordertime", "brokerid", "investoracno", "subact",
                 "bs", "productkind", "exchange", "symbol", "maturitymonthyear", "putorcall",
                 "strikeprice", "side1", "symbol2", "price", "stopprice", "orderqty",
                 "networkid", "opencloseflag", "ordertype", "ordercondition", "note",
                 "pricebase", "ae", "odrsrc", "odrmedia", "order_src", "op", "aeflag",
                 "loginid"):
        assert getattr(rec, name) == getattr(rep, name), name
    # not clamped for an order met first in a reply: 5 - 3 - 4
    assert (rec.nomatchqty, rec.matchqty, rec.delqty) == (3, 4, -2)
    assert rec.seq == "0042" and MDATE.fullmatch(rec.mdate)
    assert tv._SeqData["0042"] is rec and tv._NetWorkidData["N9"] is rec
    assert tv._ordernoData["FX9"] is rec


@pytest.mark.parametrize("seq, orderno, networkid, seq_keys, networkid_keys", [
    ("", "FX1", "N1", [], ["N1"]),
    ("      ", "FX1", "", [], []),
    ("0007 ", "", "N2", ["0007"], ["N2"]),
])
def test_filing_of_an_order_met_first_in_a_reply(tv, seq, orderno, networkid, seq_keys,
                                                 networkid_keys):
    rec = tv.parse_reply(reply(orderno=orderno, networkid=networkid), seq)
    assert list(tv._SeqData) == seq_keys
    assert list(tv._NetWorkidData) == networkid_keys
    assert tv._ordernoData[orderno] is rec


def test_error_reply_for_an_unknown_order_keeps_initial_quantities(tv):
    rec = tv.parse_reply(reply(exectype="8", orderqty="5", leavesqty="5", cumqty="0",
                               orderstatus="拒絕", statuscode="0088"), "")
    assert (rec.nomatchqty, rec.matchqty, rec.delqty, rec.orderqty) == (0, 0, 0, 5)
    assert (rec.orderstatus, rec.statuscode) == ("拒絕", "0088")


def test_reply_failures_reach_the_caller(tv):
    seq, rec = booked(tv)
    with pytest.raises(AttributeError):
        tv.parse_reply(reply(), None)
    with pytest.raises(AttributeError):
        tv.parse_reply(object(), seq)
    rec.nomatchqty = "ten"
    with pytest.raises(TypeError):
        tv.parse_reply(reply(exectype="4"), seq)


# ---- fills ----

def test_fill_updates_a_booked_order_once_per_execution(tv):
    seq, rec = booked(tv)
    tv.parse_reply(reply(), padded(seq))
    got = tv.parse_match(fill(exectype="1", leavesqty=6, cumqty=4, execid="E1"), padded(seq))
    assert got[0] is rec and type(got[1]) is FMatchReply
    assert (rec.nomatchqty, rec.matchqty, rec.delqty) == (6, 4, 0)
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("部份成交", "0003", "122")
    snapshot = dict(vars(rec))
    assert tv.parse_match(fill(exectype="1", leavesqty=0, cumqty=10, execid="E1"),
                          padded(seq)) is None
    assert vars(rec) == snapshot
    tv.parse_match(fill(exectype="2", leavesqty=0, cumqty=10, execid="E2"), padded(seq))
    assert (rec.nomatchqty, rec.matchqty, rec.delqty) == (0, 10, 0)
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == ("完全成交", "0004", "1222")
    assert list(tv._matchData) == ["E1", "E2"]


def test_fill_record_carries_the_execution(tv):
    fil = fill(execid="E7", matchprice="4513.75", matchqty="2", productkind="1",
               networkid="N7", pricebase="1")
    _, match = tv.parse_match(fil, "")
    assert list(vars(match))[:23] == [
        "brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
        "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side1", "side2", "bs",
        "matchprice", "matchqty", "matchseq", "pricebase", "note"]
    for name in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                 "productkind", "exchange", "symbol", "bs", "matchprice", "matchqty",
                 "pricebase"):
        assert getattr(match, name) == getattr(fil, name), name
    assert match.matchseq == "E7" and MDATE.fullmatch(match.mdate)
    assert tv._matchData["E7"] is match


def test_empty_execution_id_is_a_key_like_any_other(tv):
    assert tv.parse_match(fill(execid=""), "") is not None
    assert tv.parse_match(fill(execid=""), "") is None


@pytest.mark.parametrize("exectype, cum, status, code", [
    ("1", 10, "完全成交", "0004"),   # the status follows the quantities, not the flag
    ("2", 7, "部份成交", "0003"),
    ("x", 7, "委託成功", "0000"),
])
def test_fill_status_follows_the_filled_quantity(tv, exectype, cum, status, code):
    seq, rec = booked(tv)
    tv.parse_reply(reply(), padded(seq))
    tv.parse_match(fill(exectype=exectype, cumqty=cum, leavesqty=10 - cum), padded(seq))
    assert (rec.orderstatus, rec.statuscode, rec.matchqty) == (status, code, cum)


def test_late_fill_and_error_fill_keep_the_quantities(tv):
    seq, rec = booked(tv)
    tv.parse_match(fill(cumqty=6, leavesqty=4, execid="E2"), seq)
    tv.parse_match(fill(cumqty=4, leavesqty=6, execid="E1"), seq)
    assert (rec.matchqty, rec.nomatchqty, rec.rawstatus) == (6, 4, "122")
    tv.parse_match(fill(exectype="8", cumqty=9, leavesqty=0, execid="E3", pricebase="5",
                        networkid="N5"), seq)
    assert (rec.matchqty, rec.nomatchqty, rec.orderstatus) == (6, 4, "部份成交")
    assert (rec.pricebase, rec.networkid, rec.rawstatus) == (5, "N5", "1222")


@pytest.mark.parametrize("own_seq, kept", [("", False), (None, False), ("0001", True)])
def test_fill_gives_its_number_only_to_an_order_without_one(tv, own_seq, kept):
    seq, rec = booked(tv)
    tv.parse_reply(reply(orderno="FA001"), seq)
    rec.seq = own_seq
    tv.parse_match(fill(orderno="FA001"), "0099      ")
    assert rec.seq == ("0001" if kept else "0099")


def test_fill_found_by_number_files_the_order_number(tv):
    seq, rec = booked(tv)
    tv.parse_match(fill(orderno="FC1", networkid="NC1"), padded(seq))
    assert tv._ordernoData["FC1"] is rec and tv._NetWorkidData["NC1"] is rec


@pytest.mark.parametrize("exectype, leaves, cum, status, code, quantities", [
    ("1", 6, 4, "部份成交", "0003", (10, 6, 4, 0)),
    ("2", 0, 5, "完全成交", "0004", (5, 0, 5, 0)),
    ("8", 6, 4, "", "", (0, 0, 0, 0)),
])
def test_fill_for_an_order_placed_elsewhere_takes_its_quantities(tv, exectype, leaves, cum,
                                                                 status, code, quantities):
    fil = fill(exectype=exectype, leavesqty=leaves, cumqty=cum, orderno="FZ1",
               networkid="NZ1", matchprice="4510.5")
    rec, _ = tv.parse_match(fil, "0077 ")
    assert (rec.orderqty, rec.nomatchqty, rec.matchqty, rec.delqty) == quantities
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == (status, code, "2")
    assert (rec.price, rec.ordertime, rec.tradedate, rec.ordertype) == (4510.5, "", "", "")
    assert rec.seq == "0077"
    assert tv._SeqData["0077"] is rec and tv._ordernoData["FZ1"] is rec
    assert tv._NetWorkidData["NZ1"] is rec
    # a later reply for the same order finds it by its order number
    assert tv.parse_reply(reply(orderno="FZ1", exectype="4", leavesqty=0, cumqty=cum),
                          "") is rec


# ---- rejections and failed sends ----

def test_rejection_marks_the_request_it_answers(tv):
    seq, rec = booked(tv, note="n")
    message = error200("價格超過漲跌停")[0]
    assert tv.parse_error(" 000012", message, seq) is rec
    assert (rec.orderstatus, rec.statuscode, rec.rawstatus) == (
        "中台回覆錯誤: 000012 價格超過漲跌停", "9999", "1")
    assert MDATE.fullmatch(rec.mdate)


def test_rejection_of_a_cancel_lands_on_the_cancelled_order(tv):
    seq, rec = booked(tv)
    tv.parse_reply(reply(orderno="FA001"), seq)
    c_seq, _, _ = tv.order_send(change_request("4"))
    assert tv.parse_error("0000E01", "已成交", c_seq) is rec
    assert (rec.orderstatus, rec.statuscode) == ("中台回覆錯誤:0000E01 已成交", "9999")


@pytest.mark.parametrize("returncode, seq", [
    ("0000000", "0001"),   # all zeros: the server accepted the request
    (" 000000", "0001"),
    ("0000001", ""),       # no number: nothing to find
    ("0000001", "0002"),   # a number no request has
])
def test_what_is_not_a_rejection_of_a_booked_request(tv, returncode, seq):
    _, rec = booked(tv)
    assert tv.parse_error(returncode, "x", seq) is None
    assert (rec.orderstatus, rec.statuscode) == ("委託中", "STAR")


def test_failed_write_marks_the_order_failed(tv):
    seq, rec = booked(tv)
    assert tv.mark_failed(seq) is rec
    assert (rec.orderstatus, rec.statuscode) == ("委託傳送失敗", "ERR1")
    assert rec.orderstatus == Tolvek.ERR1 and rec.statuscode == Tolvek.ERR1_CODE
    assert tv.mark_failed("0404") is None and tv.mark_failed("") is None


# ---- both threads at once ----

def test_booking_and_replies_on_two_threads_leave_a_consistent_book(tv):
    count = 3000
    seqs = []
    ready = threading.Condition()

    def place():
        for _ in range(count):
            seq, _, _ = tv.order_send(new_request())
            with ready:
                seqs.append(seq)
                ready.notify()

    def answer():
        for i in range(count):
            with ready:
                ready.wait_for(lambda: len(seqs) > i, timeout=10)
                seq = seqs[i]
            tv.parse_reply(Tolvek.Response310(reply310(orderno=f"F{i}")), padded(seq))
            tv.parse_match(Tolvek.Response311(fill311(orderno=f"F{i}", execid=f"E{i}",
                                                      leavesqty=0, cumqty=10)), padded(seq))

    threads = [threading.Thread(target=place), threading.Thread(target=answer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(tv._SeqData) == len(tv._ordernoData) == len(tv._matchData) == count
    for i, seq in enumerate(seqs):
        rec = tv._SeqData[seq]
        assert tv._ordernoData[f"F{i}"] is rec
        assert (rec.rawstatus, rec.statuscode, rec.matchqty, rec.nomatchqty) == (
            "122", "0004", 10, 0)


def test_book_changes_wait_for_the_book_lock(tv):
    seq, rec = booked(tv)
    done = threading.Event()

    def answer():
        tv.parse_reply(reply(orderno="FL1"), padded(seq))
        done.set()

    with tv._lock:
        worker = threading.Thread(target=answer)
        worker.start()
        assert not done.wait(0.2)
        assert rec.statuscode == "STAR"
    worker.join(bound(5))
    assert done.is_set() and rec.statuscode == "0000"
    assert tv._ordernoData["FL1"] is rec


@pytest.mark.parametrize("encode", [True, False])
def test_frames_as_the_server_sends_them_reach_the_book(tv, encode):
    seq, rec = booked(tv)

    def read(frame):
        """What the trading client takes from a received frame: the padded
        sequence field and the fields of the body."""
        plain = Common.bit_array_to_shift_right(50, frame) if frame[33:34] == b"1" else frame
        return plain[10:20].decode(), fields_of(plain[50:-1])

    number, fields = read(reply310_frame(seq, encode=encode, orderno="FW1", note="測試"))
    assert number == seq.ljust(10)
    assert tv.parse_reply(Tolvek.Response310(fields), number) is rec
    number, fields = read(fill311_frame(seq, encode=encode, orderno="FW1", leavesqty=0,
                                        cumqty=10, exectype="2"))
    assert tv.parse_match(Tolvek.Response311(fields), number)[0] is rec
    assert (rec.orderstatus, rec.rawstatus, tv._ordernoData["FW1"]) == ("完全成交", "122", rec)
