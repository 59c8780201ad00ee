"""What a trading request that ends between its booking and its write leaves
in the order book, and on which connection the account registrations go.

Every request is booked before its frame is built; a value whose text the
frame needs and cannot get (a lone surrogate, a conversion that raises), a
failed write, an interrupt, the order logic's own failure after booking
(an order_send of a subclass or set on the instance), or a failure of the
marking itself ends it there. A new order must then show what a failed
write shows, never stay pending; a change, reduction or cancellation is
taken back, the order left as the server still keeps it. The caller gets
what a failed request gives."""

import threading

import pytest

from quvo.core.error import Error
from quvo.core.holvane import _LinkSocket
from tests.fakes.links import Calls, EndingLog, bound, start_session, wait_until
from tests.trade.clients import CHANGES, CLIENTS, KIND_NAMES, write_through

SURROGATE = "\ud800"


class Untextable:
    """A value whose text conversion raises `error` (a log line may still
    format it)."""

    def __init__(self, error=ValueError("no text for this value")):
        self.error = error

    def __str__(self):
        raise self.error

    __index__ = __float__ = __int__ = __str__

    def __format__(self, format_spec):
        return "untextable"

    def __repr__(self):
        return "Untextable()"


def up(twin, client, srv):
    """`client` started against `srv`, once its own on_connected has run."""
    connected = threading.Event()
    client._usersettings = twin.settings(srv)
    client.on_reply, client.on_match = Calls(), Calls()
    client.on_connected = lambda *args: connected.set()
    client.start()
    assert connected.wait(bound(5)), "on_connected never ran"
    return client


@pytest.fixture
def started(twin, client, trading_server):
    return up(twin, client, trading_server)


# (request, kind of change, the caller's values, the text the failure carries)
FAILING_VALUES = [
    ("order", None, {"subactno": SURROGATE}, "surrogates not allowed"),
    ("order", None, {"price": Untextable()}, "no text for this value"),
    ("order", None, {"orderqty": Untextable()}, "no text for this value"),
    ("replace_order", "m", {"price": SURROGATE}, "surrogates not allowed"),
    ("replace_order", "m", {"price": Untextable()}, "no text for this value"),
    ("replace_order", "5", {"orderqty": Untextable()}, "no text for this value"),
]
FAILING_IDS = ["order-surrogate subactno", "order-price", "order-quantity",
               "price change-surrogate price", "price change-price", "reduction-quantity"]


def request_of(twin, client, srv, op, kind, values):
    """The caller's object of `op`; for a change, the order it changes is
    booked and accepted first. Returns it with the number of frames the
    server holds before it."""
    if op == "order":
        return twin.order(**values), 0
    twin.booked(client, srv)
    return twin.change(replacetype=kind, **values), 1


def booked_entry(twin, client, op):
    """The book's entry of the request: the one new order, or the changed one."""
    book = client._replylogic
    if op == "order":
        (record,) = dict(book._SeqData).values()
        return record
    return book._ordernoData[twin.orderno]


def terms_of(twin, client, op):
    """What the changed order shows before the request (None for a new order)."""
    return None if op == "order" else dict(vars(booked_entry(twin, client, op)))


def assert_unwritten(twin, client, op, before):
    """A new order shows the failed send; a changed order shows what it
    showed before the change, and the change's number names nothing."""
    record = booked_entry(twin, client, op)
    if op == "order":
        assert (record.orderstatus, record.statuscode) == (twin.logic.ERR1, twin.logic.ERR1_CODE)
    else:
        assert vars(record) == before
        assert dict(client._replylogic._NewSeqData) == {}


def assert_next_order_is_the_only_frame(twin, client, srv, before):
    """The client goes on, and the failed request never reached the server:
    the next order's frame is the one frame after the `before` ones."""
    sent = client.order(twin.order())
    assert sent.issend is True
    frames = srv.wait_orders(before + 1)
    assert [f.seq for f in frames[before:]] == [sent.seq]


