"""The internal client base of the link-owning clients, through the smallest
client built on it (quvo.core._linkprobe.Probe), against the fake TCP server."""
import _thread
import gc
import queue
import threading
import time
import weakref
from types import SimpleNamespace

import pytest

import quvo.core._linkprobe as probe_module
from quvo.core._linkprobe import AnswerQueue, Probe
from quvo.core.holvane import Holvane
from tests.fakes import links
from tests.fakes.links import Recorder, wait_until
from tests.fakes.tcp_server import frame


def settings(port, **changes):
    values = dict(userid="U1", auth_probe=True, probe_default_serverip="127.0.0.1",
                  probe_default_serverport=port, intervalSeconds=60, probe_server_list={})
    values.update(changes)
    return SimpleNamespace(**values)


def log_lines(tmp_path):
    return links.log_lines(tmp_path, "probe.txt")


@pytest.fixture
def make_probe(tmp_path, monkeypatch):
    """Probe clients logging under tmp_path, recording their callbacks; all closed."""
    monkeypatch.chdir(tmp_path)
    made = []

    def make(port, **changes):
        p = Probe()
        p.rec = Recorder()
        p.on_error = p.rec.make("error")
        p.on_connected = p.rec.make("connected")
        p.on_disonnected = p.rec.make("disonnected")
        p._usersettings = settings(port, **changes)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def started(make_probe, tcp_server, **changes):
    p = make_probe(tcp_server.port, **changes)
    p.start()
    p._holvane.reconnect_interval = 0.2
    p.rec.wait("connected")
    return p, tcp_server.wait_connection()


# ---- start, connect, close ----

def test_start_connects_sends_the_login_frame_and_logs(make_probe, tcp_server, tmp_path):
    p, conn = started(make_probe, tcp_server)
    assert isinstance(p._holvane, Holvane)
    assert p._holvane.on_message == p._holvane_on_message
    assert conn.wait_frames(1)[0][0:1] == b"\x01" and b"U1" in conn.wait_frames(1)[0]
    assert p.rec.of("connected") == [()] and p.last_disconnect_status is False
    wait_until(lambda: log_lines(tmp_path)[:2] == [
        f"connecting to server 127.0.0.1 {tcp_server.port}", "recv connected"], what="log lines")


@pytest.mark.parametrize("changes, reported, connects", [
    ({"auth_probe": False}, [], False),
    ({"probe_default_serverip": None}, ["不允許連線"], False),
])
def test_start_without_right_or_address_connects_nowhere(make_probe, tcp_server, tmp_path,
                                                          changes, reported, connects):
    p = make_probe(tcp_server.port, **changes)
    p.start()
    assert p.rec.of("error") == reported
    assert p._holvane.thread is None
    wait_until(lambda: log_lines(tmp_path) == reported, what="log")


def test_close_stops_the_link_before_dropping_settings(make_probe, tcp_server):
    p, conn = started(make_probe, tcp_server)
    seen = []
    p._holvane.on_disonnected = lambda e: seen.append(p._usersettings)
    p.close()
    assert p._enabled is False and p._usersettings is None
    assert not p._holvane.receive_thread.is_alive() and p._holvane.enabled is False
    assert seen == []     # a closed link reports nothing
    # Handlers do nothing once closed: no settings needed, nothing reported.
    p._holvane_on_error(OSError("late"))
    p._holvane_on_disconnected("disonnected")
    assert p.rec.of("error") == [] and p.rec.of("disonnected") == []


def test_start_again_replaces_an_open_link(make_probe, tcp_server):
    p, conn = started(make_probe, tcp_server)
    first = p._holvane
    p.start()
    assert p._holvane is not first and first.enabled is False
    assert not first.receive_thread.is_alive()
    p.rec.wait("connected", 2)
    tcp_server.wait_connection(2)


# ---- link events and their rate-limited reports ----

class Clock:
    def __init__(self, now):
        self.now = now

    def time(self):
        return self.now


