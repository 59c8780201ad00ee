"""What the order book keeps to take a change back, in both order logics
driven alone: it goes once the server has answered the change (a reply, a
rejection, a success echo or a fill whose header carries the change's
number), with no call of the caller's; the answered change then stays as
booked. What the book holds is seen as the cycle collector sees it."""

import gc

import pytest

from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames as tf
from tests.trade.test_take_back import LOGICS
from tests.trade.test_tolvek import change_request as foreign_change


def change(book, kind="m"):
    """Books a change of `kind` of the book's one order; its number."""
    if book.name == "Tolvek":
        terms = dict(price=4513.0, ordertype="1", ordercondition="1") if kind == "m" else {}
        return book.logic.order_send(foreign_change(kind, orderqty=1, note="c", **terms))[0]
    request = Mevark.Send200()
    request.exectype, request.orderno, request.orderqty, request.note = kind, "A0001", 1, "c"
    if kind == "m":
        request.price, request.ordertype, request.ordercondition = 17100, "M", "I"
    return book.logic.order_send(request)[0]


# How the server answers a request numbered `seq` of the book's one order,
# with the header's ten-character sequence field as the client passes it.
ANSWERS = {
    "reply": {
        "Mevark": lambda m, seq: m.parse_reply(Mevark.Response300(tf.reply300(
            orderno="A0001", exectype="m", price="17100")), seq.ljust(10)),
        "Tolvek": lambda t, seq: t.parse_reply(Tolvek.Response310(tf.reply310(
            orderno="FA001", exectype="m", price="4513")), seq.ljust(10)),
    },
    "error reply": {
        "Mevark": lambda m, seq: m.parse_reply(Mevark.Response300(tf.reply300(
            orderno="A0001", exectype="8", statuscode="0516", orderstatus="x")), seq.ljust(10)),
        "Tolvek": lambda t, seq: t.parse_reply(Tolvek.Response310(tf.reply310(
            orderno="FA001", exectype="8", statuscode="0516", orderstatus="x")), seq.ljust(10)),
    },
    "rejection": {
        "Mevark": lambda m, seq: m.parse_error("0000516", "價格超過漲跌停", seq),
        "Tolvek": lambda t, seq: t.parse_error("0000516", "價格超過漲跌停", seq),
    },
    "success echo": {
        "Mevark": lambda m, seq: m.parse_error("0000000", "", seq),
        "Tolvek": lambda t, seq: t.parse_error("0000000", "", seq),
    },
    "fill": {
        "Mevark": lambda m, seq: m.parse_match(Mevark.Response301(tf.fill301(
            orderno="A0001", execid="E9")), seq.ljust(10)),
        "Tolvek": lambda t, seq: t.parse_match(Tolvek.Response311(tf.fill311(
            orderno="FA001", execid="E9")), seq.ljust(10)),
    },
}


def held(logic):
    """How many objects the order logic holds, as the cycle collector sees it."""
    return len(gc.get_referents(logic))


@pytest.mark.parametrize("answer", list(ANSWERS), ids=list(ANSWERS))
@pytest.mark.parametrize("book_cls", LOGICS, ids=lambda b: b.name)
def test_an_answered_change_is_settled(book_cls, answer):
    book = book_cls()
    without_history = held(book.logic)
    seq = change(book)
    assert held(book.logic) > without_history
    ANSWERS[answer][book_cls.name](book.logic, seq)
    assert held(book.logic) == without_history
    answered = dict(vars(book.record))
    assert book.logic.mark_failed(seq) is book.record  # no longer taken back
    assert vars(book.record) == answered and seq in book.logic._NewSeqData


@pytest.mark.parametrize("book_cls", LOGICS, ids=lambda b: b.name)
def test_an_answer_naming_no_change_settles_nothing(book_cls):
    book = book_cls()
    seq = change(book, "4")
    with_history = held(book.logic)
    for other in ("", "0404", seq + "X"):
        ANSWERS["reply"][book_cls.name](book.logic, other)
    assert held(book.logic) == with_history
    book.logic.mark_failed(seq)
    assert seq not in book.logic._NewSeqData
