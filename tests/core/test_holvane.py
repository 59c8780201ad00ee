"""Holvane, the TCP link, against the fake TCP server on loopback."""
import errno
import gc
import os
import random
import select
import signal
import socket
import sys
import threading
import time
import weakref

import pytest

import quvo.core.holvane as holvane
import quvo.core.wendrix as wendrix
from quvo.core.holvane import Holvane
from tests.fakes.forks import child_exit_code
from tests.fakes.tcp_server import (FakeTcpServer, frame, heartbeat_frame, send_with_break,
                                    stream_breaks, with_body_length)

from tests.fakes.cycles import cycle_is_freed
from tests.fakes.descriptors import descriptors, eventfds, target
from tests.fakes.links import (HEAD_QUERY, HEAD_REAL, HEARTBEAT, Recorder, bound, receive_threads,
                               wait_until)


@pytest.fixture
def server(tcp_server):
    return tcp_server


def writable(sock):
    """True when `sock` (a link's socket) can take more data now."""
    return bool(select.select([], [sock.fileno()], [], 0)[1])


def connected_link(make_link, server, **kw):
    link = make_link(server.port, **kw)
    link.connect()
    link.rec.wait("connected")
    return link, server.wait_connection()


# ---- module and object ----

def test_module_passes_names_on():
    for name in ("time", "socket", "select", "threading", "Any", "Callable", "Optional"):
        assert hasattr(holvane, name)
    assert holvane.socket is socket and holvane.threading is threading
    for name in ("Raw", "QuoteSpec", "ServiceSpec", "Server", "Common", "struct", "sys"):
        assert getattr(holvane, name) is getattr(wendrix, name)


def test_constructor_defaults_and_attributes():
    a, b = Holvane("h", 1), Holvane(host="h2", port=2)
    assert (a.host, a.port, a.handshakebuffer, a.alive_interval, a.reconnect_interval) == (
        "h", 1, None, 30, 5)
    assert (a.socket, a.thread, a.receive_thread) == (None, None, None)
    assert a.alive is True and a.connected is False and a.enabled is True
    assert a.accepthead == [] and a.accepthead is b.accepthead   # one shared default
    assert isinstance(a.stop_event, threading.Event) and not a.stop_event.is_set()
    assert all(getattr(a, f"on_{n}") is None
               for n in ("connected", "disonnected", "alive", "message", "error"))
    a.close()
    assert a.enabled is False and a.stop_event.is_set()   # never connected: still fine
    with pytest.raises(TypeError):
        Holvane("h")
    with pytest.raises(TypeError):
        Holvane("h", 1, None, [], 30, 5, None, None, None, None, None, None)


def test_owner_in_a_cycle_through_its_callbacks_is_collected(server):
    import gc
    import weakref

    class Owner:
        def __init__(self):
            self.link = Holvane("127.0.0.1", server.port, HEARTBEAT, {HEAD_REAL}, 30, 0.2,
                                on_message=self.on_message, on_error=self.on_message)

        def on_message(self, frame):
            pass

    owner = Owner()
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


def test_threads_are_threading_threads_not_daemons(make_link, server):
    link, _ = connected_link(make_link, server)
    assert isinstance(link.thread, threading.Thread) and not link.thread.daemon
    assert isinstance(link.receive_thread, threading.Thread)
    assert not link.receive_thread.daemon and link.receive_thread.is_alive()
    assert link.rec.events[0][2] == link.thread.name   # on_connected on the connect thread


# ---- frame cutting ----

def test_frame_cut_at_51_bytes(make_link, server):
    link, conn = connected_link(make_link, server)
    empty = frame(HEAD_REAL)
    first = frame(HEAD_QUERY, b"first")
    # One write: the 50 bytes are read with the whole frame before them and
    # kept; a premature message would come between the two.
    conn.send(first + empty[:50])
    assert link.rec.wait("message") == [first]
    conn.send(empty[50:])
    assert link.rec.wait("message", 2) == [first, empty]
    assert link.rec.events[-1][2] == link.receive_thread.name


def test_two_frames_in_one_read_and_split_frames(make_link, server):
    link, conn = connected_link(make_link, server)
    a, b = frame(HEAD_REAL, b"first"), frame(HEAD_QUERY, b"second")
    conn.send(a + b)
    assert link.rec.wait("message", 2) == [a, b]
    big = frame(HEAD_REAL, bytes(range(256)) * 20)       # longer than one small read
    conn.send_split(big, [1, 49, 1, 1000, 3000], delay=0.01)
    conn.send(a[:10])
    assert link.rec.wait("message", 3)[2] == big
    conn.send(a[10:])
    assert link.rec.wait("message", 4)[3] == a