@pytest.mark.parametrize("op, kind, values, text", FAILING_VALUES, ids=FAILING_IDS)
def test_a_frame_that_cannot_be_built_leaves_the_book_true(
        twin, started, trading_server, errors, op, kind, values, text):
    obj, before = request_of(twin, started, trading_server, op, kind, values)
    terms = terms_of(twin, started, op)
    response = getattr(started, op)(obj)
    prefix = "orderSend -Exception " if op == "order" else twin.change_send_failure
    assert (response.errorcode, response.issend, response.ok) == ("MSG016", False, False)
    assert response.errormsg.startswith(prefix) and text in response.errormsg
    report = twin.order_failure_report if op == "order" else "replace_order - "
    assert errors == [report + response.errormsg]
    assert_unwritten(twin, started, op, terms)
    assert_next_order_is_the_only_frame(twin, started, trading_server, before)


@pytest.mark.parametrize("op, kind, field", [
    ("order", None, "price"), ("replace_order", "m", "price"), ("replace_order", "5", "orderqty"),
], ids=["order", "price change", "reduction"])
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_the_frame_is_built_leaves_the_book_true(
        twin, started, trading_server, errors, op, kind, field, interrupt):
    obj, before = request_of(twin, started, trading_server, op, kind,
                             {field: Untextable(interrupt())})
    terms = terms_of(twin, started, op)
    with pytest.raises(interrupt):
        getattr(started, op)(obj)
    assert_unwritten(twin, started, op, terms)
    assert errors == []
    assert_next_order_is_the_only_frame(twin, started, trading_server, before)


# ---- a change that is not written ----

def untextable_subaccount(error):
    """The booked order's sub-account, which every change copies into its
    frame, made a value whose text raises `error`."""
    def prepare(order):
        order.subact = Untextable(error)
    return prepare


def change_through(write_error):
    def change(client, obj):
        return write_through(client, write_error, "replace_order", obj)
    return change


def change_directly(client, obj):
    return client.replace_order(obj)


# (how the change ends: what is done to the booked order first, the call,
#  what reaches the caller: an exception, or None for a refusal)
CHANGE_ENDINGS = {
    "frame not built": (untextable_subaccount(ValueError("no text")), change_directly, None),
    "KeyboardInterrupt while built": (untextable_subaccount(KeyboardInterrupt()),
                                      change_directly, KeyboardInterrupt),
    "failed write": (None, change_through(OSError("gone")), None),
    "SystemExit in the write": (None, change_through(SystemExit()), SystemExit),
}


@pytest.mark.parametrize("twin, kind, values, answer, final", [
    pytest.param(case[0], case[1], case[2], case[5], case[6], id=f"{case[0]}-{KIND_NAMES[case[1]]}")
    for case in CHANGES
], indirect=["twin"])
@pytest.mark.parametrize("ending", list(CHANGE_ENDINGS))
def test_a_change_not_written_leaves_the_order_as_it_was(
        twin, linked, trading_server, errors, kind, values, answer, final, ending):
    started = linked
    prepare, change, interrupt = CHANGE_ENDINGS[ending]
    twin.booked(started, trading_server)
    order = started._replylogic._ordernoData[twin.orderno]
    subaccount = order.subact
    if prepare:
        prepare(order)
    accepted = dict(vars(order))
    obj = twin.change(replacetype=kind, **values)
    if interrupt:
        with pytest.raises(interrupt):
            change(started, obj)
        assert errors == []
    else:
        response = change(started, obj)
        assert (response.errorcode, response.issend, response.ok) == ("MSG016", False, False)
        assert errors == ["replace_order - " + response.errormsg]
    assert vars(order) == accepted
    assert dict(started._replylogic._NewSeqData) == {}
    # The order goes on as usual: a change written, then the server's reply to it.
    order.subact = subaccount
    response = started.replace_order(obj)
    assert (response.issend, response.seq) == (True, "AB1230005")
    assert [f.seq for f in trading_server.wait_orders(2)] == ["AB1230003", "AB1230005"]
    replies = len(started.on_reply)
    if "oriseq" in answer:
        answer = dict(answer, oriseq=response.seq)
    trading_server.send(twin.reply(response.seq, **answer))
    wait_until(lambda: len(started.on_reply) > replies, what="the change's reply")
    assert started.on_reply[-1] is order and order.orderstatus == final


