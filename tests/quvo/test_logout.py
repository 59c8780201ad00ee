"""Logout, the six error relays and the callback guard; a logout cut by
Ctrl-C still closes every client, and a program whose logout was cut ends."""

import os
import signal
import subprocess
import sys
import threading
import time
import types
from pathlib import Path

import pytest

import quvo
from quvo.quvo import Quvo
from tests.fakes.account_server import FakeAccountServer
from tests.fakes.forks import child_exit_code
from tests.fakes.links import bound, receive_threads
from tests.fakes.quote_server import DomesticQuoteServer, ForeignQuoteServer
from tests.fakes.trading_server import FakeTradingServer
from tests.quvo.conftest import CLIENT_NAMES, CLOSE_ORDER, Calls, log_lines, own

ROOT = Path(__file__).resolve().parents[2]


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def test_logout_without_login_closes_the_clients_and_writes_nothing(quvo, recording_clients,
                                                                     journal, workdir):
    assert quvo.logout() is None
    assert journal == [("close", name) for name in CLOSE_ORDER]
    assert quvo.login_status_flag is False
    assert (quvo.logger, quvo._usersettings) == (None, None)
    assert not (workdir / "logs").exists()


def test_logout_after_login(quvo, api, recording_clients, journal, workdir):
    assert login(quvo, api).ok
    jarnou, relay = quvo.jarnou, quvo.kovrin.on_error
    journal.clear()
    quvo.logout()
    quvo.logout()
    assert journal == [("close", name) for name in CLOSE_ORDER] * 2
    assert (quvo.login_status_flag, quvo.logger, quvo._usersettings) == (False, None, None)
    assert quvo.jarnou is jarnou and quvo.kovrin.on_error == relay
    assert log_lines(workdir)[-2:] == ["login -OK", "logout"]
    assert login(quvo, api).ok  # the same clients start again
    assert [e[:2] for e in journal[-6:]] == [("start", n) for n in CLIENT_NAMES]


@pytest.mark.parametrize("raised", [
    {"kovrin": KeyboardInterrupt()},
    {"rindal": RuntimeError("stuck"), "gessup": KeyboardInterrupt(), "zentab": SystemExit(3)},
    {"sarnel": SystemExit(3), "lomira": KeyboardInterrupt()},
], ids=["Ctrl-C in the first", "an error, then Ctrl-C, then an exit", "an exit, then Ctrl-C"])
def test_an_interrupted_logout_closes_every_client_then_raises_the_first(
        quvo, api, recording_clients, journal, workdir, raised):
    # Whatever a client's close() raises, every later client is still
    # closed and the facade logged out (its log closed), as by any logout;
    # then the first exception goes on, the later ones are dropped.
    assert login(quvo, api).ok
    journal.clear()
    for name, exc in raised.items():
        recording_clients[name].fail_close = exc
    first = next(iter(raised.values()))
    try:
        with pytest.raises(type(first)) as caught:
            quvo.logout()
    finally:
        for name in raised:
            recording_clients[name].fail_close = None
    assert caught.value is first and caught.traceback  # with the traceback of its raise
    assert journal == [("close", name) for name in CLOSE_ORDER]
    assert (quvo.login_status_flag, quvo.logger, quvo._usersettings) == (False, None, None)
    assert log_lines(workdir)[-1] == "logout"
    journal.clear()
    assert quvo.logout() is None                            # a second logout closes them again
    assert journal == [("close", name) for name in CLOSE_ORDER]


def test_logout_closes_the_log_of_a_failed_login(quvo, api, workdir):
    assert not quvo.login(api.url, "", "", "p", "c").ok
    assert quvo.logger is not None
    quvo.logout()
    assert quvo.logger is None
    assert log_lines(workdir)[-1] == "login -使用者密碼未設定!"


@pytest.mark.parametrize("name", CLIENT_NAMES)
@pytest.mark.parametrize("error, text", [("x", "x"), (ConnectionError("link down"), "link down"),
                                         (5, "5")])
def test_relays_log_and_pass_on_with_the_clients_name(quvo, api, errors, workdir, name, error,
                                                      text):
    assert login(quvo, api).ok
    errors.clear()
    relay = getattr(quvo, f"{name}_on_error")
    assert relay(error) is None
    assert errors == [f"{name}_on_error {text}"]
    quvo.logout()
    assert f"{name}_on_error {text}" in log_lines(workdir)


def test_relays_without_logger_or_on_error(quvo, errors, workdir):
    quvo.kovrin_on_error(error="after logout")
    assert errors == ["kovrin_on_error after logout"]
    quvo.on_error = None
    quvo.gessup_on_error("nobody hears this")
    quvo.on_error = False
    with pytest.raises(TypeError):
        quvo.lomira_on_error("x")
    assert not (workdir / "logs").exists()