def test_heartbeats_go_to_on_alive_and_unaccepted_heads_are_dropped(make_link, server):
    link, conn = connected_link(make_link, server,
                                accepthead=(HEAD_REAL, b"\x13"))
    odd = frame(b"Z", b"dropped")
    conn.send(heartbeat_frame() + odd + frame(HEAD_REAL, b"kept") + frame(HEAD_REAL, b"next"))
    msgs = link.rec.wait("message", 2)
    assert msgs == [frame(HEAD_REAL, b"kept"), frame(HEAD_REAL, b"next")]
    assert link.rec.of("alive") == ["recv alive"]
    assert link.rec.of("error") == []


def malformed(head, body_length, last):
    return (f"malformed frame: head 0x{head:02x}, body length {body_length}: "
            f"ends with 0x{last:02x}, not the terminator 0x0a")


BROKEN_STREAMS = {
    **stream_breaks(HEAD_REAL),
    "largest length": (with_body_length(frame(HEAD_REAL, b"big"), 0xFFFF), []),
    "unaccepted head, wrong terminator": (frame(b"Z", b"dropped")[:-1] + b"X", []),
}
# The report of each break: the header's head and body length, and the byte
# found where the terminator belongs (in the valid frames after the break,
# when the length is wrong).
BREAK_REPORTS = {
    "length too long": malformed(0x23, 80, 0x20),
    "length too short": malformed(0x23, 20, 0x79),
    "largest length": malformed(0x23, 0xFFFF, 0x20),
    "truncated header": malformed(0x23, 8224, 0x20),
    "random bytes": malformed(0xB9, 19618, 0x20),
    "split, wrong terminator": malformed(0x23, 3000, 0x58),
    "unaccepted head, wrong terminator": malformed(0x5A, 7, 0x58),
}
# Valid frames after the break, enough to complete the longest frame a header
# can announce; all of them are lost with the broken connection.
AFTER_THE_BREAK = b"".join(frame(HEAD_REAL, b"lost %d" % i) for i in range(1200))


@pytest.mark.parametrize("name", list(BREAK_REPORTS))
def test_a_broken_stream_fails_the_link_once_and_it_reconnects(make_link, server, name):
    link, conn = connected_link(make_link, server)
    before = [frame(HEAD_REAL, b"before %d" % i) for i in range(3)]
    conn.send(before[0])
    send_with_break(conn, b"".join(before[1:]), BROKEN_STREAMS[name], AFTER_THE_BREAK)
    err = link.rec.wait("error")[0]
    assert type(err) is ConnectionError and str(err) == BREAK_REPORTS[name]
    conn.wait_peer_closed()                              # the broken link is closed
    link.rec.wait("connected", 2)
    after = [frame(HEAD_REAL, b"after %d" % i) for i in range(3)]
    server.wait_connection(2).send(b"".join(after))
    assert link.rec.wait("message", 6) == before + after
    assert [n for n in link.rec.names() if n != "message"] == [
        "connected", "error", "disonnected", "connected"]
    assert link.connected


def test_without_on_message_frames_are_dropped(make_link, server):
    link, conn = connected_link(make_link, server, on_message=None)
    conn.send(frame(HEAD_REAL) + heartbeat_frame())
    link.rec.wait("alive")
    link.on_message = link.rec.callbacks()["on_message"]   # read at each call
    conn.send(frame(HEAD_REAL, b"now"))
    assert link.rec.wait("message") == [frame(HEAD_REAL, b"now")]


# ---- failures, heartbeat and reconnection ----

def test_refused_port_retried_until_close(make_link):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()                                        # nothing listens there
    link = make_link(port, reconnect_interval=0.05)
    seen = []
    link.on_disonnected = lambda m: seen.append(link.connected)
    link.connect()
    wait_until(lambda: len(seen) >= 3, what="three failed attempts")
    link.close()
    errors = link.rec.of("error")
    assert all(type(e) is OSError and str(e) == "connect time out" for e in errors)
    assert len(errors) >= 3 and seen[:3] == [False] * 3
    count = len(link.rec.events)
    assert not link.thread.is_alive()                    # close() waited for it
    assert len(link.rec.events) == count                 # so nothing can come after close()


@pytest.mark.parametrize("interval", [float("inf"), 1e30])
def test_endless_reconnect_interval_pauses_until_close(make_link, interval):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()                                        # nothing listens there
    link = make_link(port, reconnect_interval=interval)
    link.connect()
    link.rec.wait("disonnected")
    paced = make_link(port, reconnect_interval=0.05)     # the same failure, retried every 0.05 s
    paced.connect()
    paced.rec.wait("error", 3)
    assert len(link.rec.of("error")) == 1                # pausing, not retrying
    start = time.monotonic()
    link.close()
    assert time.monotonic() - start < 1.0


def test_unresolvable_host_reported(make_link):
    link = make_link(1, host="no-such-host.invalid", reconnect_interval=0.05)
    link.connect()
    err = link.rec.wait("error")[0]
    assert isinstance(err, socket.gaierror)
    link.close()


