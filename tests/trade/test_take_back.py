"""Taking back a change that was never written, in both order logics driven
alone: the changed order ends as it would be had the change never been
booked, with every reply, fill, rejection, other change and write of the
caller since applied, whichever of several unsent changes fail and in
whatever order.

Each case is a script of events run twice on fresh books: once as it
happened, once without the changes that failed (their booking and their
failure). The order's record must end the same in both, every attribute of
it. Both runs fall within one second of the clock, so the time stamps the
book writes are the same texts in both."""

import gc
import itertools
import time
import weakref

import pytest

from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames as tf
from tests.trade.client_table import ClientTable
from tests.trade.test_tolvek import change_request as foreign_change
from tests.trade.test_tolvek import new_request as foreign_order


def header_seq(seq):
    """A request's number as a frame header carries it."""
    return seq.ljust(10) if seq else ""


# ---- the two order logics, one accepted order each ----

class Accepted:
    """An order logic with one accepted order (`record`), and the numbers
    and kinds of the changes a script booked on it, by name."""

    def __init__(self):
        self.seqs, self.kinds = {}, {}


class Domestic(Accepted):
    """Mevark with one order of five, accepted as A0001 at 17000."""

    name = "Mevark"
    # The terms each kind of change sets, and its reply's quantities.
    change_terms = {"m": dict(price=17100, ordertype="M", ordercondition="I"), "4": {}, "5": {}}
    reply_qty = {"m": {}, "4": dict(befsqty="5", leavesqty="0"),
                 "5": dict(befsqty="5", leavesqty="3")}
    base_price, reply_price = 17100, 17300

    def __init__(self):
        super().__init__()
        self.logic = Mevark()
        seq = self.logic.order_send(self.request(
            exectype="0", orderqty=5, price=17000, ordertype="L", ordercondition="R",
            note=""))[0]
        self.record = self.logic._SeqData[seq]
        self.logic.parse_reply(Mevark.Response300(tf.reply300(
            orderno="A0001", oriseq=seq, price="17000", ordertype="L")), seq.ljust(10))

    @staticmethod
    def request(**values):
        request = Mevark.Send200()
        for name, value in values.items():
            setattr(request, name, value)
        return request

    def change_request(self, kind, price, note):
        terms = dict(self.change_terms[kind])
        if "price" in terms:
            terms["price"] = price
        return self.request(exectype=kind, orderno="A0001", orderqty=1, note=note, **terms)

    def reply(self, kind, price, seq=""):
        """The server's reply of `kind`; to the change numbered `seq` if given."""
        fields = dict(orderno="A0001", exectype=kind, price=str(price), **self.reply_qty[kind])
        if seq:
            fields["oriseq"] = seq
        self.logic.parse_reply(Mevark.Response300(tf.reply300(**fields)), header_seq(seq))

    def fill(self, execid, seq=""):
        self.logic.parse_match(Mevark.Response301(tf.fill301(
            orderno="A0001", execid=execid, matchqty="1", leavesqty="4", cumqty="1")),
            header_seq(seq))


class Foreign(Accepted):
    """Tolvek with one order of ten, accepted as FA001."""

    name = "Tolvek"
    change_terms = {"m": dict(price=4513.0, ordertype="1", ordercondition="1"), "4": {}, "5": {}}
    reply_qty = {"m": {}, "4": dict(leavesqty="0"), "5": dict(leavesqty="7")}
    base_price, reply_price = 4513.0, 4530.0

    def __init__(self):
        super().__init__()
        self.logic = Tolvek()
        seq, _, _ = self.logic.order_send(foreign_order(note=""))
        self.record = self.logic.parse_reply(
            Tolvek.Response310(tf.reply310(orderno="FA001")), seq.ljust(10))

    def change_request(self, kind, price, note):
        terms = dict(self.change_terms[kind])
        if "price" in terms:
            terms["price"] = price
        return foreign_change(kind, orderqty=1, note=note, **terms)

    def reply(self, kind, price, seq=""):
        fields = dict(orderno="FA001", exectype=kind, price=str(price), **self.reply_qty[kind])
        self.logic.parse_reply(Tolvek.Response310(tf.reply310(**fields)), header_seq(seq))

    def fill(self, execid, seq=""):
        self.logic.parse_match(Tolvek.Response311(tf.fill311(
            orderno="FA001", execid=execid, matchqty="2", leavesqty="8", cumqty="2")),
            header_seq(seq))


LOGICS = [Domestic, Foreign]


@pytest.fixture(params=LOGICS, ids=lambda logic: logic.name)
def logic(request):
    return request.param