# ---- an order logic whose order_send is not the class's own ----

class Ending:
    """How an order_send of the caller's, which books through the class's
    own, ends after the booking: as `how` says once it is set, else with
    the triple."""

    def __init__(self):
        self.how, self.calls = None, 0

    def after(self, sent):
        self.calls += 1
        if self.how == "raises":
            raise ValueError("failed after the booking")
        if self.how == "two values":
            return sent[:2]
        if self.how == "interrupted":
            raise KeyboardInterrupt()
        return sent


def subclass(client, ending):
    class OrderLogic(type(client._replylogic)):
        def order_send(self, obj):
            return ending.after(super().order_send(obj))

    client._replylogic = OrderLogic()


def on_the_instance(client, ending):
    logic = client._replylogic
    native = logic.order_send
    logic.order_send = lambda obj: ending.after(native(obj))


OWN_SENDS = {"subclass": subclass, "set on the instance": on_the_instance}


@pytest.mark.parametrize("install", list(OWN_SENDS))
def test_the_callers_order_send_is_the_one_called(twin, client, trading_server, install):
    ending = Ending()
    OWN_SENDS[install](client, ending)
    up(twin, client, trading_server)
    sent = client.order(twin.order())
    assert (sent.issend, ending.calls) == (True, 1)
    assert [f.seq for f in trading_server.wait_orders(1)] == [sent.seq]


@pytest.mark.parametrize("op", ["order", "replace_order"])
@pytest.mark.parametrize("how, outcome", [
    ("raises", "failed after the booking"),
    ("two values", "order_send gave 2 values, not 3"),
    ("interrupted", KeyboardInterrupt),
])
@pytest.mark.parametrize("install", list(OWN_SENDS))
def test_what_the_callers_order_send_booked_shows_the_failed_send(
        twin, client, trading_server, errors, install, how, outcome, op):
    ending = Ending()
    OWN_SENDS[install](client, ending)
    up(twin, client, trading_server)
    obj, before = request_of(twin, client, trading_server, op, "m", {})
    terms = terms_of(twin, client, op)
    ending.how = how
    if isinstance(outcome, str):
        response = getattr(client, op)(obj)
        assert (response.errorcode, response.issend) == ("MSG016", False)
        assert response.errormsg.endswith(outcome)
    else:
        with pytest.raises(outcome):
            getattr(client, op)(obj)
    assert_unwritten(twin, client, op, terms)
    ending.how = None
    assert_next_order_is_the_only_frame(twin, client, trading_server, before)


def test_an_order_logic_table_of_another_class_is_refused_for_what_it_is(
        twin, started, trading_server, errors):
    other = next(t for t in CLIENTS if t is not twin).logic
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(twin.logic, "__quvo_order_logic__", other.__quvo_order_logic__)
        response = started.order(twin.order())
    assert (response.errorcode, response.issend) == ("MSG016", False)
    assert (f"the order-logic table of {other.__module__}.{other.__name__} "
            f"(__quvo_order_logic__) was reached through a '{twin.logic.__module__}."
            f"{twin.logic.__name__}' object") in response.errormsg
    assert dict(started._replylogic._SeqData) == {}
    assert_next_order_is_the_only_frame(twin, started, trading_server, 0)


class BooksTwice:
    """An order logic subclass whose order_send, once `returns` is set,
    books the request twice through the class's own and returns the triple
    of the booking `returns` names ("first" or "second")."""

    def __init__(self, client):
        self.returns = None
        outer = self

        class OrderLogic(type(client._replylogic)):
            def order_send(self, obj):
                first = super().order_send(obj)
                if outer.returns is None:
                    return first
                second = super().order_send(obj)
                return first if outer.returns == "first" else second

        client._replylogic = OrderLogic()