def test_heartbeat_once_then_expiry_and_reconnect(make_link, server):
    link, conn = connected_link(make_link, server, alive_interval=0.6, reconnect_interval=0.25)
    # Quiet: the heartbeat goes out once, after 0.35 s and before 0.6 s.
    start = time.monotonic()
    got = conn.wait_frames(1)
    assert got == [HEARTBEAT] and 0.3 < time.monotonic() - start < 0.6
    assert link.alive is False
    err = link.rec.wait("error")[0]
    assert type(err) is OSError and str(err) == "expired heartbeat'"
    assert 0.55 < time.monotonic() - start < 1.0
    assert conn.frames == [HEARTBEAT]
    assert link.rec.names()[:3] == ["connected", "error", "disonnected"]
    conn.wait_peer_closed()                              # the dead link is closed
    server.wait_connection(2)
    link.rec.wait("connected", 2)
    assert link.connected


def test_bytes_restart_the_heartbeat_count(make_link, server):
    link, conn = connected_link(make_link, server, alive_interval=0.6, reconnect_interval=0.3)
    for _ in range(4):                                   # data every 0.2 s: nothing due
        time.sleep(0.2)
        conn.send(frame(HEAD_REAL))
    assert conn.frames == [] and link.rec.of("error") == []
    conn.wait_frames(1)                                  # then quiet: heartbeat
    conn.send(frame(HEAD_REAL))                          # bytes make alive true again
    wait_until(lambda: link.alive)
    conn.wait_frames(2, timeout=1)                       # and the count restarts
    assert link.rec.of("error") == []


def test_no_handshakebuffer_still_expires(make_link, server):
    link, conn = connected_link(make_link, server, handshake=None,
                                alive_interval=0.3, reconnect_interval=0.1)
    assert str(link.rec.wait("error")[0]) == "expired heartbeat'"
    assert conn.frames == []


def test_silence_past_alive_interval_expires_even_while_alive(make_link, server):
    # The callback holds the receive thread past the whole heartbeat window,
    # so no pass runs inside it and `alive` is still true: the silence still
    # ends the link.
    link, conn = connected_link(make_link, server, alive_interval=0.4, reconnect_interval=0.1)
    link.on_message = lambda _: time.sleep(0.5)
    conn.send(frame(HEAD_REAL))
    err = link.rec.wait("error")[0]
    assert type(err) is OSError and str(err) == "expired heartbeat'"
    link.rec.wait("connected", 2)


def test_peer_close_reported_at_once_then_reconnect(make_link, server):
    link, conn = connected_link(make_link, server)
    start = time.monotonic()
    conn.close()
    err = link.rec.wait("error")[0]
    assert type(err) is ConnectionError and str(err) == "connection closed by peer"
    assert time.monotonic() - start < 0.5
    assert link.rec.names()[1:3] == ["error", "disonnected"]
    server.wait_connection(2)
    link.rec.wait("connected", 2)


def test_reset_reported_as_read_error(make_link, server):
    link, conn = connected_link(make_link, server)
    conn.reset()
    err = link.rec.wait("error")[0]
    assert isinstance(err, ConnectionResetError)
    link.rec.wait("connected", 2)


def test_close_during_pause(make_link, server):
    link, conn = connected_link(make_link, server, reconnect_interval=2)
    server.stop_listening()
    conn.close()
    link.rec.wait("disonnected")
    start = time.monotonic()
    link.close()
    assert time.monotonic() - start < 1.0                # the pause ends at close()
    # close() joined the link's threads: no callback can come any more.
    assert not link.thread.is_alive()
    assert link.receive_thread is None or not link.receive_thread.is_alive()
    assert link.rec.names() == ["connected", "error", "disonnected"]
    assert not link.connected


def test_close_while_the_attempt_completes_calls_nothing(make_link, server):
    # This thread keeps the GIL while the connection completes, then closes:
    # the connect thread, getting the GIL only then, must report nothing.
    # (When the connect thread wins the GIL first, on_connected comes before
    # the close, which is fine.)
    seen = []
    link = make_link(server.port, on_connected=lambda m: seen.append(link.enabled))
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100)
    try:
        link.connect()
        end = time.perf_counter() + 0.2
        while time.perf_counter() < end:
            pass
        link.close()
    finally:
        sys.setswitchinterval(interval)
    assert False not in seen and link.connected is False
    assert receive_threads() == []


def test_threads_of_earlier_links_are_released(make_link, server):
    link, conn = connected_link(make_link, server)
    first = weakref.ref(link.receive_thread)
    for n in (2, 3):                                     # two reconnections
        conn.close()
        link.rec.wait("connected", n)
        conn = server.wait_connection(n)
    wait_until(lambda: first() is None or not first().is_alive())
    gc.collect()
    assert first() is None


# ---- callbacks ----