# ---- scripts ----

def play(book, script, without=()):
    """Plays `script` on `book`, skipping every event of the changes named in
    `without`. Events:
      ("change", name, kind)   a change booked, its frame not (yet) written
      ("written", name, kind)  a change booked and written whole by a client
      ("answer", name)         the server's reply to the change `name`
      ("filled", name)         a fill whose header names the change `name`
      ("fail", name)           mark_failed of the change `name`
      ("rejected", name)       the server's rejection of the change `name`
      ("reply", kind)          a reply to the order that names no request
      ("fill",)                a fill of the order
      ("write", term, value)   the caller sets a term of the order record"""
    for i, event in enumerate(script):
        what, args = event[0], event[1:]
        if what in ("change", "written", "answer", "filled", "fail") and args[0] in without:
            if what in ("change", "written"):
                book.logic.getseq()  # later requests keep their numbers
            continue
        if what in ("change", "written"):
            name, kind = args
            book.kinds[name] = kind
            request = book.change_request(kind, price=book.base_price + i, note=name)
            book.seqs[name] = (book.logic.order_send(request)[0] if what == "change"
                               else ClientTable(book.logic).send_written(request))
        elif what == "answer":
            book.reply(book.kinds[args[0]], book.reply_price + i, seq=book.seqs[args[0]])
        elif what == "filled":
            book.fill("E%04d" % i, seq=book.seqs[args[0]])
        elif what == "fail":
            assert book.logic.mark_failed(book.seqs[args[0]]) is book.record
        elif what == "rejected":
            assert book.logic.parse_error("0001234", "拒絕", book.seqs[args[0]]) is book.record
        elif what == "reply":
            book.reply(args[0], price=book.reply_price + i)
        elif what == "write":
            setattr(book.record, *args)
        else:
            book.fill("E%04d" % i)
    return book


def run(logic, script, without=()):
    """The order record's attributes after `script` (see play), and the book."""
    book = play(logic(), script, without)
    return dict(vars(book.record)), book


def in_one_second(make):
    """make()'s result from a call that began and ended in one second of the
    clock, so that every time stamp the book wrote in it is the same text."""
    while True:
        start = int(time.time())
        result = make()
        if int(time.time()) == start:
            return result


def assert_as_if_never_booked(logic, script, failed):
    (happened, book), (expected, _) = in_one_second(
        lambda: (run(logic, script), run(logic, script, without=failed)))
    assert happened == expected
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


# (the changes booked: kind of each unsettled one, the written one between)
WRITTEN_BETWEEN = {
    "price changes": ("m", "m", "m"),
    "a written cancel": ("m", "4", "m"),
    "a written reduction": ("5", "5", "m"),
    "cancel after a written price change": ("m", "m", "4"),
}


@pytest.mark.parametrize("first, written, last", list(WRITTEN_BETWEEN.values()),
                         ids=list(WRITTEN_BETWEEN))
@pytest.mark.parametrize("answered", [False, True], ids=["unanswered", "answered"])
def test_a_written_change_between_two_unsent_ones_stays(logic, first, written, last, answered):
    """Change a is booked, change w booked and written (and maybe answered),
    change b booked; a and b fail, in either order, or one of them."""
    booked = [("change", "a", first), ("written", "w", written), ("change", "b", last)]
    if answered:
        booked.append(("answer", "w"))
    for count in (1, 2):
        for failing in itertools.permutations("ab", count):
            book = assert_as_if_never_booked(
                logic, booked + [("fail", name) for name in failing], set(failing))
            assert book.seqs["w"] in book.logic._NewSeqData


def test_all_unsent_changes_failing_leave_the_accepted_order(logic):
    for failing in itertools.permutations(["a", "b", "c"]):
        script = [("change", "a", "m"), ("change", "b", "4"), ("change", "c", "m")]
        happened, accepted = in_one_second(lambda: (
            run(logic, script + [("fail", name) for name in failing])[0], run(logic, [])[0]))
        assert happened == accepted


# (what arrives between the booking of change "x" and its failure)
BETWEEN = {
    "cancellation reply": [("reply", "4")],
    "reduction reply": [("reply", "5")],
    "price change reply": [("reply", "m")],
    "fill": [("fill",)],
    "fill then cancellation reply": [("fill",), ("reply", "4")],
    "a later change": [("change", "y", "m")],
    "a later cancel and its reply": [("change", "y", "4"), ("reply", "4")],
    "a later change answered": [("change", "y", "m"), ("answer", "y")],
    "a later change written": [("written", "y", "m")],
    "another change rejected": [("change", "y", "m"), ("rejected", "y")],
    "a later change that fails first": [("change", "y", "m"), ("fail", "y")],
}


