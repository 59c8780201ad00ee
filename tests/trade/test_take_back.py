"""Taking back a change that was never written, in both order logics driven
alone: the changed order ends as it would be had the change never been
booked, with every reply, fill, rejection and other change since applied,
whichever of several unsent changes fail and in whatever order.

Each case is a script of events run twice on fresh books: once as it
happened, once without the changes that failed (their booking and their
failure). The order's record must end the same in both."""

import gc
import itertools
import weakref

import pytest

from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames as tf
from tests.trade.test_tolvek import change_request as foreign_change
from tests.trade.test_tolvek import new_request as foreign_order

# What the book keeps of an order that a change, reply or fill may move.
TERMS = ("orderstatus", "statuscode", "rawstatus", "price", "ordertype", "ordercondition",
         "orderqty", "note", "matchqty", "nomatchqty", "delqty")


class Domestic:
    """Mevark with one order of five, accepted as A0001 at 17000."""

    name = "Mevark"
    # The terms each kind of change sets, and its reply's quantities.
    change_terms = {"m": dict(price=17100, ordertype="M", ordercondition="I"), "4": {}, "5": {}}
    reply_qty = {"m": {}, "4": dict(befsqty="5", leavesqty="0"),
                 "5": dict(befsqty="5", leavesqty="3")}

    def __init__(self):
        self.logic = Mevark()
        seq = self.send(exectype="0", orderqty=5, price=17000, ordertype="L",
                        ordercondition="R", note="")
        self.record = self.logic._SeqData[seq]
        self.logic.parse_reply(Mevark.Response300(tf.reply300(
            orderno="A0001", oriseq=seq, price="17000", ordertype="L")), seq)

    def send(self, **values):
        request = Mevark.Send200()
        for name, value in values.items():
            setattr(request, name, value)
        return self.logic.order_send(request)[0]

    def change(self, kind, price, note):
        terms = dict(self.change_terms[kind])
        if "price" in terms:
            terms["price"] = price
        return self.send(exectype=kind, orderno="A0001", orderqty=1, note=note, **terms)

    def reply(self, kind, price):
        fields = dict(orderno="A0001", exectype=kind, price=str(price), **self.reply_qty[kind])
        self.logic.parse_reply(Mevark.Response300(tf.reply300(**fields)), "")

    def fill(self, execid):
        self.logic.parse_match(Mevark.Response301(tf.fill301(
            orderno="A0001", execid=execid, matchqty="1", leavesqty="4", cumqty="1")), "")


class Foreign:
    """Tolvek with one order of ten, accepted as FA001."""

    name = "Tolvek"
    change_terms = {"m": dict(price=4513.0, ordertype="1", ordercondition="1"), "4": {}, "5": {}}
    reply_qty = {"m": {}, "4": dict(leavesqty="0"), "5": dict(leavesqty="7")}

    def __init__(self):
        self.logic = Tolvek()
        seq, _, _ = self.logic.order_send(foreign_order(note=""))
        self.record = self.logic.parse_reply(
            Tolvek.Response310(tf.reply310(orderno="FA001")), seq.ljust(10))

    def change(self, kind, price, note):
        terms = dict(self.change_terms[kind])
        if "price" in terms:
            terms["price"] = price
        return self.logic.order_send(foreign_change(kind, orderqty=1, note=note, **terms))[0]

    def reply(self, kind, price):
        fields = dict(orderno="FA001", exectype=kind, price=str(price), **self.reply_qty[kind])
        self.logic.parse_reply(Tolvek.Response310(tf.reply310(**fields)), "")

    def fill(self, execid):
        self.logic.parse_match(Tolvek.Response311(tf.fill311(
            orderno="FA001", execid=execid, matchqty="2", leavesqty="8", cumqty="2")), "")


LOGICS = [Domestic, Foreign]


@pytest.fixture(params=LOGICS, ids=lambda logic: logic.name)
def logic(request):
    return request.param


def run(logic, script, without=()):
    """The order's terms after `script`, skipping every event of the changes
    named in `without`. Events: ("change", name, kind), ("fail", name),
    ("reply", kind), ("fill",), ("rejected", name)."""
    book = logic()
    seqs = book.seqs = {}
    for i, event in enumerate(script):
        what, args = event[0], event[1:]
        if what in ("change", "fail") and args[0] in without:
            continue
        if what == "change":
            name, kind = args
            seqs[name] = book.change(kind, price=17100 + i if logic is Domestic else 4513.0 + i,
                                     note=name)
        elif what == "fail":
            assert book.logic.mark_failed(seqs[args[0]]) is book.record
        elif what == "rejected":
            assert book.logic.parse_error("0001234", "拒絕", seqs[args[0]]) is book.record
        elif what == "reply":
            book.reply(args[0], price=17300 + i if logic is Domestic else 4530.0 + i)
        else:
            book.fill("E%04d" % i)
    return {term: getattr(book.record, term) for term in TERMS}, book