# (event, time) steps -> what reaches on_error; interval 60, a fresh client.
LINK_FAILURE_CASES = {
    "first failure: error text only, window starts": (
        [("fail", 1000)], ["_holvane_on_error -Exception boom"], 1000, False),
    "failures inside the window report nothing": (
        [("fail", 1000), ("fail", 1030), ("fail", 1060)], ["_holvane_on_error -Exception boom"],
        1000, False),
    "first failure after the window reports both, then silence": (
        [("fail", 1000), ("fail", 1061), ("fail", 1200)],
        ["_holvane_on_error -Exception boom"] * 2 + ["disconnected"], 1061, True),
    "a connection clears the status, keeps the stamp": (
        [("fail", 1000), ("fail", 1061), ("up", 1100), ("fail", 1110), ("fail", 1122)],
        ["_holvane_on_error -Exception boom"] * 2 + ["disconnected"]
        + ["_holvane_on_error -Exception boom", "disconnected"], 1122, True),
}


@pytest.mark.parametrize("steps, reports, stamp, status",
                         LINK_FAILURE_CASES.values(), ids=LINK_FAILURE_CASES.keys())
def test_link_failures_are_reported_at_a_limited_rate(make_probe, monkeypatch, steps, reports,
                                                      stamp, status):
    p = make_probe(1, auth_probe=False)
    p.start()                      # a logger and a link that never connects
    clock = Clock(0)
    monkeypatch.setattr(probe_module, "time", clock)
    p._holvane.socket = SimpleNamespace(sendall=lambda frame: None)
    for event, at in steps:
        clock.now = at
        if event == "fail":
            p._holvane_on_error(OSError("boom"))
            p._holvane_on_disconnected("disonnected")
        else:
            p._holvane_on_connected("recv connected")
    assert p.rec.of("error") == reports
    assert (p.last_disconnect_seconds, p.last_disconnect_status) == (stamp, status)
    assert len(p.rec.of("disonnected")) == sum(1 for e, _ in steps if e == "fail")


def test_callback_guard_reports_an_exception_and_skips_unset(make_probe):
    p = make_probe(1)

    def bad(*args):
        raise ValueError("bad " + repr(args))

    p._callback(bad, 1, 2)
    p._callback(None, 1)
    p._callback(0)
    p._callback(callback=p.rec.make("direct"))
    assert p.rec.of("error") == ["bad (1, 2)"] and p.rec.of("direct") == [()]
    with pytest.raises(SystemExit):
        p._callback(lambda: exit(3))


def test_connected_handler_failure_is_reported_and_logged(make_probe, tcp_server, tmp_path):
    p = make_probe(tcp_server.port, userid=12)     # no login frame for a number
    p.start()
    wait_until(lambda: p.rec.of("error"), what="report")
    assert p.rec.of("error")[0].startswith("holvane_on_connected -Exception ")
    assert p.rec.of("connected") == []
    wait_until(lambda: any(l.startswith("holvane_on_connected -Exception ")
                           for l in log_lines(tmp_path)), what="log")


def test_handler_methods_take_their_arguments_as_the_interpreter_does(make_probe):
    p = make_probe(1)
    with pytest.raises(TypeError, match=r"_holvane_on_error\(\) missing 1 required positional "
                                        r"argument: 'error'"):
        p._holvane_on_error()
    with pytest.raises(TypeError, match="unexpected keyword argument 'err'"):
        p._holvane_on_alive(err=1)
    with pytest.raises(TypeError, match=r"takes 2 positional arguments but 3 were given"):
        p._holvane_on_connected(1, 2)


# ---- frames: the native path ----

def test_every_frame_arrives_once_in_order_on_the_native_path(make_probe, tcp_server):
    p, conn = started(make_probe, tcp_server)
    p.keep = True
    frames = [frame(b"#" if i % 2 else b"$", b"%d" % i * (i % 7)) for i in range(2000)]
    frames.insert(1000, frame(b"\x13"))           # a heartbeat: not a message
    frames.insert(500, frame(b"!", b"dropped"))   # a head the client does not accept
    conn.send(b"".join(frames))
    wait_until(lambda: p.count == 2000, what="2000 frames")
    assert p.frames == [f for f in frames if f[:1] in (b"#", b"$")]


def test_replacing_on_message_leaves_the_native_path(make_probe, tcp_server):
    p, conn = started(make_probe, tcp_server)
    got = []
    p._holvane.on_message = got.append
    conn.send(frame(b"#", b"python"))
    wait_until(lambda: got, what="frame")
    assert got == [frame(b"#", b"python")] and p.count == 0
    p._holvane.on_message = p._holvane_on_message
    conn.send(frame(b"#", b"native"))
    wait_until(lambda: p.count == 1, what="native frame")