@pytest.mark.parametrize("between", list(BETWEEN.values()), ids=list(BETWEEN))
@pytest.mark.parametrize("kind", ["m", "4", "5"], ids=["price change", "cancel", "reduction"])
def test_what_arrives_between_a_changes_booking_and_its_failure_stays(logic, kind, between):
    script = [("change", "x", kind)] + between + [("fail", "x")]
    assert_as_if_never_booked(logic, script, {"x", "y"} if ("fail", "y") in between else {"x"})


# (what becomes of an earlier change "e" of the order around the booking of
#  change "x", and what arrives before x fails)
EARLIER = {
    "answered before": [("change", "e", "m"), ("answer", "e"), ("change", "x", "m"),
                        ("fill",)],
    "answered after": [("change", "e", "m"), ("change", "x", "4"), ("answer", "e"), ("fill",)],
    "answered after, then another": [("change", "e", "5"), ("change", "x", "m"),
                                     ("change", "y", "m"), ("answer", "e"), ("answer", "y"),
                                     ("fill",)],
    "rejected after": [("change", "e", "m"), ("change", "x", "m"), ("rejected", "e"),
                       ("fill",)],
    "named by a fill after": [("change", "e", "m"), ("change", "x", "m"), ("filled", "e"),
                              ("reply", "m")],
    "written before": [("written", "e", "m"), ("fill",), ("change", "x", "4"), ("fill",)],
    "unsent, left": [("change", "e", "m"), ("change", "x", "m"), ("fill",)],
}


@pytest.mark.parametrize("script", list(EARLIER.values()), ids=list(EARLIER))
def test_a_change_booked_after_a_settled_one_is_taken_back(logic, script):
    assert_as_if_never_booked(logic, script + [("fail", "x")], {"x"})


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


# ---- what the caller wrote on the record ----

def test_what_someone_else_wrote_on_the_order_meanwhile_stays(logic):
    book = logic()
    seq = book.logic.order_send(book.change_request("m", price=1, note="x"))[0]
    book.reply("4", price=2)
    book.record.note = "mine"
    book.logic.mark_failed(seq)
    assert book.record.note == "mine"
    assert book.record.orderstatus == "刪單成功"


# (what comes between the two changes, what comes after them; "write" is the
#  caller setting a term of the order record)
CALLER_WRITES = {
    "note": ([], [("write", "note", "mine")]),
    "price": ([], [("write", "price", 1)]),
    "status": ([], [("write", "orderstatus", "mine")]),
    "a term no change writes": ([], [("write", "opencloseflag", "mine")]),
    "note, then a fill": ([], [("write", "note", "mine"), ("fill",)]),
    "status, then a fill that sets it": ([], [("write", "orderstatus", "mine"), ("fill",)]),
    "price, then a later change": ([], [("write", "price", 1), ("change", "c", "4")]),
    "note between the changes": ([("write", "note", "mine")], []),
    "price between the changes, then a fill": ([("write", "price", 1)], [("fill",)]),
}


@pytest.mark.parametrize("kinds", [("m", "m"), ("m", "4"), ("5", "m")],
                         ids=["two price changes", "price change, cancel", "reduction, price"])
@pytest.mark.parametrize("between, after", list(CALLER_WRITES.values()), ids=list(CALLER_WRITES))
def test_a_value_the_caller_wrote_stays_through_every_take_back(logic, kinds, between, after):
    booked = [("change", "a", kinds[0])] + between + [("change", "b", kinds[1])] + after
    for failing in itertools.permutations("ab"):
        assert_as_if_never_booked(logic, booked + [("fail", name) for name in failing],
                                  set(failing))


# ---- time stamps ----

# (what is replayed after the change that fails)
REPLAYED = {
    "nothing": [],
    "a fill": [("fill",)],
    "a cancellation reply": [("reply", "4")],
    "a rejected change": [("change", "y", "m"), ("rejected", "y")],
    "a fill, then a later change": [("fill",), ("change", "y", "4")],
}


def test_mdate_ends_as_the_last_replayed_step_left_it():
    """The take-back falls in a later second than the steps it replays."""
    books = {}
    for logic in LOGICS:
        for name, replayed in REPLAYED.items():
            book = play(logic(), [("change", "x", "m")] + replayed)
            books[logic.name, name] = book, book.record.mdate
    time.sleep(1.01 - time.time() % 1)
    for book, _ in books.values():
        book.logic.mark_failed(book.seqs["x"])
    assert {key: book.record.mdate for key, (book, _) in books.items()} == \
        {key: left for key, (_, left) in books.items()}