def test_callback_guard(quvo, api, workdir):
    calls = []
    assert quvo._callback(None, 1) is None
    quvo._callback(lambda a, b: calls.append((a, b)), 1, 2)
    assert calls == [(1, 2)]

    def broken():
        raise ValueError("bad")

    assert quvo._callback(broken) is None  # no logger yet: nothing to write, nothing raised
    assert login(quvo, api).ok
    assert quvo._callback(broken) is None
    quvo.logout()
    assert log_lines(workdir).count("_callback bad") == 1
    with pytest.raises(KeyboardInterrupt):
        quvo._callback(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))


def test_relays_from_another_thread_while_logging_in_and_out(quvo, api, errors):
    import threading

    stop = threading.Event()
    failures = []

    def client_thread():
        while not stop.is_set():
            try:
                quvo.zentab_on_error("link down")
            except Exception as exc:  # a relay must never fail for a logout
                failures.append(exc)

    t = threading.Thread(target=client_thread)
    t.start()
    try:
        for _ in range(3):
            assert login(quvo, api).ok
            quvo.logout()
    finally:
        stop.set()
        t.join(bound(5))
    assert failures == [] and "zentab_on_error link down" in errors
    assert set(own(errors)) == set()


# ---- a logout cut by Ctrl-C, with every client logged in on its server ----

@pytest.fixture
def servers(api, cert_authority, trust_test_ca):
    """A server for every client: the domestic quote server of `api`, a
    foreign quote server, two trading servers and two account servers;
    `api`'s login answer grants every client and names them. The quote
    servers hand their connection to `servers.on_connect` (none: nothing),
    called on the connect frame."""
    tcp = {"lomira": api.quotes}
    with ForeignQuoteServer() as foreign, FakeTradingServer() as domestic, \
            FakeTradingServer() as overseas, FakeAccountServer(cert_authority) as rindal, \
            FakeAccountServer(cert_authority) as gessup:
        tcp.update(zentab=foreign, kovrin=domestic, sarnel=overseas)
        for name, srv in tcp.items():
            api.login.update({f"auth_{name}": True, f"{name}_default_serverip": srv.host,
                              f"{name}_default_serverport": srv.port})
        api.login.update(auth_rindal=True, auth_gessup=True, rindal_default_serverip=rindal.url,
                         gessup_default_serverip=gessup.url, rindal_limit_counts=0,
                         gessup_limit_counts=0)
        yield types.SimpleNamespace(tcp=tcp, ca_path=cert_authority.ca_path)


def every_server_read_the_end(servers):
    """Every connection of the link servers was ended by the client with
    the end of the stream (no reset)."""
    for name, srv in servers.tcp.items():
        assert srv.connections, f"the {name} server was never connected"
        for conn in srv.connections:
            conn.wait_peer_closed(bound(5))
            assert not conn.was_reset(), f"the {name} connection was reset"


# Logs in with every client and logs out while the domestic quote client's
# link is held in a slow callback (`where`: on_connected, or a tick's
# callback, whose tick the server sends on the connect frame). Once
# logout() waits for that callback (its link's stop event is set), the
# program is sent SIGINT `interrupts` times, 1 ms apart; the callback
# returns 2 s later.
LOGOUT_PROGRAM = """
import os, signal, sys, threading, time
from quvo.quvo import Quvo

signal.signal(signal.SIGINT, signal.default_int_handler)
url, where, interrupts = sys.argv[1], sys.argv[2], int(sys.argv[3])
q = Quvo()
up = {name: threading.Event() for name in ("lomira", "zentab", "kovrin", "sarnel")}
for name, event in up.items():
    getattr(q, name).on_connected = lambda *args, event=event: event.set()

def slow(*args):
    up["lomira"].set()
    q.lomira._holvane.stop_event.wait(60)
    for n in range(interrupts):
        if n:
            time.sleep(0.001)
        os.kill(os.getpid(), signal.SIGINT)
    time.sleep(2)
    print("callback returned", time.monotonic(), flush=True)

setattr(q.lomira, where, slow)
r = q.login(url, "A123456789", "pw", "", "")
assert r.ok, r.error
assert all(event.wait(30) for event in up.values()), "a client never connected"
print("logging out", flush=True)
try:
    q.logout()
except KeyboardInterrupt:
    print("logout raised KeyboardInterrupt", flush=True)
"""


