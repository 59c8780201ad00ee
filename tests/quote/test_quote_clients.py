"""What both quote clients do the same way, each against its own fake server:
server selection, rate-limited link reports, a broken stream, close,
subscriptions without a socket, while the link opens or during reconnections,
and freeing. `twin` (tests/quote/conftest.py)
names what differs."""
import gc
import os
import threading
import time
import weakref

import pytest

from quvo.core.error import Error
from tests.fakes.links import (Calls, EndingLog, ErrorsAndLog, HeldConnection, bound, log_lines,
                               receive_threads, sessions, start_session, wait_until)
from tests.fakes.tcp_server import send_with_break, stream_breaks
from tests.quote.conftest import settings_for, subscribe_while_reconnecting


def test_server_selection_keeps_one_link(make_client, workdir, twin):
    with twin.server_class() as a, twin.server_class() as b:
        servers = [{"name": "A", "ip": a.host, "port": a.port}, {"name": "B", "ip": b.host, "port": b.port}]
        c = make_client(twin.cls, twin.name, None, **{f"{twin.settings_key}_server_list": servers})
        watch = sessions(c)
        assert c.errors == ["不允許連線"]
        assert c.get_current_server() == (None, None)
        assert c.set_sever_by_name("nope") == twin.server_answer(False, "查無主機")
        assert c.errors[-1] == "查無主機"
        assert c.set_sever_by_name("A") == twin.server_answer(True, "")
        watch.wait(1)
        a.wait_connects(1)
        assert c.get_current_server() == (a.host, a.port)
        lst = c.get_server_list()
        assert lst is getattr(c._usersettings, f"{twin.name}_server_list") and sorted(lst) == ["A", "B"]
        # switching while linked leaves exactly one link, to the named server
        assert c.set_sever_by_name("B") == twin.server_answer(True, "")
        watch.wait(2)
        b.wait_connects(1)
        a.connections[0].wait_peer_closed()
        assert len(receive_threads()) == 1
        assert len(a.connections) == 1
        c.close()
        lines = log_lines(workdir, f"{twin.name}.txt")
        # in this order (the link's own lines may come between them)
        at = lines.index("set_severbyname B begin")
        mine = [line for line in lines[at:] if line.startswith(("set_severbyname", "connecting"))]
        assert mine[:3] == ["set_severbyname B begin", f"connecting to server {b.host} {b.port}",
                            "set_severbyname OK"]


class Clock:
    def __init__(self):
        self.now = 1000.0

    def time(self):
        return self.now


def test_link_failures_are_reported_at_a_limited_rate(monkeypatch, make_client, twin):
    clock = Clock()
    monkeypatch.setattr(twin.module, "time", clock)
    c = make_client(twin.cls, twin.name, None)
    c.errors.clear()
    dropped = Calls()
    c.on_disonnected = dropped

    def fail_at(second):
        clock.now = 1000.0 + second
        c._holvane_on_error(OSError("connect time out"))
        c._holvane_on_disconnected("disonnected")
        reported = list(c.errors)
        c.errors.clear()
        return reported

    text = twin.link_error_prefix + "connect time out"
    assert fail_at(0) == [text]
    assert c.last_disconnect_seconds == 1000.0
    assert fail_at(30) == [] and fail_at(60) == []
    assert fail_at(61) == [text, "disconnected"]
    assert fail_at(90) == [] and fail_at(500) == []     # reported once until a connection
    clock.now = 1100.0
    c.last_disconnect_status = False          # a connection at 100 clears the flag
    assert fail_at(110) == [] and fail_at(122) == [text, "disconnected"]
    assert len(dropped) == 8


def test_close_stops_the_link_before_it_drops_its_state(make_client, twin, twin_server):
    client = make_client(twin.cls, twin.name, twin_server)
    assert twin.subscribe(client, twin.sample_item) == (True, "")
    trades = Calls()
    client.on_tick_data_trade = trades
    conn = twin_server.connection
    stop = threading.Event()

    def stream():
        while not stop.is_set():
            try:
                conn.send(twin.trade_frame())
            except OSError:
                return

    t = threading.Thread(target=stream)
    t.start()
    trades.wait(100)
    client.close()
    stop.set()
    t.join(bound(5))
    # late handler calls on a closed client do nothing and raise nothing
    client._holvane_on_disconnected("disonnected")
    client._holvane_on_error(OSError("late"))
    client._holvane_on_connected("recv connected")
    seen = len(trades)
    client._holvane_on_message(twin.trade_frame())
    assert len(trades) == seen
    assert client.errors == []
    assert client._usersettings is None and not client._holvane.connected
    assert twin.all_subscriptions(client) == []


