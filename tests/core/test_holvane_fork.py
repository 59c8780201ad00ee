"""A link in a child forked while threads of the parent write on it: the
child's close() never waits for a lock a thread of the parent held at the
fork, and its write is refused at once, as on a closed link.

The process is pinned to one CPU, so that a writer is often switched out
in the middle of its write, holding the connection's locks, when the main
thread forks. Each child ends under an alarm: one that hangs dies of it and
is counted. The forking runs in a program of its own, so that a hang or a
crash fails the test instead of the run."""
import pytest

from tests.core.test_holvane_threads import run_program

FORKS_WHILE_WRITING = '''
import errno, socket
what, seconds, writers = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
FRAME, CHILD, LAST = (frame(b"#", body * 200) for body in (b"w", b"c", b"z"))
ALARM = 3.0           # seconds a child may take before it counts as hung
IN_FLIGHT = 16        # children forked and not yet ended, at most

# The server: reads the stream as a row of whole frames of one length,
# counting those that are not the writers' (a child's, the last one's).
listener = socket.create_server(("127.0.0.1", 0))
foreign, last = [], threading.Event()

def serve():
    conn, _ = listener.accept()
    rest = b""
    while True:
        data = conn.recv(1 << 18)
        if not data:
            return
        rest += data
        n = len(rest) // len(FRAME) * len(FRAME)
        whole, rest = rest[:n], rest[n:]
        if whole.count(FRAME) * len(FRAME) != n:
            for i in range(0, n, len(FRAME)):
                got = whole[i:i + len(FRAME)]
                if got == LAST:
                    last.set()
                elif got != FRAME:
                    foreign.append(got)

threading.Thread(target=serve, daemon=True).start()
up, errors = threading.Event(), []
link = Holvane("127.0.0.1", listener.getsockname()[1], None, set(), 30, 5,
               on_connected=lambda _: up.set(), on_error=errors.append)
link.connect()
assert up.wait(10)
sock = link.socket
stop = threading.Event()

def write():
    while not stop.is_set():
        sock.sendall(FRAME)

def in_child():
    signal.setitimer(signal.ITIMER_REAL, ALARM)   # SIGALRM ends a child that hangs
    code = 0
    if what == "write":
        began = time.monotonic()
        try:
            sock.sendall(CHILD)
            code = 3                              # written into the parent's stream
        except OSError as e:
            code = 0 if e.errno == errno.EBADF and time.monotonic() - began < 1 else 4
    link.close()
    os._exit(code)

threads = [threading.Thread(target=write) for _ in range(writers)]
for t in threads:
    t.start()
ends, children = {}, set()

def reap(wait):
    for pid in list(children):
        ended, status = os.waitpid(pid, 0 if wait else os.WNOHANG)
        if ended:
            children.discard(pid)
            end = (f"exit {os.WEXITSTATUS(status)}" if os.WIFEXITED(status)
                   else "hung" if os.WTERMSIG(status) == signal.SIGALRM
                   else f"signal {os.WTERMSIG(status)}")
            ends[end] = ends.get(end, 0) + 1
            if wait:
                return

deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    pid = os.fork()
    if pid == 0:
        in_child()
    children.add(pid)
    reap(False)
    while len(children) >= IN_FLIGHT:
        reap(True)
while children:
    reap(True)
stop.set()
for t in threads:
    t.join(10)
sock.sendall(LAST)
arrived = last.wait(10)
link.close()
print(json.dumps({"ends": ends, "foreign": len(foreign), "last arrived": arrived,
                  "errors": [repr(e) for e in errors]}))
'''


# Seconds of forking, and threads writing meanwhile: a few hundred to a
# thousand forks, where a child that waits for a lock held at the fork
# showed within a few hundred.
SECONDS, WRITERS = 4.0, 2


@pytest.mark.forks
@pytest.mark.fork_without_exec
@pytest.mark.timeout(120)
@pytest.mark.parametrize("what", ["close", "write"])
def test_children_forked_while_threads_write_never_hang_on_the_link(what):
    # Each child closes the link it inherited ("close"), or first writes on
    # it ("write"): the write fails at once with EBADF, as on a closed link.
    # None hangs; the parent's stream holds the writers' frames only, and
    # its next frame arrives.
    result = run_program(FORKS_WHILE_WRITING, what, SECONDS, WRITERS, timeout=90)
    forks = sum(result["ends"].values())
    assert forks >= 100, result
    assert result["ends"] == {"exit 0": forks}, result
    assert result["foreign"] == 0 and result["last arrived"], result
    assert result["errors"] == [], result


FORK_IN_A_CALLBACK = '''
from tests.fakes.forks import child_exit_code
server = FakeTcpServer()
got, up, children = [], threading.Event(), []

def on_message(data):
    got.append(data)
    if len(got) == 1:
        pid = os.fork()        # the child goes on from here, on its copy of this thread
        if pid:
            children.append(pid)

link = Holvane("127.0.0.1", server.port, None, {b"#"}, 30, 5, on_connected=lambda _: up.set(),
               on_message=on_message)
link.connect()
assert up.wait(10)
conn = server.wait_connection()
conn.send(frame(b"#", b"0"))
wait_until(lambda: children, 10, "the fork")
for i in range(1, 50):
    conn.send(frame(b"#", str(i).encode()))
wait_until(lambda: len(got) == 50, 10, "every frame")
print(json.dumps({"frames": [f[50:-1].decode() for f in got], "child": child_exit_code(children[0])}))
link.close()
server.close()
'''


@pytest.mark.forks
@pytest.mark.fork_without_exec
def test_a_child_forked_in_a_callback_stops_reading_the_parents_stream():
    # The child returns from the callback on its copy of the receive thread:
    # that thread reads nothing more (the frames are the parent's) and ends,
    # and the child with it. The parent's link reads every frame.
    result = run_program(FORK_IN_A_CALLBACK, timeout=30)
    assert result == {"frames": [str(i) for i in range(50)], "child": 0}
