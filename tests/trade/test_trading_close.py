"""close() of both trading clients ends the connection gracefully: every
order the caller was told was sent reaches the server, even when the server
is busy and the client has replies it never read."""

import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import quvo
from tests.fakes.forks import child_exit_code

from tests.fakes.descriptors import descriptors, eventfds, target
from tests.fakes.links import Calls, bound, wait_until

ORDERS = 40
JOIN = 15.0  # generous: close() waits a few seconds at most for the server


def started(twin, client, srv):
    """Start `client` against `srv` and wait for its own on_connected."""
    up = threading.Event()
    client._usersettings = twin.settings(srv)
    client.on_match = Calls()
    client.on_connected = lambda *args: up.set()
    client.start()
    assert up.wait(bound(5)), "the client's on_connected"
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
    assert entered.wait(bound(5)), "on_reply"
    for i in range(1, 6):
        trading_server.send(twin.reply(orderno=f"R{i}"))
    if busy:
        conn.stall()
    seqs = place_orders(twin, client)
    t = closing(client)
    # close() has ended the link: it now waits for the receive thread.
    assert client._holvane.stop_event.wait(bound(5))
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


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_closing_the_client_leaves_the_connection_to_the_parent(
        twin, linked, trading_server, errors):
    # A child that closes the client it inherited closes its own copy of the
    # connection only: the parent's next order reaches the server on the same
    # connection, and its reply and fill arrive.
    conn = trading_server.wait_connection()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            linked.close()
            code = 0
        finally:
            os._exit(code)
    assert child_exit_code(pid) == 0
    sent = twin.booked(linked, trading_server)
    trading_server.send(twin.fill(sent.seq, exectype="2", matchqty=2, befsqty=2, leavesqty=0,
                                  cumqty=2, matchprice="4513.5"))
    assert [m.matchqty for m in linked.on_match.wait(1)] == [2]
    assert len(trading_server.connections) == 1
    assert not conn.peer_closed.is_set() and not conn.was_reset()
    assert errors == []


# ---- after close(): the connection is kept until the server closes its side ----
#
# A socket closed by its program answers any byte that arrives afterwards
# with a reset, which throws away what the server has not read yet. Every
# trading server sends after the client's end (replies, heartbeats), so
# close() leaves the connection open in the background, reading and
# dropping what comes, until the server closes its side.

STALL = 4.0        # seconds the busy server reads nothing
TICK = 0.02        # the ticking server's interval between frames
TICKING_STALL = 0.3


def answering(twin, srv):
    """The server answers every order it reads, at once."""
    srv.on_order = lambda conn, order: conn.send(twin.answer(order.seq, orderno="R1"))


def native_threads():
    return len(os.listdir("/proc/self/task"))


class Counts:
    """The process's threads and eventfds before a client starts."""

    def __init__(self):
        self.threads, self.eventfds = native_threads(), eventfds()

    def wait_back(self, connection):
        """Wait until the connection's descriptor is closed and the threads
        and eventfds are back to their count (the server has closed)."""
        wait_until(lambda: connection not in descriptors(), JOIN,
                   "the kept connection to be closed")
        wait_until(lambda: eventfds() <= self.eventfds, 5, "the eventfds to be released")
        wait_until(lambda: native_threads() <= self.threads, 5, "the threads to end")


def the_connection(client):
    return target(client._holvane.socket.fileno())


def resume_after(conn, stalled_at, seconds):
    """Let the stalled server read again `seconds` after it stopped."""
    threading.Event().wait(max(0.0, stalled_at + seconds - time.monotonic()))
    conn.resume()


def lost_orders(srv, seqs):
    got = [o.seq for o in srv.orders]
    return f"{len(seqs) - len(got)} of {len(seqs)} orders told sent never arrived"


@pytest.mark.parametrize("frame_after_close", [False, True], ids=["busy", "busy, frame after close"])
def test_a_server_busy_past_the_bound_gets_every_order(twin, client, trading_server, errors,
                                                        frame_after_close):
    # The server's small receive buffer fills and it reads nothing for 4 s,
    # longer than close() waits; then it answers every order it reads. The
    # answers (and a frame sent right after close() returns) come to the
    # kept connection, which drops them: no reset throws the rest away.
    counts = Counts()
    answering(twin, trading_server)
    trading_server.limit_receive_buffer(2048)
    conn = started(twin, client, trading_server)
    conn.stall()
    stalled_at = time.monotonic()
    seqs = place_orders(twin, client)
    connection = the_connection(client)
    t = closing(client)
    t.join(JOIN)
    assert not t.is_alive(), "close() did not return"
    if frame_after_close:
        conn.send(twin.reply(orderno="late"))
    resume_after(conn, stalled_at, STALL)
    conn.wait_peer_closed(JOIN)
    assert [o.seq for o in trading_server.orders] == seqs, lost_orders(trading_server, seqs)
    assert not conn.was_reset()
    counts.wait_back(connection)


