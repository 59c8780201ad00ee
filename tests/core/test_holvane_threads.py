"""The threads of a Holvane link: their list holds whatever Python code runs
while it is looked at, and close() ends the link and waits for them
wherever a program calls it: racing other closers, in a signal handler run
inside a thread's start(), after Ctrl-C cut an earlier close(), after a
start() that raised.

The cases that could crash the interpreter or hang it run in a program of
their own, so that a crash or a hang fails the test instead of the run."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import quvo
from tests.fakes.forks import child_exit_code
from tests.fakes.links import HEAD_REAL, receive_threads
from tests.fakes.tcp_server import frame

ROOT = Path(__file__).resolve().parents[2]

PRELUDE = '''
import json, os, random, signal, sys, threading, time
from quvo.core.holvane import Holvane
from tests.fakes.links import receive_threads, wait_until
from tests.fakes.tcp_server import FakeTcpServer, frame

def no_link_thread_runs(link):
    return (not link.thread.is_alive() and
            (link.receive_thread is None or not link.receive_thread.is_alive()) and
            receive_threads() == [])
'''


def run_program(body, *args, timeout=60):
    """Run `body` (after PRELUDE) in a Python program of its own and return
    what it printed last, as JSON. A crash or a hang fails the test."""
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    path = [str(Path(quvo.__file__).parent.parent), str(ROOT)] + inherited
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    source = PRELUDE + textwrap.dedent(body)
    try:
        done = subprocess.run([sys.executable, "-c", source, *map(str, args)], cwd=ROOT, env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the program hung for {timeout} s; its errors: {e.stderr!r}")
    assert done.returncode == 0, f"the program ended with {done.returncode}: {done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- the list of threads while Python code runs ----

RACING_CYCLES = '''
seed = int(sys.argv[1])
rnd = random.Random(seed)
is_alive = threading.Thread.is_alive

def switching_is_alive(self):
    time.sleep(0.0005)            # the interpreter switches threads here, as at any switch interval
    return is_alive(self)

threading.Thread.is_alive = switching_is_alive

server = FakeTcpServer()
link = Holvane("127.0.0.1", server.port, None, set(), 30, 0.001)   # reconnects at once
raised, done = [], threading.Event()

def closer(r):
    while not done.wait(r.uniform(0, 0.005)):
        try:
            link.close()
        except BaseException as e:   # recorded: close() must not raise
            raised.append(repr(e))

def writer():
    while not done.wait(0.001):
        sock = link.socket
        try:
            if sock is not None:
                sock.sendall(frame(b"#", b"w"))
        except OSError:
            pass

helpers = [threading.Thread(target=closer, args=(random.Random(seed * 10 + i),)) for i in range(2)]
helpers.append(threading.Thread(target=writer))
for t in helpers:
    t.start()
end = time.monotonic() + 3.0
cycles = 0
try:
    while time.monotonic() < end:
        cycles += 1
        link.enabled = True
        link.connect()
        done.wait(rnd.uniform(0, 0.005))
        if server.connection is not None:
            server.connection.reset()          # the receive thread reconnects, starting threads
            done.wait(rnd.uniform(0, 0.01))
        try:
            link.close()
        except BaseException as e:
            raised.append(repr(e))
finally:
    done.set()
    for t in helpers:
        t.join(15)
link.close()
print(json.dumps({"cycles": cycles, "raised": raised, "ended": no_link_thread_runs(link)}))
server.close()
'''


def test_connect_close_cycles_racing_closers_while_python_runs_in_each_look_at_a_thread():
    # A thread's is_alive() lets other threads run (as any Python code may)
    # while connect() and close() on three threads, a writer, server resets
    # and the reconnections they cause change the link's threads: nothing
    # crashes, no close() raises, and after the last close() no thread of
    # the link runs. Four seeds, each in a program of its own, at once.
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda seed: run_program(RACING_CYCLES, seed), range(1, 5)))
    for result in results:
        assert result["cycles"] > 0
        assert result["raised"] == []
        assert result["ended"]


# ---- close() in a signal handler run inside a thread's start() ----

HANDLER_IN_START = '''
where = sys.argv[1]
server = FakeTcpServer()
connected = []
link = Holvane("127.0.0.1", server.port, None, set(), 30, 0.2,
               on_connected=lambda *a: connected.append(1))
main = threading.get_ident()
armed, handled, report = [True], threading.Event(), {}

def on_term(signum, frame_):
    began = time.monotonic()
    try:
        link.close()
    except BaseException as e:
        report["raised"] = repr(e)
    report["seconds"] = time.monotonic() - began
    handled.set()

signal.signal(signal.SIGTERM, on_term)

def connect_thread(t):
    """True for the first connect thread only."""
    if armed and getattr(t._target, "__name__", "") == "_connect":
        armed.clear()
        return True
    return False

if where == "before the thread is made":
    start = threading.Thread.start

    def start_with_signal(self):
        if connect_thread(self):
            signal.raise_signal(signal.SIGTERM)    # the handler runs here, inside the start
        return start(self)

    threading.Thread.start = start_with_signal
else:
    boot = threading.Thread._bootstrap_inner

    def boot_with_signal(self):
        if connect_thread(self):
            # The starting thread is still waiting for this one to begin:
            # the handler runs in that wait.
            signal.pthread_kill(main, signal.SIGTERM)
            handled.wait(10)
        boot(self)

    threading.Thread._bootstrap_inner = boot_with_signal

link.connect()
report["handled"] = handled.is_set()
link.close()
report["ended"] = no_link_thread_runs(link)
report["connected"] = len(connected)
report["connections"] = len(server.connections)
print(json.dumps(report))
server.close()
'''


@pytest.mark.parametrize("where", ["before the thread is made", "while start() waits for the thread"])
def test_close_in_a_signal_handler_inside_the_start_of_the_connect_thread(where):
    # A SIGTERM handler calls close() while connect() starts its thread: it
    # returns within its bound, without raising; connect() returns; the
    # thread started ends without connecting, and a later close() joins it.
    report = run_program(HANDLER_IN_START, where, timeout=30)
    assert report["handled"] and "raised" not in report
    assert report["seconds"] < 3
    assert report["ended"]
    assert report["connected"] == 0 and report["connections"] == 0


# ---- after Ctrl-C cut a close() ----

def test_a_close_after_an_interrupted_one_waits_for_the_callback(make_link, tcp_server, ctrl_c_raises):
    # Ctrl-C ends a close() that waits for a receive thread held in a
    # callback; the next close() waits until the callback has returned, and
    # then no thread of the link runs.
    link = make_link(tcp_server.port)
    link.connect()
    link.rec.wait("connected")
    conn = tcp_server.wait_connection()
    entered, release, returned = threading.Event(), threading.Event(), []

    def on_message(_):
        entered.set()
        release.wait(10)
        returned.append(True)

    link.on_message = on_message
    conn.send(frame(HEAD_REAL))
    assert entered.wait(5)
    interrupt = threading.Timer(0.2, signal.pthread_kill, (threading.get_ident(), signal.SIGINT))
    interrupt.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            link.close()
    finally:
        interrupt.cancel()
    releaser = threading.Timer(0.2, release.set)
    releaser.start()
    try:
        link.close()
        assert returned == [True], "close() returned while the callback still ran"
        assert not link.receive_thread.is_alive() and receive_threads() == []
    finally:
        release.set()


# ---- a start() that raised ----

# How Ctrl-C may cut the start of the connect thread: `cut(start, thread)`
# runs the start (the real one) and raises KeyboardInterrupt where it is
# cut; whether the thread was made then.
THREAD_MAKER = "_start_joinable_thread" if hasattr(threading, "_start_joinable_thread") \
    else "_start_new_thread"


def cut_after_the_start(start, thread, monkeypatch):
    start(thread)
    raise KeyboardInterrupt


def cut_before_the_start(start, thread, monkeypatch):
    raise KeyboardInterrupt


def cut_before_the_thread_is_made(start, thread, monkeypatch):
    # Listed by threading.enumerate() from here on, but never made.
    monkeypatch.setattr(threading, THREAD_MAKER, lambda *args, **kwargs: _raise(KeyboardInterrupt))
    try:
        start(thread)
    finally:
        monkeypatch.undo()


def cut_in_the_wait_for_the_thread(start, thread, monkeypatch):
    # Made, and not yet begun when start() raises.
    wait = threading.Event.wait

    def cut_wait(event, timeout=None):
        caller = sys._getframe(1)
        if caller.f_code.co_name == "start" and caller.f_locals.get("self") is thread:
            raise KeyboardInterrupt
        return wait(event, timeout)

    monkeypatch.setattr(threading.Event, "wait", cut_wait)
    try:
        start(thread)
    finally:
        monkeypatch.undo()


def _raise(kind):
    raise kind


CUTS = {"after the thread was made": (cut_after_the_start, True),
        "before": (cut_before_the_start, False),
        "before the thread is made, listed": (cut_before_the_thread_is_made, False),
        "in the wait for the thread, made": (cut_in_the_wait_for_the_thread, True)}


@pytest.mark.parametrize("cut", CUTS)
def test_close_joins_a_thread_whose_start_raised(make_link, tcp_server, monkeypatch, cut):
    # KeyboardInterrupt out of the start of the connect thread, wherever it
    # cuts the start: connect() raises it, and close() returns once that
    # thread, if one was made, has ended, though its target began only
    # after close() had begun; when none was made, at once.
    start, run = threading.Thread.start, threading.Thread.run
    cut_start, made = CUTS[cut]
    release = threading.Event()

    def connect_thread(t):
        return getattr(t._target, "__name__", "") == "_connect"

    def interrupted_start(self):
        if not connect_thread(self):
            return start(self)
        with pytest.MonkeyPatch.context() as patch:
            cut_start(start, self, patch)

    def held_run(self):
        if connect_thread(self):
            release.wait(10)
        run(self)

    monkeypatch.setattr(threading.Thread, "start", interrupted_start)
    monkeypatch.setattr(threading.Thread, "run", held_run)
    link = make_link(tcp_server.port)
    with pytest.raises(KeyboardInterrupt):
        link.connect()
    releaser = threading.Timer(0.2, release.set)
    releaser.start()
    began = time.monotonic()
    try:
        link.close()
        assert not link.thread.is_alive()
        assert receive_threads() == []
        if made:
            assert release.is_set(), "close() returned before the thread's target began"
        else:
            assert time.monotonic() - began < 4   # nothing to wait for: not the wait for a thread to begin
    finally:
        release.set()
        threading._limbo.pop(link.thread, None)   # a thread never made stays listed


# ---- in a forked child ----

@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_closes_an_inherited_link_without_waiting_for_the_parents_threads(
        make_link, tcp_server):
    # The child has none of the parent's link threads, which will never say
    # there that they ended: its close() returns at once.
    link = make_link(tcp_server.port)
    link.connect()
    link.rec.wait("connected")
    pid = os.fork()
    if pid == 0:
        try:
            link.close()
            os._exit(0)
        except BaseException:
            os._exit(1)
    assert child_exit_code(pid) == 0


def test_close_returns_when_a_started_thread_never_runs_its_target(make_link, tcp_server, monkeypatch):
    # A thread that ends before its target runs (as one that fails in its
    # start-up would) never says it ended: close() returns all the same.
    run = threading.Thread.run

    def run_nothing(self):
        if getattr(self._target, "__name__", "") != "_connect":
            run(self)

    monkeypatch.setattr(threading.Thread, "run", run_nothing)
    link = make_link(tcp_server.port)
    link.connect()
    link.close()
    assert not link.thread.is_alive()
    assert link.rec.events == []