def test_raising_callback_reported_once_and_link_stays_up(make_link, server):
    link, conn = connected_link(make_link, server)
    boom = ValueError("bad frame")

    def on_message(frame_bytes):
        if frame_bytes.endswith(b"boom\n"):
            raise boom
        link.rec.events.append(("message", frame_bytes, ""))

    link.on_message = on_message
    conn.send(frame(HEAD_REAL, b"boom") + frame(HEAD_REAL, b"ok"))
    link.rec.wait("message")
    assert link.rec.of("error") == [boom]
    assert link.connected and link.rec.of("disonnected") == []
    conn.send(frame(HEAD_REAL, b"later"))
    assert link.rec.wait("message", 2)[1] == frame(HEAD_REAL, b"later")


def test_raising_callback_without_on_error_is_dropped(make_link, server):
    link, conn = connected_link(make_link, server, on_error=None)
    link.on_alive = lambda m: 1 / 0
    conn.send(heartbeat_frame() + frame(HEAD_REAL, b"after"))
    assert link.rec.wait("message") == [frame(HEAD_REAL, b"after")]


def test_raising_on_error_neither_ends_nor_spins(make_link, server):
    calls = []

    def on_error(exc):
        calls.append(exc)
        raise RuntimeError("on_error broken")

    link, conn = connected_link(make_link, server, on_error=on_error, reconnect_interval=0.2)
    conn.close()                                         # failure path with raising on_error
    link.rec.wait("disonnected")
    link.rec.wait("connected", 2)                        # still reconnects
    assert 1 <= len(calls) <= 3


@pytest.mark.parametrize("where", ["on_message", "on_alive", "on_connected"])
def test_systemexit_in_a_callback_ends_the_link_which_reports_and_reconnects(make_link, server,
                                                                            where):
    link, conn = connected_link(make_link, server, reconnect_interval=0.1)
    record = getattr(link.rec, "make")(where[3:])
    exits = [True]

    def exit_once(arg):
        record(arg)
        if exits:
            exits.pop()
            raise SystemExit(7)

    setattr(link, where, exit_once)
    if where == "on_connected":
        conn.close()                              # the next connection meets it
    else:
        conn.send(heartbeat_frame() if where == "on_alive" else frame(HEAD_REAL, b"x"))
    errors = link.rec.wait("error")
    if where == "on_connected":                   # the first report is the closed peer
        errors = link.rec.wait("error", 2)[1:]
    assert isinstance(errors[0], SystemExit) and errors[0].code == 7
    link.rec.wait("disonnected")
    wait_until(lambda: link.connected and not exits, what="reconnected")
    conn2 = server.wait_connection(3 if where == "on_connected" else 2)
    conn2.send(frame(HEAD_REAL, b"after"))
    wait_until(lambda: frame(HEAD_REAL, b"after") in link.rec.of("message")
               or where == "on_message", what="delivery after reconnect")


@pytest.mark.parametrize("call, text", [
    (lambda: Holvane("h", 1, on_disconnected=print),
     "unexpected keyword argument 'on_disconnected'"),
    (lambda: Holvane("h"), "missing 1 required positional argument: 'port'"),
    (lambda: Holvane(port=1), "missing 1 required positional argument: 'host'"),
    (lambda: Holvane("h", 1, host="x"), "multiple values for argument 'host'"),
    (lambda: Holvane(*range(12)), "takes from 3 to 12 positional arguments but 13 were given"),
])
def test_wrong_constructor_calls_get_the_interpreters_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value) and "incompatible" not in str(info.value)


HELD_ATTRIBUTES = ["host", "port", "handshakebuffer", "accepthead", "on_connected",
                   "on_disonnected", "on_alive", "on_message", "on_error", "socket", "thread",
                   "receive_thread", "stop_event", "alive_interval", "reconnect_interval"]


class Seconds(float):
    """A number that can hold a reference (for the interval attributes)."""


@pytest.mark.parametrize("name", HELD_ATTRIBUTES)
def test_a_cycle_through_each_held_attribute_is_freed(name):
    assert cycle_is_freed(lambda: Holvane("h", 1), name, lambda: Seconds(1.0))


def test_close_from_inside_a_callback(make_link, server):
    link, conn = connected_link(make_link, server)
    closed = threading.Event()

    def on_message(_):
        link.close()
        closed.set()

    link.on_message = on_message
    conn.send(frame(HEAD_REAL))
    assert closed.wait(bound(3))
    assert link.enabled is False and link.stop_event.is_set() and not link.connected
    conn.wait_peer_closed()
    wait_until(lambda: not link.receive_thread.is_alive())
    assert len(server.connections) == 1
    with pytest.raises(OSError):
        link.socket.sendall(frame(HEAD_REAL))


# ---- how a connection ends ----

UNREAD = frame(HEAD_REAL, b"unread" * 5000)