@pytest.mark.parametrize("body, ends_link", [(b"FAIL", False), (b"EXIT", True)])
def test_a_raising_frame_handler_reports_or_ends_the_link(make_probe, tcp_server, body, ends_link):
    p, conn = started(make_probe, tcp_server)
    conn.send(frame(b"#", body) + frame(b"#", b"after"))
    p.rec.wait("error")
    if ends_link:       # SystemExit: reported, then the link is made again
        p.rec.wait("disonnected")
        p.rec.wait("connected", 2)
        tcp_server.wait_connection(2)
        assert p._holvane.connected is True
    else:               # an Exception: reported, the link goes on with the next frame
        wait_until(lambda: p.count == 2, what="next frame")
        assert p.rec.of("error") == ["_holvane_on_error -Exception frame refused"]
        assert p._holvane.connected is True


def test_a_client_with_a_connected_link_lives_while_unreferenced(tcp_server, tmp_path,
                                                                 monkeypatch):
    monkeypatch.chdir(tmp_path)
    p = Probe()
    p._usersettings = settings(tcp_server.port)
    up = threading.Event()
    p.on_connected = up.set
    p.start()
    assert up.wait(links.bound(5)), "the session never began"
    conn = tcp_server.wait_connection()
    ref = weakref.ref(p)
    del p
    gc.collect()
    try:
        conn.send(frame(b"#", b"still here"))
        wait_until(lambda: ref() is not None and ref().count == 1, what="frame")
        assert ref()._holvane.receive_thread.is_alive()
    finally:
        ref().close()


# ---- the answer queue ----

def test_answer_queue_is_a_fifo_with_a_bounded_wait(make_probe, tcp_server):
    q = AnswerQueue()
    assert q.empty() and q.qsize() == 0
    q.put(1)
    q.put_nowait(None)
    assert (q.get(), q.get_nowait(), q.qsize()) == (1, None, 0)
    with pytest.raises(queue.Empty):
        q.get(timeout=0.05)
    with pytest.raises(queue.Empty):
        q.get(block=False)
    with pytest.raises(ValueError):
        q.get(timeout=-1)
    threading.Timer(0.05, q.put, args=("late",)).start()
    assert q.get(timeout=links.bound(2)) == "late"
    p, conn = started(make_probe, tcp_server)
    conn.send(frame(b"$", b"ANSW1"))
    assert p.wait_answer(2) == frame(b"$", b"ANSW1")
    assert p.wait_answer(0.05) is None


def test_a_wait_on_the_answer_queue_is_interrupted_by_ctrl_c(ctrl_c_raises):
    q = AnswerQueue()
    timer = threading.Timer(0.1, _thread.interrupt_main)
    timer.start()
    started_at = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        q.get(timeout=5)
    assert time.monotonic() - started_at < 2
    timer.join()


def test_a_cycle_through_the_answer_queue_is_freed():
    q = AnswerQueue()

    class Item:
        pass

    item = Item()
    item.q = q
    q.put(item)
    ref = weakref.ref(q)
    del q, item
    gc.collect()
    assert ref() is None


class SubProbe(Probe):
    pass


@pytest.mark.parametrize("make", [lambda: Probe.__new__(Probe), lambda: SubProbe.__new__(SubProbe),
                                  lambda: Probe.__new__(SubProbe)],
                         ids=["Probe", "a subclass", "a subclass through Probe.__new__"])
def test_the_count_of_a_probe_never_built_is_refused_as_its_property_refuses_it(make):
    """_count_of takes its probe through pybind11's own conversion, which
    hands over a never-built object's unset memory: refused instead."""
    never_built = make()
    with pytest.raises(TypeError) as by_property:
        never_built.count
    with pytest.raises(TypeError) as by_function:
        probe_module._count_of(never_built)
    assert str(by_function.value) == str(by_property.value)


def test_the_count_of_a_built_probe_or_of_another_object(make_probe):
    assert probe_module._count_of(make_probe(9)) == 0
    with pytest.raises(TypeError, match="Probe"):
        probe_module._count_of(object())