# The program's start forks this process, and a fork holds every open
# logger's locks: more than ThreadSanitizer's deadlock detector can track.
@pytest.mark.forks
@pytest.mark.timeout(120)
@pytest.mark.parametrize("interrupts", [1, 2], ids=["one Ctrl-C", "two Ctrl-C 1 ms apart"])
@pytest.mark.parametrize("where", ["on_connected", "on_tick_data_trade"])
def test_a_program_whose_logout_is_interrupted_ends_once_the_callback_returns(
        api, servers, workdir, where, interrupts):
    tick = DomesticQuoteServer.real_frame(["21x@1"])
    api.quotes.on_frame = lambda conn, data: data[:1] == b"\x01" and conn.send(tick)
    package = Path(os.path.abspath(quvo.__file__)).parent.parent
    env = dict(os.environ, REQUESTS_CA_BUNDLE=servers.ca_path,
               PYTHONPATH=os.pathsep.join([str(package), str(ROOT)]))
    program = subprocess.Popen([sys.executable, "-c", LOGOUT_PROGRAM, api.url, where,
                                str(interrupts)], cwd=workdir, env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        out, err = program.communicate(timeout=bound(40))
        ended = time.monotonic()
    except subprocess.TimeoutExpired:
        program.kill()
        out, err = program.communicate()
        pytest.fail(f"the program never ended; it printed {out!r}, {err[-2000:]!r}")
    lines = out.splitlines()
    assert "logging out" in lines, err[-3000:]
    returned = [float(line.split()[-1]) for line in lines if line.startswith("callback returned")]
    if returned:
        assert ended - returned[0] < bound(5), "the program ran on after the callback returned"
    else:
        # The second Ctrl-C came once logout() had returned: it cut the
        # interpreter's wait for the link thread at exit, as in any program.
        assert interrupts == 2 and "_shutdown" in err, err[-3000:]
    if interrupts == 1:
        assert program.returncode == 0 and "logout raised KeyboardInterrupt" in lines, err[-3000:]
    assert "Fatal Python error" not in err and "terminate called" not in err
    every_server_read_the_end(servers)


def test_a_second_logout_waits_for_the_callback_the_interrupted_one_left(
        quvo, api, servers, ctrl_c_raises):
    # Ctrl-C cuts logout() while it waits for the domestic quote client's
    # on_connected: every client is closed all the same (each link has sent
    # the end of its stream) and the facade is logged out. The next
    # logout() returns once the callback has returned, and then no thread
    # of any link runs.
    up = {name: threading.Event() for name in ("zentab", "kovrin", "sarnel")}
    for name, event in up.items():
        getattr(quvo, name).on_connected = lambda *args, event=event: event.set()
    entered, release, returned = threading.Event(), threading.Event(), []

    def slow(*args):
        entered.set()
        quvo.lomira._holvane.stop_event.wait(bound(30))
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        release.wait(bound(30))
        returned.append(True)

    quvo.lomira.on_connected = slow
    assert login(quvo, api).ok
    assert entered.wait(bound(5)) and all(e.wait(bound(5)) for e in up.values())
    links = [getattr(quvo, name)._holvane for name in servers.tcp]
    try:
        with pytest.raises(KeyboardInterrupt):
            quvo.logout()
        assert (quvo.login_status_flag, quvo.logger, quvo._usersettings) == (False, None, None)
        assert all(getattr(quvo, name)._enabled is False for name in CLIENT_NAMES)
        for srv in servers.tcp.values():
            srv.connection.wait_peer_closed(bound(5))
        assert quvo.lomira._holvane.thread.is_alive() and returned == []
        threading.Timer(0.2, release.set).start()
        assert quvo.logout() is None
        assert returned == [True], "logout() returned while the callback still ran"
        for link in links:
            assert not link.thread.is_alive() and not link.receive_thread.is_alive()
        assert receive_threads() == []
    finally:
        release.set()
    every_server_read_the_end(servers)


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_logout_in_a_forked_child_leaves_the_parent_logged_in(quvo, api, servers):
    # The child's logout() closes its own copies only, whatever the parent's
    # threads were doing at the fork: it ends at once, and every connection
    # goes on for the parent, which later ends each with the end of the stream.
    up = {name: threading.Event() for name in servers.tcp}
    for name, event in up.items():
        getattr(quvo, name).on_connected = lambda *args, event=event: event.set()
    assert login(quvo, api).ok
    assert all(event.wait(bound(10)) for event in up.values())
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            signal.alarm(5)
            quvo.logout()
            code = 0 if quvo.login_status_flag is False else 2
        finally:
            os._exit(code)
    assert child_exit_code(pid) == 0
    try:
        assert quvo.login_status_flag is True
        for name, srv in servers.tcp.items():
            conn = srv.connection
            assert len(srv.connections) == 1 and not conn.peer_closed.is_set(), name
    finally:
        quvo.logout()
    every_server_read_the_end(servers)