@pytest.mark.parametrize("end,reset", [("connect", True), ("close", False)])
def test_a_connection_with_unread_bytes_is_reset_by_a_reconnection_not_by_close(
        make_link, server, end, reset):
    # The receive thread ends its link from a callback while the server's
    # next frame lies unread: a reconnection drops it at once (a reset), a
    # close() reads and drops it and ends the connection cleanly.
    link, conn = connected_link(make_link, server)
    entered, release = threading.Event(), threading.Event()

    def on_message(_):
        entered.set()
        release.wait(5)
        getattr(link, end)()

    link.on_message = on_message
    conn.ends_after_client = not reset    # so that the client's reset is seen
    conn.send(frame(HEAD_REAL))
    assert entered.wait(bound(3))
    conn.send(UNREAD)
    release.set()
    if reset:
        wait_until(conn.was_reset, what="the reset")
        link.rec.wait("connected", 2)
    else:
        conn.wait_peer_closed()
        wait_until(lambda: not link.receive_thread.is_alive())   # the descriptor is closed
        assert not conn.was_reset()


def test_a_failed_link_with_unread_bytes_ends_at_once(make_link, server):
    # A broken frame fails the link while more bytes lie unread: the link is
    # reset at once, as before, and reconnects.
    link, conn = connected_link(make_link, server)
    conn.send(BROKEN_STREAMS["random bytes"][0] + AFTER_THE_BREAK * 2)
    link.rec.wait("error")
    wait_until(conn.was_reset, what="the reset")
    link.rec.wait("connected", 2)


def test_close_gives_up_on_a_server_that_never_reads(make_link, server):
    # A writer blocked on the full send buffer holds the write lock; the
    # server never reads and never closes. close() returns (within its
    # bound; the join's time-out is far above it) and the writer is told its
    # frame failed.
    link, conn = connected_link(make_link, server)
    conn.stall()
    failed = []

    def writer():
        try:
            while True:
                link.socket.sendall(frame(b"0", b"x" * 60000))
        except OSError as e:
            failed.append(e)

    w = threading.Thread(target=writer)
    w.start()
    wait_until(lambda: not writable(link.socket), what="the send buffer full")
    closing = threading.Thread(target=link.close)
    closing.start()
    closing.join(15)
    assert not closing.is_alive(), "close() did not return"
    w.join(15)
    assert not w.is_alive() and len(failed) == 1
    assert link.rec.of("error") == []


def test_close_again_and_from_on_connected(make_link, server):
    closed = threading.Event()

    def on_connected(_):
        link.close()
        closed.set()

    link = make_link(server.port, on_connected=on_connected)
    link.connect()
    assert closed.wait(bound(3))
    link.close()
    link.close()
    conn = server.wait_connection()
    conn.wait_peer_closed()
    assert not link.thread.is_alive() and link.receive_thread is not None
    wait_until(lambda: not link.receive_thread.is_alive())
    assert not conn.was_reset()


# ---- an interrupted or raced close() ----