def assert_as_if_never_booked(logic, script, failed):
    happened, book = run(logic, script)
    assert happened == run(logic, script, without=failed)[0]
    for name in failed:  # a failed change's number names nothing any more
        assert book.seqs[name] not in book.logic._NewSeqData
        assert book.logic.mark_failed(book.seqs[name]) is None
    return book


STACKS = {
    "two price changes": ["m", "m"],
    "price change then cancel": ["m", "4"],
    "three price changes": ["m", "m", "m"],
    "reduction, price change, cancel": ["5", "m", "4"],
}


@pytest.mark.parametrize("kinds", list(STACKS.values()), ids=list(STACKS))
def test_stacked_unsent_changes_failing_in_every_order(logic, kinds):
    names = ["c%d" % i for i in range(len(kinds))]
    booked = [("change", name, kind) for name, kind in zip(names, kinds)]
    for count in range(1, len(names) + 1):
        for failing in itertools.permutations(names, count):
            script = booked + [("fail", name) for name in failing]
            assert_as_if_never_booked(logic, script, set(failing))


def test_all_unsent_changes_failing_leave_the_accepted_order(logic):
    accepted, _ = run(logic, [])
    for failing in itertools.permutations(["a", "b", "c"]):
        script = [("change", "a", "m"), ("change", "b", "4"), ("change", "c", "m")]
        assert run(logic, script + [("fail", name) for name in failing])[0] == accepted


# (what arrives between the booking of change "x" and its failure)
BETWEEN = {
    "cancellation reply": [("reply", "4")],
    "reduction reply": [("reply", "5")],
    "price change reply": [("reply", "m")],
    "fill": [("fill",)],
    "fill then cancellation reply": [("fill",), ("reply", "4")],
    "a later change": [("change", "y", "m")],
    "a later cancel and its reply": [("change", "y", "4"), ("reply", "4")],
    "another change rejected": [("change", "y", "m"), ("rejected", "y")],
    "a later change that fails first": [("change", "y", "m"), ("fail", "y")],
}


@pytest.mark.parametrize("between", list(BETWEEN.values()), ids=list(BETWEEN))
@pytest.mark.parametrize("kind", ["m", "4", "5"], ids=["price change", "cancel", "reduction"])
def test_what_arrives_between_a_changes_booking_and_its_failure_stays(logic, kind, between):
    script = [("change", "x", kind)] + between + [("fail", "x")]
    assert_as_if_never_booked(logic, script, {"x", "y"} if ("fail", "y") in between else {"x"})


def test_a_reply_after_the_take_back_builds_on_the_true_trail(logic):
    """The raw status trail a later reply reads is the one without the change."""
    script = [("change", "x", "m"), ("reply", "4"), ("fail", "x"), ("reply", "m"), ("fill",)]
    assert_as_if_never_booked(logic, script, {"x"})


@pytest.mark.parametrize("logic_cls, cancelled", [
    (Domestic, ("刪單成功", "0002", "123")),
    (Foreign, ("刪單成功", "0002", "122")),
], ids=["Mevark", "Tolvek"])
@pytest.mark.parametrize("kind", ["m", "4"], ids=["price change", "cancel"])
def test_a_cancellation_reply_before_the_failure_shows_the_cancellation(logic_cls, kind,
                                                                        cancelled):
    terms, _ = run(logic_cls, [("change", "x", kind), ("reply", "4"), ("fail", "x")])
    assert (terms["orderstatus"], terms["statuscode"], terms["rawstatus"]) == cancelled


def test_what_someone_else_wrote_on_the_order_meanwhile_stays(logic):
    book = logic()
    seq = book.change("m", price=1, note="x")
    book.reply("4", price=2)
    book.record.note = "mine"
    book.logic.mark_failed(seq)
    assert book.record.note == "mine"
    assert book.record.orderstatus == "刪單成功"


class Note(str):
    """A note that can hold its order logic."""


def test_a_cycle_through_an_unsettled_change_is_collected(logic):
    book = logic()
    note = Note("held")
    note.logic = book.logic
    book.change("m", price=1, note=note)
    gone = weakref.ref(book.logic)
    del book, note
    gc.collect()
    assert gone() is None