# ---- a replay step that raises ----

class Trap:
    """Raises `error` at the `left`-th attribute write through a record
    whose class is `trapped` (once armed)."""

    left, error = None, None

    @classmethod
    def trapped(cls, record_class):
        trap = cls

        def __setattr__(self, name, value):
            if trap.left is not None:
                trap.left -= 1
                if trap.left == 0:
                    trap.left = None
                    raise trap.error
            record_class.__setattr__(self, name, value)

        return type("Trapped" + record_class.__name__, (record_class,),
                    {"__setattr__": __setattr__})


REPLAY_SCRIPT = [("change", "x", "m"), ("fill",), ("reply", "5"), ("change", "y", "m"),
                 ("fill",), ("rejected", "y")]


@pytest.mark.parametrize("error", [RuntimeError("setter refused"), MemoryError()],
                         ids=["RuntimeError", "MemoryError"])
def test_a_take_back_whose_step_raises_leaves_the_record_as_it_was(logic, error):
    """At every write of the take-back in turn: the exception reaches the
    caller, the record is as before the call, and the change is still
    there to take back once the writes succeed."""
    expected, _ = run(logic, REPLAY_SCRIPT, without={"x"})
    for at in itertools.count(1):
        book = play(logic(), REPLAY_SCRIPT)
        book.record.__class__ = Trap.trapped(type(book.record))
        before = dict(vars(book.record))
        Trap.left, Trap.error = at, error
        try:
            book.logic.mark_failed(book.seqs["x"])
        except type(error):
            pass
        else:
            break
        finally:
            Trap.left = None
        assert vars(book.record) == before, f"write {at}"
        assert book.seqs["x"] in book.logic._NewSeqData
        assert book.logic.mark_failed(book.seqs["x"]) is book.record
        assert without_stamps(vars(book.record)) == without_stamps(expected)
    assert at > 10  # the take-back wrote through the record


def without_stamps(terms):
    return {k: v for k, v in terms.items() if k != "mdate"}


# ---- changes the server answered ----

# (what comes between the server's answer to change a and its mark_failed)
AFTER_ANSWER = {
    "nothing": [],
    "fills": [("fill",), ("fill",)],
    "a later change unsent": [("change", "b", "4")],
    "a later change taken back": [("change", "b", "m"), ("fail", "b")],
    "a cancellation reply": [("reply", "4")],
}


@pytest.mark.parametrize("after", list(AFTER_ANSWER.values()), ids=list(AFTER_ANSWER))
@pytest.mark.parametrize("kind", ["m", "4", "5"], ids=["price change", "cancel", "reduction"])
def test_a_change_the_server_answered_is_settled(logic, kind, after):
    """The order logic used alone: the caller wrote the change's frame and
    the server answered it; marking it failed later changes nothing."""
    script = [("change", "a", kind), ("answer", "a")] + after
    (happened, book), (expected, _) = in_one_second(
        lambda: (run(logic, script + [("fail", "a")]), run(logic, script)))
    assert happened == expected
    assert book.seqs["a"] in book.logic._NewSeqData


@pytest.mark.parametrize("kind", ["m", "4"], ids=["price change", "cancel"])
def test_a_change_the_server_rejected_is_settled(logic, kind):
    script = [("change", "a", kind), ("rejected", "a"), ("fill",)]
    (happened, _), (expected, _) = in_one_second(
        lambda: (run(logic, script + [("fail", "a")]), run(logic, script)))
    assert happened == expected


FILLS = 2000


@pytest.mark.parametrize("booked_before_fills", [False, True],
                         ids=["change after the fills", "change before the fills"])
def test_a_take_back_after_an_answered_change_and_many_fills(logic, booked_before_fills):
    changes = [("change", "a", "m"), ("answer", "a")]
    late = [("change", "b", "m")]
    fills = [("fill",)] * FILLS
    script = changes + (late + fills if booked_before_fills else fills + late) + [("fail", "b")]
    assert_as_if_never_booked(logic, script, {"b"})


# ---- the book's own life ----

class Note(str):
    """A note that can hold its order logic."""


def test_a_cycle_through_an_unsettled_change_is_collected(logic):
    book = logic()
    note = Note("held")
    note.logic = book.logic
    book.logic.order_send(book.change_request("m", price=1, note=note))
    gone = weakref.ref(book.logic)
    del book, note
    gc.collect()
    assert gone() is None
