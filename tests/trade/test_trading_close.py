"""close() of both trading clients ends the connection gracefully: every
order the caller was told was sent reaches the server, even when the server
is busy and the client has replies it never read."""

import threading

import pytest

from tests.fakes.links import Calls

ORDERS = 40
JOIN = 15.0  # generous: close() waits a few seconds at most for the server


def started(twin, client, srv):
    """Start `client` against `srv` and wait for its own on_connected."""
    up = threading.Event()
    client._usersettings = twin.settings(srv)
    client.on_match = Calls()
    client.on_connected = lambda *args: up.set()
    client.start()
    assert up.wait(5), "the client's on_connected"
    return srv.wait_connection()


def held_on_reply(client):
    """Hold the client's receive thread in its on_reply until released:
    what the server sends meanwhile stays unread in the client's socket."""
    entered, release = threading.Event(), threading.Event()

    def on_reply(_):
        entered.set()
        release.wait(JOIN)

    client.on_reply = on_reply
    return entered, release


def place_orders(twin, client):
    """ORDERS orders, each told sent; their sequence numbers."""
    seqs = []
    for _ in range(ORDERS):
        response = client.order(twin.order())
        assert response.issend is True, response.errormsg
        seqs.append(response.seq)
    return seqs


def closing(client):
    """close() on a thread of its own, started."""
    t = threading.Thread(target=client.close)
    t.start()
    return t


@pytest.mark.parametrize("busy", [True, False], ids=["busy server", "reading server"])
def test_close_keeps_every_order_told_sent(twin, client, trading_server, errors, busy):
    # The server's small receive buffer fills, so the orders wait in the
    # client's send queue while the server does not read; the client holds
    # replies it has not read. A close that reset the connection would throw
    # the queued orders away.
    trading_server.limit_receive_buffer(2048)
    conn = started(twin, client, trading_server)
    entered, release = held_on_reply(client)
    trading_server.send(twin.reply(orderno="R0"))
    assert entered.wait(5), "on_reply"
    for i in range(1, 6):
        trading_server.send(twin.reply(orderno=f"R{i}"))
    if busy:
        conn.stall()
    seqs = place_orders(twin, client)
    t = closing(client)
    # close() has ended the link: it now waits for the receive thread.
    assert client._holvane.stop_event.wait(5)
    release.set()
    if busy:
        conn.resume()
    t.join(JOIN)
    assert not t.is_alive(), "close() did not return"
    conn.wait_peer_closed(JOIN)
    lost = ORDERS - len(trading_server.orders)
    assert lost == 0, f"{lost} of {ORDERS} orders told sent never arrived"
    assert not conn.was_reset()
    assert [o.seq for o in trading_server.orders] == seqs


def test_close_returns_when_the_server_never_reads(twin, client, trading_server, errors):
    # The server neither reads nor closes: close() gives up after its bound
    # and returns (the join's time-out is far above that bound).
    trading_server.limit_receive_buffer(2048)
    conn = started(twin, client, trading_server)
    conn.stall()
    place_orders(twin, client)
    t = closing(client)
    t.join(JOIN)
    assert not t.is_alive(), "close() did not return"
    assert client._holvane.receive_thread is None or not client._holvane.receive_thread.is_alive()