def test_a_server_that_drops_on_a_failed_send_gets_every_order(twin, client, trading_server,
                                                               errors):
    # The server's system takes every byte at once (close() returns as soon
    # as all is acknowledged), but its program reads nothing for 0.3 s while
    # it sends a frame every 20 ms, and drops the connection on its first
    # failed send, as many event loops do. Only its own close says it has
    # read everything.
    counts = Counts()
    conn = started(twin, client, trading_server)
    conn.stall()
    stalled_at = time.monotonic()
    failed, stop = [], threading.Event()

    def tick():
        while not stop.wait(TICK) and not conn.peer_closed.is_set():
            try:
                conn.heartbeat()
            except OSError as e:
                failed.append(e)
                conn.reset()
                return

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        seqs = place_orders(twin, client)
        connection = the_connection(client)
        t = closing(client)
        t.join(JOIN)
        assert not t.is_alive(), "close() did not return"
        resume_after(conn, stalled_at, TICKING_STALL)
        wait_until(lambda: conn.peer_closed.is_set() or failed, JOIN, "the client's end")
    finally:
        stop.set()
        ticker.join(JOIN)
    assert [o.seq for o in trading_server.orders] == seqs, lost_orders(trading_server, seqs)
    assert failed == []
    counts.wait_back(connection)


PROGRAM = """
import sys, threading, types
from quvo.product.yorvast import Yorvasts
from tests.trade.clients import CLIENTS

twin = {c.name: c for c in CLIENTS}[sys.argv[1]]
for exchange, symbol in twin.tradable:
    Yorvasts.Yorvasts[f"{exchange}|{symbol}"] = None
client = twin.cls()
up = threading.Event()
client._usersettings = twin.settings(types.SimpleNamespace(host="127.0.0.1", port=int(sys.argv[2])))
client.on_connected = lambda *args: up.set()
client.start()
assert up.wait(10), "no session"
for _ in range(int(sys.argv[3])):
    response = client.order(twin.order())
    assert response.issend is True, response.errormsg
    print("told sent:", response.seq, flush=True)
client.close()
"""


# The program's start forks this process, and a fork holds every open
# logger's locks (the loggers' fork handler): more than ThreadSanitizer's
# deadlock detector can track in a long test run.
@pytest.mark.forks
@pytest.mark.parametrize("busy", [True, False], ids=["busy server", "reading server"])
def test_a_program_that_ends_after_close_loses_no_order(twin, trading_server, tmp_path, busy):
    # A program places its orders, calls close() and ends at once; its
    # exit waits for the kept connection until the server has closed it.
    # The busy server stops reading at the first order for 4 s.
    stalled = []

    def on_order(conn, order):
        conn.send(twin.answer(order.seq, orderno="R1"))
        if busy and not stalled:
            stalled.append(time.monotonic())
            conn.stall()

    trading_server.on_order = on_order
    if busy:
        trading_server.limit_receive_buffer(2048)
    # The package the tests import, where it is imported from (installed,
    # built in place, or the sanitizer run's tree of links), then the
    # project for the test helpers.
    root = pathlib.Path(__file__).resolve().parents[2]
    package = pathlib.Path(os.path.abspath(quvo.__file__)).parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package), str(root)]))
    program = subprocess.Popen(
        [sys.executable, "-c", PROGRAM, twin.name, str(trading_server.port), str(ORDERS)],
        cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_until(lambda: trading_server.connections or program.poll() is not None, JOIN,
                   "the program's connection")
        if not trading_server.connections:
            pytest.fail(f"the program ended before it connected: {program.communicate()[1]}")
        conn = trading_server.wait_connection(timeout=JOIN)
        if busy:
            wait_until(lambda: stalled or program.poll() is not None, JOIN, "the first order")
            if stalled:
                resume_after(conn, stalled[0], STALL)
        out, err = program.communicate(timeout=JOIN + STALL)
    finally:
        if program.poll() is None:
            program.kill()
            program.communicate()
    assert program.returncode == 0, err
    seqs = [line.split()[-1] for line in out.splitlines() if line.startswith("told sent:")]
    assert len(seqs) == ORDERS
    conn.wait_peer_closed(JOIN)
    assert [o.seq for o in trading_server.orders] == seqs, lost_orders(trading_server, seqs)