@pytest.mark.parametrize("write", ["written", "failed write"])
@pytest.mark.parametrize("returns", ["first", "second"])
@pytest.mark.parametrize("op", ["order", "replace_order"])
def test_an_order_send_that_books_twice_leaves_no_booking_pending(
        twin, client, trading_server, errors, op, returns, write):
    """The booking whose frame was written stays; every other one, never
    written, is marked failed: a new order shows ERR1, a change is taken back."""
    twice = BooksTwice(client)
    up(twin, client, trading_server)
    obj, before = request_of(twin, client, trading_server, op, "m", {})
    book = client._replylogic
    known = set(book._SeqData)
    accepted = None if op == "order" else dict(vars(book._ordernoData[twin.orderno]))
    twice.returns = returns
    if write == "written":
        response = getattr(client, op)(obj)
    else:
        response = write_through(client, OSError("gone"), op, obj)
    assert response.issend is (write == "written")
    twice.returns = None
    if op == "order":
        first, second = sorted(set(book._SeqData) - known)
        sent = first if returns == "first" else second
        failed = [seq for seq in (first, second) if write == "failed write" or seq != sent]
        for seq in (first, second):
            record = book._SeqData[seq]
            shown = (record.orderstatus, record.statuscode)
            if seq in failed:
                assert shown == (twin.logic.ERR1, twin.logic.ERR1_CODE), seq
            else:
                assert shown == ("委託中", "STAR"), seq
    else:
        order = book._ordernoData[twin.orderno]
        if write == "written":
            assert list(book._NewSeqData) == [response.seq] and order.orderstatus == "改價中"
        else:
            assert dict(book._NewSeqData) == {} and vars(order) == accepted
    if write == "written":
        frames = trading_server.wait_orders(before + 1)
        assert [f.seq for f in frames[before:]] == [response.seq]
    assert_next_order_is_the_only_frame(twin, client, trading_server, before + (write == "written"))


def test_a_change_written_while_an_earlier_one_waits_stays_when_that_one_fails(
        twin, client, trading_server, errors):
    """Change A is booked; before its frame is written, change B is booked
    and written; then A fails. The order shows B pending, as the server has it."""
    later = twin.change(replacetype="m", price=twin.change().price + 3, note="B")
    seen = {}

    class OrderLogic(type(client._replylogic)):
        def order_send(self, obj):
            sent = super().order_send(obj)
            if seen.get("nested") is False:
                seen["nested"] = True
                seen["B"] = client.replace_order(later)
                seen["after B"] = dict(vars(self._ordernoData[twin.orderno]))
                raise ValueError("failed after the booking")
            return sent

    client._replylogic = OrderLogic()
    up(twin, client, trading_server)
    twin.booked(client, trading_server)
    order = client._replylogic._ordernoData[twin.orderno]
    seen["nested"] = False
    response = client.replace_order(twin.change(replacetype="m", note="A"))
    assert (response.errorcode, response.issend) == ("MSG016", False)
    assert seen["B"].issend is True
    assert vars(order) == seen["after B"] and order.orderstatus == "改價中"
    assert list(client._replylogic._NewSeqData) == [seen["B"].seq]
    assert [f.seq for f in trading_server.wait_orders(2)][1:] == [seen["B"].seq]
    replies = len(client.on_reply)
    answer = next(case[5] for case in CHANGES if case[0] is twin and case[1] == "m")
    if "oriseq" in answer:
        answer = dict(answer, oriseq=seen["B"].seq)
    trading_server.send(twin.reply(seen["B"].seq, **answer))
    wait_until(lambda: len(client.on_reply) > replies, what="the change's reply")
    assert client.on_reply[-1] is order and order.orderstatus == "改價成功"


class LocksTheBookThenRaises(Untextable):
    """A price whose conversion takes the book's lock on the caller's thread
    and raises: marking the booked order failed then fails too (the book
    refuses its lock to the thread that holds it)."""

    def __init__(self, book, error):
        super().__init__(error)
        self.book = book

    def __str__(self):
        self.book._lock.acquire()
        raise self.error