@pytest.mark.parametrize("right", [False, None, 0])
def test_a_right_not_granted_makes_no_link_and_refuses_everything(make_client, twin, twin_server,
                                                                 right):
    c = make_client(twin.cls, twin.name, twin_server, connected=False,
                    **{f"auth_{twin.name}": right})
    assert c._enabled is False
    assert c._holvane.thread is None                 # no connection was ever started
    assert c.errors == []
    assert twin.subscribe(c, twin.sample_item) == (False, Error.MSG011)
    assert twin.subscribe_trades(c) == (False, Error.MSG011)
    assert c.errors == [Error.MSG011] * 2
    c.on_error = None
    assert c.get_current_server() == (False, Error.MSG011)
    assert c.get_server_list() == (False, Error.MSG011)
    assert twin.all_subscriptions(c) == []
    assert twin_server.connections == []


def test_a_subscription_without_a_socket_records_nothing(make_client, twin):
    c = make_client(twin.cls, twin.name, None)      # no server address: no socket
    ok, text = twin.subscribe_trades(c)
    assert ok is False and text.startswith(twin.failure_answer)
    assert c.errors == ["不允許連線", twin.failure_report + text[len(twin.failure_answer):]]
    assert twin.all_subscriptions(c) == []


def test_a_report_reaches_on_error_before_its_log_line(make_client, twin, monkeypatch):
    reports = ErrorsAndLog()
    monkeypatch.setattr(twin.module, "BackgroundLogger", reports.as_logger_class)
    c = make_client(twin.cls, twin.name, None, start=False)     # no server address: no socket
    c.on_error = reports.on_error
    c.start()
    ok, text = twin.subscribe_trades(c)
    failure = twin.failure_report + text[len(twin.failure_answer):]
    assert reports.said[:2] == [("error", "不允許連線"), ("log", "不允許連線")]
    assert reports.said[-2:] == [("error", failure), ("log", failure)]


def test_a_subscription_while_the_link_opens_fails_and_records_nothing(make_client, twin,
                                                                     twin_server):
    twin_server.hold_handshakes()                   # the connect stays in progress
    c = make_client(twin.cls, twin.name, twin_server, start=False)
    dropped = Calls()
    c.on_disonnected = dropped
    watch = sessions(c)
    c.start()
    wait_until(lambda: c._holvane.socket, what="the attempt's socket")
    # The link is not up: the write fails as on a connection not yet open,
    # and nothing is written on the connection about to open.
    assert twin.subscribe_trades(c) == (False, twin.failure_answer + "[Errno 32] Broken pipe")
    assert twin.all_subscriptions(c) == []
    twin_server.release_handshakes()
    watch.wait(1)
    # A later change is written at once, after the connect frame.
    assert twin.subscribe(c, twin.sample_item) == (True, "")
    conn = twin_server.wait_connection()
    probe = twin.listed(twin.sample_item)
    wait_until(lambda: probe in twin.registered(conn), what="the subscription")
    assert conn.frames[0][:1] == b"\x01"
    assert twin.registered(conn) == [probe]
    assert len(twin_server.connections) == 1 and dropped == []
    assert c.errors == [twin.failure_report + "[Errno 32] Broken pipe"]