def test_an_interrupted_close_still_ends_the_connection(make_link, server, ctrl_c_raises):
    # Ctrl-C while close() joins a receive thread held in a callback: the
    # connection is ended all the same (the server reads its end), and a
    # second close() leaves no descriptor of it open once the server has
    # closed its side.
    events_before = eventfds()
    link, conn = connected_link(make_link, server)
    entered, release = threading.Event(), threading.Event()

    def on_message(_):
        entered.set()
        release.wait(10)

    link.on_message = on_message
    conn.send(frame(HEAD_REAL))
    assert entered.wait(bound(3))
    connection = target(link.socket.fileno())
    interrupt = threading.Timer(0.2, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            link.close()
        conn.wait_peer_closed(5)
    finally:
        interrupt.cancel()
        release.set()
    link.close()
    assert not link.receive_thread.is_alive()
    wait_until(lambda: connection not in descriptors(), 5, "the connection's descriptor to close")
    wait_until(lambda: eventfds() <= events_before, 5, "the eventfd to close")
    assert not conn.was_reset()


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_neither_keeps_nor_ends_a_kept_connection(make_link, server):
    # close() keeps the connection while the server, busy, has not closed
    # its side. A child forked then holds no copy of it, and its end does
    # not end the parent's: the server still reads the end and closes.
    link, conn = connected_link(make_link, server)
    conn.stall()
    connection = target(link.socket.fileno())
    link.close()
    assert connection in descriptors()          # kept
    pid = os.fork()
    if pid == 0:
        os._exit(0 if connection not in descriptors() else 1)
    assert child_exit_code(pid) == 0, "the child kept a copy"
    conn.send(frame(HEAD_REAL))                   # read and dropped by the parent's keeper
    conn.resume()
    conn.wait_peer_closed(5)
    assert not conn.was_reset()
    wait_until(lambda: connection not in descriptors(), 5, "the kept connection to close")


def test_two_closes_at_once_shut_the_write_side_before_keeping_the_connection(make_link, server):
    # A writer is mid-frame on a server that reads nothing; one close() waits
    # for it while a second, from a callback (so its join is over at once),
    # finishes the end. Whichever finishes it, the connection is kept only
    # once its write side is shut: the writer is cut at the bound, and the
    # server, reading again, reads the end of the stream at once (not when
    # the keeper gives up, 15 s on). Three rounds, as the two race.
    big = frame(HEAD_REAL, b"x" * 60000) * 1000      # more than the socket buffers hold
    for round in range(3):
        link = make_link(server.port)
        link.connect()
        link.rec.wait("connected")
        conn = server.wait_connection(round + 1)
        entered, raised = threading.Event(), []

        def second_close(_):
            # close() as soon as the first one has begun: it clears enabled
            # just before it begins the end, and waits there for the writer.
            # The wait sleeps between looks: the first close() runs meanwhile.
            entered.set()
            wait_until(lambda: not link.enabled, 5, "the first close() to begin")
            link.close()

        def write():
            try:
                link.socket.sendall(big)
            except OSError as e:    # cut at close()'s bound
                raised.append(e)

        link.on_message = second_close
        conn.stall()
        writer = threading.Thread(target=write)
        writer.start()
        wait_until(lambda: not writable(link.socket) or not writer.is_alive(), 5,
                   "the writer to fill the socket")
        assert writer.is_alive(), "the frame was written whole before close()"
        conn.send(frame(HEAD_REAL))
        assert entered.wait(5)
        link.close()
        writer.join(5)
        assert not writer.is_alive(), "the writer went on after close()"
        assert [type(e) for e in raised] == [BrokenPipeError]
        assert link.rec.of("error") == []              # the callback's close() did not raise
        conn.resume()
        conn.wait_peer_closed(5)
        assert not conn.was_reset()


# What a forked child does to end the link it inherited.
CHILD_ENDS = {
    "close": lambda link: link.close(),
    "reconnection": lambda link: (link.connect(), link.close()),
    "socket closed": lambda link: (link.socket.close(), link.close()),
}


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("end", list(CHILD_ENDS))
def test_a_forked_child_ending_the_link_leaves_the_parents_connection(make_link, server, end):
    # A child that ends the link it inherited closes its own copy of the
    # descriptor only: the parent goes on writing and receiving on the same
    # connection, and the server reads no end of the stream.
    link, conn = connected_link(make_link, server)
    sock = link.socket
    sock.sendall(frame(HEAD_REAL, b"before"))
    conn.wait_frames(1)
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            CHILD_ENDS[end](link)
            code = 0
        finally:
            os._exit(code)
    assert child_exit_code(pid) == 0
    sock.sendall(frame(HEAD_REAL, b"after"))
    assert [f[50:-1] for f in conn.wait_frames(2)] == [b"before", b"after"]
    conn.send(frame(HEAD_REAL, b"reply"))
    assert link.rec.wait("message") == [frame(HEAD_REAL, b"reply")]
    assert link.socket is sock and link.connected
    assert not conn.peer_closed.is_set() and not conn.was_reset()
    assert "error" not in link.rec.names() and "disonnected" not in link.rec.names()


@pytest.fixture(params=[False, True], ids=["thread starts", "slow thread starts"])
def slow_starts(request, monkeypatch):
    """Thread starts as on a loaded machine: each a few ms late."""
    if request.param:
        start = threading.Thread.start

        def slow_start(self):
            time.sleep(0.003)
            start(self)

        monkeypatch.setattr(threading.Thread, "start", slow_start)
    return request.param


def closing_threads(link, n, rnd, raised):
    """`n` threads that each call link.close() after a short random delay."""
    def close(delay):
        time.sleep(delay)
        try:
            link.close()
        except BaseException as e:   # recorded: close() must not raise
            raised.append(e)
    threads = [threading.Thread(target=close, args=(rnd.uniform(0, 0.01),)) for _ in range(n)]
    for t in threads:
        t.start()
    return threads


def no_link_thread_runs(link):
    return (not link.thread.is_alive() and
            (link.receive_thread is None or not link.receive_thread.is_alive()) and
            receive_threads() == [])


def test_close_from_two_threads_racing_a_connection_start(make_link, server, slow_starts):
    # close() twice while the connect thread starts the receive thread:
    # neither raises (the join waits for a start under way), and once both
    # have returned no thread of the link runs.
    rnd, raised = random.Random(20261216), []
    for _ in range(30):
        link = make_link(server.port)
        link.connect()
        closers = closing_threads(link, 2, rnd, raised)
        for t in closers:
            t.join(15)
        assert not any(t.is_alive() for t in closers), "close() did not return"
        assert raised == []
        assert no_link_thread_runs(link)


def test_close_from_another_thread_racing_close_connect_cycles(make_link, server, slow_starts):
    # The main thread cycles connect() and close() while another thread calls
    # close() at random, a writer writes and the server resets connections
    # now and then: no close() raises, and after the last one no thread of
    # the link runs.
    link = make_link(server.port)
    rnd, raised, done = random.Random(48), [], threading.Event()

    def other_closer():
        while not done.wait(rnd.uniform(0, 0.01)):
            try:
                link.close()
            except BaseException as e:   # recorded: close() must not raise
                raised.append(e)

    def writer():
        while not done.wait(0.001):
            sock = link.socket
            try:
                if sock is not None:
                    sock.sendall(frame(HEAD_REAL, b"w"))
            except OSError:
                pass

    helpers = [threading.Thread(target=other_closer), threading.Thread(target=writer)]
    for t in helpers:
        t.start()
    try:
        for i in range(60):
            link.enabled = True
            link.connect()
            done.wait(rnd.uniform(0, 0.01))
            if i % 7 == 3 and server.connection is not None:
                server.connection.reset()
            link.close()
    finally:
        done.set()
        for t in helpers:
            t.join(15)
    link.close()
    assert raised == []
    assert no_link_thread_runs(link)


# ---- writing ----

def test_sendall_whole_frames_from_eight_threads(make_link, server):
    link, conn = connected_link(make_link, server)
    per_thread, body_size = 25, 40000

    def writer(i):
        for n in range(per_thread):
            body = bytes([65 + i]) * body_size + n.to_bytes(2, "big")
            link.socket.sendall(frame(b"0", body))

    conn.stall()                                         # let the buffers fill first
    threads = [threading.Thread(target=writer, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    # Full: the link's socket takes no more (unless the writers got all out).
    wait_until(lambda: not writable(link.socket) or not any(t.is_alive() for t in threads),
               what="the send buffer full")
    conn.resume()
    for t in threads:
        t.join(10)
    frames = conn.wait_frames(8 * per_thread, timeout=10)
    assert conn.bad_frames == []
    seen = set()
    for f in frames:
        body = f[50:-1]
        assert len(body) == body_size + 2 and body[:-2] == body[:1] * body_size
        seen.add((body[0], int.from_bytes(body[-2:], "big")))
    assert len(seen) == 8 * per_thread


@pytest.mark.parametrize("data,error", [("text", TypeError), (None, TypeError)])
def test_sendall_refuses_non_bytes(make_link, server, data, error):
    link, _ = connected_link(make_link, server)
    with pytest.raises(error):
        link.socket.sendall(data)


def test_sendall_after_close_fails(make_link, server):
    link, _ = connected_link(make_link, server)
    sock = link.socket
    link.close()
    with pytest.raises(OSError):
        sock.sendall(b"x")


def test_closing_the_socket_fails_the_link(make_link, server):
    link, conn = connected_link(make_link, server)
    sock = link.socket
    sock.close()
    err = link.rec.wait("error")[0]
    assert type(err) is OSError and err.errno == errno.EBADF
    assert link.rec.names()[1:3] == ["error", "disonnected"]
    with pytest.raises(OSError):
        sock.sendall(frame(HEAD_REAL))
    link.rec.wait("connected", 2)


def test_stalled_write_fails_the_link(make_link, server):
    link, conn = connected_link(make_link, server, alive_interval=0.5, reconnect_interval=0.2)
    # The connection keeps the stall limit it was opened with; a long silence
    # limit keeps the heartbeat's expiry from ending the link first on a busy
    # machine.
    link.alive_interval = 60
    conn.stall()
    with pytest.raises(socket.timeout):
        for _ in range(2000):
            link.socket.sendall(frame(b"0", b"x" * 60000))
    err = link.rec.wait("error")[0]
    assert isinstance(err, socket.timeout)
    link.rec.wait("connected", 2)


def nodelay(link):
    """TCP_NODELAY of the link's current connection."""
    with socket.socket(fileno=os.dup(link.socket.fileno())) as sock:
        return sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)


def test_every_connection_sends_a_frame_when_it_is_written(make_link, server):
    # A small frame written after one the server does not answer must not
    # wait for the server's delayed acknowledgement: every connection the
    # link opens, the first and the reconnected one, has Nagle's algorithm off.
    link, conn = connected_link(make_link, server)
    first = link.socket
    assert nodelay(link)
    conn.close()
    link.rec.wait("connected", n=2, timeout=3)
    assert link.socket is not first and nodelay(link)


def test_a_write_while_the_connection_opens_fails_and_spoils_nothing(make_link, server):
    # The server leaves the handshake unanswered until released: the attempt's
    # socket is visible while its connect() has not returned.
    server.hold_handshakes()
    link = make_link(server.port, handshake=None, alive_interval=5, reconnect_interval=3)
    link.connect()
    sock = wait_until(lambda: link.socket, what="the attempt's socket")
    for _ in range(3):
        with pytest.raises(BrokenPipeError):
            sock.sendall(frame(HEAD_REAL, b"early"))
    assert not link.connected
    server.release_handshakes()
    link.rec.wait("connected")
    assert link.socket is sock                           # the attempt written on came up
    sock.sendall(frame(HEAD_REAL, b"later"))
    conn = server.wait_connection()
    assert conn.wait_frames(1) == [frame(HEAD_REAL, b"later")]
    assert link.rec.names() == ["connected"] and len(server.connections) == 1


# ---- connect() again ----

def test_server_switch_has_one_reader(make_link, server):
    link, first = connected_link(make_link, server)
    with FakeTcpServer() as other:
        link.host, link.port = other.host, other.port
        old_reader = link.receive_thread
        link.connect()
        second = other.wait_connection()
        link.rec.wait("connected", 2)
        assert not old_reader.is_alive()
        first.wait_peer_closed()                         # the old link was ended
        second.send(frame(HEAD_REAL, b"once"))
        second.send(frame(HEAD_REAL, b"then"))           # read after "once", by the same reader
        assert link.rec.wait("message", 2) == [frame(HEAD_REAL, b"once"), frame(HEAD_REAL, b"then")]
        assert link.rec.of("error") == []                # a switch is not a failure
        assert receive_threads() == \
            [link.receive_thread]
    link.close()


def test_connect_while_opening(make_link, server):
    link = make_link(server.port)
    for _ in range(5):
        link.connect()
    # An earlier attempt may have come up (and recorded "connected") before
    # the connect() after it ended it; `connected` is true again only once
    # the last attempt is up, with its connection in `socket`.
    wait_until(lambda: link.connected, what="the last attempt's link")
    # The server accepts connections in the order they were made: once it
    # has the link's own (the one a frame of the link's socket reaches),
    # it has every earlier attempt's, each closed by the connect() after it.
    probe = frame(HEAD_REAL, b"probe")
    link.socket.sendall(probe)
    wait_until(lambda: any(probe in c.frames for c in server.connections), what="the probe")
    *earlier, live = server.connections
    assert probe in live.frames and not live.peer_closed.is_set()
    for c in earlier:
        c.wait_peer_closed()
    assert receive_threads() == [link.receive_thread]


def test_guarded_call_method(make_link):
    link = make_link(1)
    link._callback(None, "ignored")
    got = []
    link._callback(lambda a, b: got.append((a, b)), 1, 2)
    link._callback(lambda: 1 / 0)
    assert got == [(1, 2)] and isinstance(link.rec.of("error")[0], ZeroDivisionError)
    link.on_error = lambda e: 1 / 0
    with pytest.raises(ZeroDivisionError):           # what on_error raises leaves the call
        link._callback(lambda: 1 / 0)


def test_on_connected_and_on_error_raising_fail_the_new_link(make_link, server):
    def raising(_):
        raise RuntimeError("no")

    link = make_link(server.port, on_connected=raising, on_error=raising,
                     reconnect_interval=0.1)
    link.connect()
    first = server.wait_connection()
    first.wait_peer_closed()                          # that link is ended, not left reading
    second = server.wait_connection(2)
    link.close()
    second.wait_peer_closed()
    assert receive_threads() == []


def test_64_mib_of_random_frames_split_at_random_arrive_once_in_order(make_link, server):
    import hashlib
    import os
    import random

    rng = random.Random(20261214)
    sent_digest, sent_sizes, stream = hashlib.sha256(), [], bytearray()
    while len(stream) < 64 * 1024 * 1024:
        size = rng.randrange(0, 200) if rng.random() < 0.7 else rng.randrange(0, 65536)
        f = frame(HEAD_REAL, len(sent_sizes).to_bytes(4, "big") + os.urandom(size))
        sent_digest.update(f)
        sent_sizes.append(len(f))
        stream += f

    got_digest, got_sizes = hashlib.sha256(), []

    def on_message(f):
        got_digest.update(f)
        got_sizes.append(len(f))

    link, conn = connected_link(make_link, server, on_message=on_message)
    view, pos = memoryview(stream), 0
    while pos < len(stream):
        n = rng.choice((1, 7, 51, 1000, 65536, 200000, rng.randrange(1, 300000)))
        conn.send(view[pos:pos + n])
        pos += n
    wait_until(lambda: len(got_sizes) >= len(sent_sizes) or link.rec.of("error"),
               timeout=45, what="every frame")
    assert link.rec.of("error") == []
    assert got_sizes == sent_sizes and got_digest.digest() == sent_digest.digest()


@pytest.mark.parametrize("flag", ["alive", "connected", "enabled"])
@pytest.mark.parametrize("value, truth", [([1], True), ("", False), (None, False), (2, True)])
def test_a_flag_takes_any_value_by_its_truth(flag, value, truth):
    link = Holvane("127.0.0.1", 1)
    setattr(link, flag, value)
    assert getattr(link, flag) is truth