@pytest.mark.parametrize("error, answered", [
    (ValueError("no text for this value"), True),
    (KeyboardInterrupt(), False),
], ids=["Exception", "KeyboardInterrupt"])
def test_a_failed_marking_leaves_the_caller_what_ended_the_request(
        twin, started, trading_server, errors, error, answered):
    book = started._replylogic
    price = LocksTheBookThenRaises(book, error)
    try:
        if answered:
            response = started.order(twin.order(price=price))
            assert (response.errorcode, response.issend) == ("MSG016", False)
            assert response.errormsg.endswith("no text for this value")
            assert len(errors) == 1 and errors[0].endswith("no text for this value")
        else:
            with pytest.raises(KeyboardInterrupt):
                started.order(twin.order(price=price))
    finally:
        if book._lock.locked():
            book._lock.release()
    assert_next_order_is_the_only_frame(twin, started, trading_server, 0)


def marking_interrupted(client, error):
    """An order logic of the caller's whose mark_failed marks the request,
    then raises `error`."""
    class OrderLogic(type(client._replylogic)):
        def mark_failed(self, seq):
            super().mark_failed(seq)
            raise error

    client._replylogic = OrderLogic()


# How a request ends before its write: the caller's values, what the write raises.
ENDINGS_BEFORE_THE_WRITE = {
    "frame not built": ({"price": Untextable()}, None),
    "failed write": ({}, OSError("gone")),
    "SystemExit in the write": ({}, SystemExit()),
}


@pytest.mark.parametrize("op", ["order", "replace_order"])
@pytest.mark.parametrize("ending", list(ENDINGS_BEFORE_THE_WRITE))
def test_an_interrupted_marking_reaches_the_caller(
        twin, client, trading_server, errors, op, ending):
    values, write_error = ENDINGS_BEFORE_THE_WRITE[ending]
    marking_interrupted(client, KeyboardInterrupt())
    twin.start_linked(client, trading_server)
    obj, before = request_of(twin, client, trading_server, op, "m", values)
    terms = terms_of(twin, client, op)
    with pytest.raises(KeyboardInterrupt):
        if write_error is None:
            getattr(client, op)(obj)
        else:
            write_through(client, write_error, op, obj)
    assert_unwritten(twin, client, op, terms)
    assert errors == []
    assert_next_order_is_the_only_frame(twin, client, trading_server, before)


@pytest.mark.parametrize("op", ["order", "replace_order"])
def test_an_interrupted_marking_of_another_booking_reaches_the_caller(
        twin, client, trading_server, errors, op):
    """An order_send that books twice; the request's frame is written, the
    other booking is marked failed and its marking raises KeyboardInterrupt:
    the interrupt reaches the caller, the other booking marked."""
    twice = {"on": False}

    class OrderLogic(type(client._replylogic)):
        def order_send(self, obj):
            first = super().order_send(obj)
            return super().order_send(obj) if twice["on"] else first

        def mark_failed(self, seq):
            super().mark_failed(seq)
            raise KeyboardInterrupt

    client._replylogic = OrderLogic()
    up(twin, client, trading_server)
    obj, before = request_of(twin, client, trading_server, op, "m", {})
    book = client._replylogic
    known = set(book._SeqData)
    twice["on"] = True
    with pytest.raises(KeyboardInterrupt):
        getattr(client, op)(obj)
    twice["on"] = False
    frames = trading_server.wait_orders(before + 1)
    if op == "order":
        first, second = sorted(set(book._SeqData) - known)
        assert [f.seq for f in frames[before:]] == [second]
        assert (book._SeqData[first].orderstatus, book._SeqData[first].statuscode) == (
            twin.logic.ERR1, twin.logic.ERR1_CODE)
    else:
        assert book._ordernoData[twin.orderno].orderstatus == "改價中"
    assert errors == []
    assert_next_order_is_the_only_frame(twin, client, trading_server, before + 1)


# ---- a close(), or a start() over the open link, on another thread that overlaps the request ----

# The start waits for its own session, so that no connected handler of its
# link runs once the test starts the client anew.
ENDS = {"close": lambda c: c.close(), "start over the open link": start_session}


@pytest.mark.parametrize("end", ENDS.values(), ids=ENDS.keys())
@pytest.mark.parametrize("op", ["order", "replace_order"])
@pytest.mark.parametrize("at", [" begin", " -seq "],
                         ids=["ended before the link guard", "ended before the write"])
