"""What a trading request that ends between its booking and its write leaves
in the order book, and on which connection the account registrations go.

Every request is booked before its frame is built; a value whose text the
frame needs and cannot get (a lone surrogate, a conversion that raises), an
interrupt while the frame is built, or a failure of the marking itself ends
it there. The booked order must then show what a failed write shows, never
stay pending, and the caller gets what a failed request gives."""

import threading

import pytest

from quvo.core.holvane import _LinkSocket
from tests.fakes.links import Calls
from tests.trade.clients import CLIENTS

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
    assert connected.wait(5), "on_connected never ran"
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


def assert_next_order_is_the_only_frame(twin, client, srv, before):
    """The client goes on, and the failed request never reached the server:
    the next order's frame is the one frame after the `before` ones."""
    sent = client.order(twin.order())
    assert sent.issend is True
    frames = srv.wait_orders(before + 1)
    assert [f.seq for f in frames[before:]] == [sent.seq]


@pytest.mark.parametrize("op, kind, values, text", FAILING_VALUES, ids=FAILING_IDS)
def test_a_frame_that_cannot_be_built_marks_the_booked_request_failed(
        twin, started, trading_server, errors, op, kind, values, text):
    obj, before = request_of(twin, started, trading_server, op, kind, values)
    response = getattr(started, op)(obj)
    prefix = "orderSend -Exception " if op == "order" else twin.change_send_failure
    assert (response.errorcode, response.issend, response.ok) == ("MSG016", False, False)
    assert response.errormsg.startswith(prefix) and text in response.errormsg
    report = twin.order_failure_report if op == "order" else "replace_order - "
    assert errors == [report + response.errormsg]
    record = booked_entry(twin, started, op)
    assert (record.orderstatus, record.statuscode) == (twin.logic.ERR1, twin.logic.ERR1_CODE)
    assert_next_order_is_the_only_frame(twin, started, trading_server, before)


@pytest.mark.parametrize("op, kind, field", [
    ("order", None, "price"), ("replace_order", "m", "price"), ("replace_order", "5", "orderqty"),
], ids=["order", "price change", "reduction"])
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_while_the_frame_is_built_marks_the_request_failed(
        twin, started, trading_server, errors, op, kind, field, interrupt):
    obj, before = request_of(twin, started, trading_server, op, kind,
                             {field: Untextable(interrupt())})
    with pytest.raises(interrupt):
        getattr(started, op)(obj)
    record = booked_entry(twin, started, op)
    assert (record.orderstatus, record.statuscode) == (twin.logic.ERR1, twin.logic.ERR1_CODE)
    assert errors == []
    assert_next_order_is_the_only_frame(twin, started, trading_server, before)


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
            assert self.second_up.wait(5), "the new connection never came up"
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