@pytest.mark.parametrize("when", ["first connection", "reconnection"])
def test_before_the_connect_frame_a_query_is_refused_and_a_subscription_recorded(
        make_client, twin, twin_server, monkeypatch, when):
    # The link is up, but the connected handler has not written the connect
    # frame yet: nothing may reach the connection ahead of it.
    held = HeldConnection(armed=when == "first connection")
    monkeypatch.setattr(twin.module, "BackgroundLogger", held.as_logger_class)
    c = make_client(twin.cls, twin.name, twin_server, start=False)
    c.on_connected = Calls()                        # called once the session has begun
    c.start()
    if when == "reconnection":
        c.on_connected.wait(1)
        twin_server.wait_connects(1)
        c._holvane.reconnect_interval = 0.05
        held.arm()
        twin_server.connection.close()
    assert held.entered.wait(bound(5)), "the connected handler never ran"
    assert c._holvane.connected
    c.errors.clear()
    result = twin.query(c)
    assert (result.ok, result.error, result.data) == (False, Error.MSG014, None)
    assert c.errors == [Error.MSG014]
    assert twin.subscribe(c, twin.sample_item) == (True, "")
    assert twin.subscribed(c) == [twin.listed(twin.sample_item)]
    begun = len(c.on_connected)
    held.release()
    c.on_connected.wait(begun + 1)
    assert twin.query(c).ok is True
    conn = twin_server.connection
    assert conn.frames[0][:1] == b"\x01"
    assert twin.registered(conn) == [twin.listed(twin.sample_item)]    # by the replay
    assert len(twin_server.queries) == 1 and c.errors == [Error.MSG014]
    assert held.lines.count(twin.query_begin) == 2


ENDS = {"close": lambda c: c.close(), "start over the open link": lambda c: c.start()}
CALLS = {"query": lambda twin, c: twin.query(c),
         "subscription": lambda twin, c: twin.subscribe(c, twin.sample_item)}


@pytest.mark.parametrize("end", ENDS.values(), ids=ENDS.keys())
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_a_call_a_close_or_start_overlaps_after_its_begin_line_is_answered_as_on_a_closed_client(
        make_client, twin, twin_server, end, call):
    c = make_client(twin.cls, twin.name, twin_server)
    twin_server.hold_handshakes()   # a start's new connection stays in progress: no session
    log = c.logger = EndingLog(lambda: end(c), "begin")
    result = call(twin, c)
    twin_server.release_handshakes()
    assert log.ended()
    if isinstance(result, tuple):
        assert result == (False, Error.MSG011)
    else:
        assert (result.ok, result.error, result.data) == (False, Error.MSG011, None)
    assert c.errors == [Error.MSG011]
    assert twin.all_subscriptions(c) == []


def test_queries_refused_back_to_back_let_the_session_begin(make_client, twin, twin_server):
    # A caller that asks as soon as the link is connected, back to back,
    # is refused until the session begins; its refusals must leave the
    # connected handler its turns (without them it waited for every query:
    # thousands refused, the session begun only once they stopped).
    c = make_client(twin.cls, twin.name, twin_server, start=False)
    begun = threading.Event()
    c.on_connected = lambda *args: begun.set()
    refused, answered = [], []

    def ask_back_to_back():
        deadline = time.monotonic() + 5
        while not (c._holvane is not None and c._holvane.connected):   # as soon as it is
            assert time.monotonic() < deadline, "the link never connected"
        while not begun.is_set() and len(refused) < 100_000:
            result = twin.query(c)
            if result.ok:
                answered.append(result)
                return
            refused.append(result.error)

    asker = threading.Thread(target=ask_back_to_back)
    asker.start()
    c.start()
    assert begun.wait(bound(5)), "the session never began"
    asker.join(bound(5))
    assert not asker.is_alive()
    assert set(refused) <= {Error.MSG014}
    assert len(refused) < 50, f"{len(refused)} queries refused before the session began"
    assert twin.query(c).ok is True


# Cycles of the start/close test; more by hand: QUVO_CYCLES=200.
CYCLES = int(os.environ.get("QUVO_CYCLES", "40"))