def test_a_request_a_close_or_start_overlaps_before_its_write_is_answered_as_on_a_closed_client(
        twin, linked, trading_server, errors, op, at, end):
    obj, before = request_of(twin, linked, trading_server, op, "m", {})
    terms = terms_of(twin, linked, op)
    log = linked.logger = EndingLog(lambda: end(linked), at)
    response = getattr(linked, op)(obj)
    assert log.ended()
    assert (response.errorcode, response.errormsg, response.issend, response.ok) == (
        "MSG011", Error.MSG011, False, False)
    assert errors == [(twin.order_report if op == "order" else "replace_order - ") + Error.MSG011]
    if op == "order" and at == " begin":  # refused before its booking
        assert dict(linked._replylogic._SeqData) == {}
    else:
        assert_unwritten(twin, linked, op, terms)
    up(twin, linked, trading_server)
    assert_next_order_is_the_only_frame(twin, linked, trading_server, before)


# ---- the account registrations ----

def test_registrations_go_out_while_the_connected_handler_is_still_writing(
        twin, client, trading_server, monkeypatch):
    """The connect answer is handled while the handler that wrote the login
    frame has not come back from its write: the registrations go out then."""
    real = _LinkSocket.sendall
    held = []

    def sendall(self, frame):
        real(self, frame)
        if frame[:1] == b"\x01" and not held:
            held.append(frame)
            trading_server.wait_registrations(2)

    monkeypatch.setattr(_LinkSocket, "sendall", sendall)
    up(twin, client, trading_server)
    assert held and [r.actno for r in trading_server.registrations] == ["1234567", "7654321"]


class ReconnectingAccounts(dict):
    """The accounts of the settings; the first listing of them for the
    registrations (on the receive thread, as the connect answer is handled)
    opens a new connection of the link and waits for it to be up."""

    def __init__(self, accounts, client, second_up):
        super().__init__(accounts)
        self.client, self.second_up, self.armed = client, second_up, True

    def values(self):
        if self.armed:
            self.armed = False
            self.client._holvane.connect()
            assert self.second_up.wait(bound(5)), "the new connection never came up"
        return super().values()


def test_registrations_answer_on_the_connection_of_their_connect_answer(
        twin, client, trading_server, errors):
    """A connect answer handled after the link moved to a new connection has
    its registrations written on the ended connection, where they fail: the
    new connection gets only its own."""
    ups = [threading.Event(), threading.Event()]
    client._usersettings = settings = twin.settings(trading_server)
    settings.accounts = ReconnectingAccounts(settings.accounts, client, ups[1])
    client.on_reply, client.on_match = Calls(), Calls()
    client.on_connected = lambda *args: ups[sum(e.is_set() for e in ups)].set()
    client.start()
    report = errors.wait(1)[0]
    assert report.startswith("holvane_on_message -Exception ")
    first, second = trading_server.wait_connection(1), trading_server.wait_connection(2)
    frames = second.wait_frames(3)
    assert [f[:1] for f in frames] == [b"\x01", b"0", b"0"]
    assert [f[:1] for f in first.frames] == [b"\x01"]
    assert [r.actno for r in trading_server.registrations] == ["1234567", "7654321"]
    assert len(errors) == 1


def test_a_close_while_the_accounts_are_registered_is_not_reported(
        twin, client, trading_server, errors):
    """A close() on another thread begins while the connect answer's
    registrations are written: the write it refuses is not a failure."""
    closer, begun = [], threading.Event()

    class OrderLogic(type(client._replylogic)):
        def getseq(self):
            if not closer:
                closer.append(threading.Thread(target=client.close))
                closer[0].start()
                client._holvane.stop_event.wait(10)  # the close has begun
                begun.set()
            return super().getseq()

    client._replylogic = OrderLogic()
    client._usersettings = twin.settings(trading_server)
    client.start()
    assert begun.wait(10), "the connect answer never came"
    closer[0].join(10)
    assert not closer[0].is_alive()
    assert not [e for e in errors if "holvane_on_message" in str(e)]