def test_start_close_cycles_with_a_writing_thread_send_the_connect_frame_first(make_client, twin,
                                                                              twin_server):
    # A thread subscribes, unsubscribes and queries while the client starts
    # and while its link reconnects: each start connects at its first
    # attempt, and every connection reads the connect frame before anything
    # the thread writes.
    c = make_client(twin.cls, twin.name, twin_server, start=False)
    c.timeoutinterval = 0.1
    dropped = Calls()
    c.on_disonnected = dropped
    watch = sessions(c)
    answered = []
    for n in range(1, CYCLES + 1):
        c._usersettings = settings_for(twin.name, twin_server)   # close() let it go
        stop = threading.Event()

        def churn():
            while not stop.is_set():
                twin.subscribe(c, twin.sample_item)
                twin.unsubscribe(c, twin.sample_item)
                answered.append(twin.query(c).ok)

        t = threading.Thread(target=churn)
        t.start()
        try:
            c.start()
            c._holvane.reconnect_interval = 0.05
            watch.wait(2 * n - 1, timeout=4)                   # a retry would come 5 s later
            twin_server.wait_connection(2 * n - 1).close()    # the writer goes on meanwhile
            # a failed attempt retries after 0.05 s: this bounds a hang only
            watch.wait(2 * n, timeout=10)
            twin_server.wait_connects(2 * n)                  # read before the checks below
        finally:
            stop.set()
            t.join(bound(5))
        c.close()
    connections = twin_server.connections
    assert len(connections) == 2 * CYCLES and len(dropped) == CYCLES
    ahead = [conn.frames_before(b"\x01") for conn in connections]
    assert ahead == [0] * len(connections)
    assert True in answered


def test_subscriptions_during_reconnections_are_neither_lost_nor_sent_twice(make_client, twin,
                                                                           twin_server):
    client = make_client(twin.cls, twin.name, twin_server)
    if twin.name == "lomira":
        items = [(f"TX{chr(65 + i % 26)}{'ABCDEFGHIJKL'[i % 12]}{i % 10}",) for i in range(60)]
    else:
        items = [("CME", "ES", f"2026{m:02d}", "", str(s)) for m in range(1, 13) for s in range(4)]
    kept = subscribe_while_reconnecting(client, twin_server, lambda *item: twin.subscribe(client, item),
                                        items)
    listed = [twin.listed(item) for item in kept]
    assert twin.subscribed(client) == listed
    link = twin_server.connections[-1]
    wait_until(lambda: len(twin.registered(link)) >= len(listed), what="the registrations")
    assert sorted(twin.registered(link), key=repr) == sorted(listed, key=repr)
    # A later registration arrives: nothing more was on its way before it.
    assert twin.subscribe(client, twin.sample_item) == (True, "")
    probe = twin.listed(twin.sample_item)
    wait_until(lambda: probe in twin.registered(link), what="a later registration")
    assert sorted(twin.registered(link), key=repr) == sorted(listed + [probe], key=repr)


def test_a_closed_and_unreferenced_client_is_freed(workdir, twin, twin_server):
    c = twin.cls()
    c._usersettings = settings_for(twin.name, twin_server)
    c.on_tick_data_trade = c.get_server_list        # a cycle through a callback
    start_session(c)
    assert twin.subscribe(c, twin.sample_item) == (True, "")
    c.close()
    ref = weakref.ref(c)
    del c
    gc.collect()
    assert ref() is None



@pytest.mark.parametrize("name", list(stream_breaks(b"#")))
def test_a_broken_stream_is_reported_once_and_the_link_comes_back_subscribed(make_client, twin,
                                                                            twin_server, name):
    client = make_client(twin.cls, twin.name, twin_server)
    assert twin.subscribe(client, twin.sample_item) == (True, "")
    client.errors.clear()
    trades, dropped = Calls(), Calls()
    client.on_tick_data_trade, client.on_disonnected = trades, dropped
    tick = twin.trade_frame()
    per_frame = 20                                   # trades in one real-time frame
    send_with_break(twin_server.connection, tick * 2, stream_breaks(tick[:1])[name], tick * 400)
    sessions(client).wait(2)
    again = twin_server.wait_connection(2)
    wait_until(lambda: twin.registered(again) == [twin.listed(twin.sample_item)],
               what="the subscription again")
    assert len(trades) == 2 * per_frame
    again.send(tick * 3)
    wait_until(lambda: len(trades) == 5 * per_frame, what="the trades after the reconnection")
    assert len(client.errors) == 1 and len(dropped) == 1
    assert client.errors[0].startswith(twin.link_error_prefix + "malformed frame: head 0x")


def test_a_subclass_starts_with_every_callback_unset(twin, workdir):
    class Sub(twin.cls):
        pass

    client = Sub()
    try:
        callbacks = [name for name in twin.cls.__annotations__ if name.startswith("on_")]
        assert callbacks and {name: getattr(client, name) for name in callbacks} == \
            dict.fromkeys(callbacks)
    finally:
        client.close()
