"""A program ends as it would without the package while a daemon thread is
blocked in one of the package's waits: with its own exit status, and
without the abort that a thread taken back by the ending interpreter could
cause. Each case is a small program run 20 times; it exits with status 7
through sys.exit while its daemon thread waits."""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import quvo

ROOT = Path(__file__).resolve().parent.parent
RUNS = 20
STATUS = 7

# Shared by every program: `daemon(f, *args)` starts f on a daemon thread
# and returns once the thread sleeps in the kernel (blocked in its wait, not
# waiting for the interpreter's lock, which this thread keeps releasing);
# the end of the program leaves the daemon threads time to take that lock.
PRELUDE = '''
import atexit, os, sys, threading, time

# A program whose own steps fail ends at once, status 1, its traceback
# printed: the threads of the links it started are no daemons and would
# keep it alive for good.
def fail_fast(kind, value, tb, print_exception=sys.__excepthook__):
    print_exception(kind, value, tb)
    sys.stderr.flush()
    os._exit(1)

sys.excepthook = fail_fast

def blocked(thread):
    try:
        with open(f"/proc/self/task/{thread.native_id}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return False

def until_blocked(thread):
    deadline = time.monotonic() + 10
    seen = 0
    while seen < 3 and time.monotonic() < deadline:
        seen = seen + 1 if blocked(thread) else 0
        time.sleep(0.005)

def daemon(f, *args):
    started = threading.Event()
    def run():
        started.set()
        f(*args)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    started.wait(10)
    until_blocked(t)
    return t

# The interpreter's end lets other threads run: a module of its own,
# dropped while the interpreter finalises, ends the waits in `at_end`
# there and sleeps without the interpreter's lock.
import types

at_end = []

class SlowEnd:
    def __del__(self, sleep=time.sleep, wakes=at_end):
        for wake in wakes:
            wake()
        sleep(0.1)

sys.modules["_slow_end"] = types.ModuleType("_slow_end")
sys.modules["_slow_end"].it = SlowEnd()
'''

BOOK = '''
from quvo.trade.mevark import Mevark
m = Mevark()
m._lock.acquire()
'''

ANSWERS = '''
from quvo.quote.lomira import _AnswerQueue
q = _AnswerQueue()
'''

QUOTE_QUERY = '''
from tests.quote.conftest import settings_for
from tests.fakes.quote_server import DomesticQuoteServer
from quvo.quote.lomira import Lomira
srv = DomesticQuoteServer().__enter__()
srv.query_mode = "never"
client = Lomira()
client._usersettings = settings_for("lomira", srv)
up = threading.Event()
client.on_connected = up.set
client.start()
assert up.wait(10), "the client's session never began"
srv.wait_connects(1)
'''

ORDER = '''
from tests.fakes.links import Calls
from tests.fakes.trading_server import FakeTradingServer
from tests.trade.clients import KOVRIN
srv = FakeTradingServer().__enter__()
client = KOVRIN.start_linked(KOVRIN.cls(), srv)
'''

# A thread that waits in Python code the package called (str() of what it
# logs), woken while the interpreter finalises.
GATE = '''
gate = threading.Event()
at_end.append(gate.set)
'''

# str() of what is logged: it waits for the end, then returns or raises.
SLOW_TEXT = GATE + '''
class SlowText:
    def __init__(self, raises=False):
        self.raises = raises
    def __str__(self):
        gate.wait()
        if self.raises:
            raise ValueError("no text")
        return "late"
'''

# str() of what is logged runs Python code, switching threads, until the
# process ends.
BUSY_TEXT = '''
running = threading.Event()
class BusyText:
    def __str__(self):
        running.set()
        n = 0
        while True:
            n += 1
def busy(f, *args):
    threading.Thread(target=f, args=args, daemon=True).start()
    running.wait(10)
'''

LOGGER = '''
from quvo.core.logger import BackgroundLogger as Logger
log = Logger("logs", "end.txt")
'''

# Links whose own threads are daemons here, so that the program ends while
# they run.
DAEMON_LINKS = '''
class DaemonThread(threading.Thread):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.daemon = True
threading.Thread = DaemonThread
'''

# A write on a socket whose peer reads nothing: it fills the buffers and
# waits until the peer goes, as the interpreter finalises.
LINK_WRITE = DAEMON_LINKS + '''
import socket, struct
from quvo.core.holvane import Holvane
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
up = threading.Event()
link = Holvane("127.0.0.1", listener.getsockname()[1], b"", set(), 120, 60,
               on_connected=lambda text: up.set())
link.connect()
peer, _ = listener.accept()
peer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
assert up.wait(10), "the link never connected"
def reset():
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))  # a reset
    peer.close()
at_end.append(reset)
daemon(link.socket.sendall, b"x" * (64 << 20))
'''


# An HTTP answer that the fake server holds back (`hold=hold`) until the
# interpreter finalises: the finalising thread sends it, and the thread that
# waits for it takes the interpreter's lock back in the HTTP library's code.
HELD = """
held = threading.Event()
def hold(send):
    at_end.append(send)
    held.set()
def held_in(f, *args):
    t = daemon(f, *args)
    assert held.wait(10), "the request never came"
    until_blocked(t)
"""

WEB_API = HELD + """
from tests.fakes.http_server import Answer
from tests.fakes.web_api import FakeWebApi
api = FakeWebApi().__enter__()
"""

# Python code of the caller's that the package calls on a daemon thread:
# `pause()` waits for the end there (only there: the main thread's calls of
# the same code go on).
PAUSED = GATE + """
waiting = set()
entered = threading.Event()
def paused(f, *args):
    def run():
        waiting.add(threading.get_ident())
        f(*args)
    t = daemon(run)
    assert entered.wait(10), "the caller's code never ran"
    until_blocked(t)
def pause():
    if threading.get_ident() in waiting:
        entered.set()
        gate.wait()
"""


def callback_raising_at_the_end(raising):
    """A quote client's data callback, on its link's thread, that raises what
    `raising` (an iterator) raises from native code keeping the interpreter's
    lock for a while: the main thread, waiting for that lock meanwhile, takes
    it as the callback ends and ends the program, while the link's thread
    asks for it again to report what was raised."""
    return DAEMON_LINKS + QUOTE_QUERY + f'''
import collections, itertools
sys.setswitchinterval(0.1)
entered = threading.Event()
def on_trade(*args):
    entered.set()
    collections.deque(itertools.chain(itertools.repeat(None, 10 ** 8), {raising}), maxlen=0)
client.on_tick_data_trade = on_trade
srv.connection.send(DomesticQuoteServer.real_frame(["21x@1"]))
assert entered.wait(10), "the callback never ran"
'''


CASES = {
    "book lock acquire": BOOK + "daemon(m._lock.acquire)",
    "book lock acquire with a timeout": BOOK + "daemon(m._lock.acquire, True, 60)",
    "book operation": BOOK + "daemon(m.getseq)",
    "book operation that ends as the interpreter finalises":
        BOOK + "daemon(m.getseq)\nat_end.append(m._lock.release)",
    "answer queue get": ANSWERS + "daemon(q.get)",
    "answer queue get with a timeout": ANSWERS + "daemon(q.get, True, 60)",
    "quote query": QUOTE_QUERY + '''
client.timeoutinterval = 60
daemon(client.query_tick_data_bid_offer, "TXFL6")
srv.wait_queries(1)
client.close()
srv.close()
''',
    "order waiting for the book": ORDER + '''
client._replylogic._lock.acquire()
daemon(client.order, KOVRIN.order())
at_end.append(client._replylogic._lock.release)
client.close()
srv.close()
''',
    "link reconnect pause": '''
import socket
from quvo.core.holvane import Holvane
s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()                                   # nothing listens there
link = Holvane("127.0.0.1", port, b"", set(), reconnect_interval=60)
daemon(link._connect)
''',
    "certificate read from a pipe nobody writes": '''
from quvo.core.sign import Sign
os.mkfifo("user.pfx")
daemon(Sign().sign, "A123456789", "text", "user.pfx", "pw")
at_end.append(lambda: os.close(os.open("user.pfx", os.O_WRONLY)))
''',
    "Python code a link callback runs": '''
from quvo.core.holvane import Holvane
link = Holvane("127.0.0.1", 9, b"", set())
gate = threading.Event()
daemon(link._callback, gate.wait)
at_end.append(gate.set)
''',
    "logger close": '''
from quvo.core.logger import BackgroundLogger as Logger
def churn():
    n = 0
    while True:
        n += 1
        log = Logger("logs", f"end{n % 4}.txt")
        for i in range(2000):
            log.log("x" * 200)
        log.close()
daemon(churn)
''',
    "a lock released at exit": BOOK + '''
from quvo.trade.tolvek import Tolvek
other = Tolvek()
other._lock.acquire()
def take_both():
    m._lock.acquire()
    other._lock.acquire()                   # never released: waits again at the end
daemon(take_both)
atexit.register(m._lock.release)
''',
    "logger: str() of the object waits": LOGGER + SLOW_TEXT + "daemon(log.log, SlowText())",
    "logger: str() of the object waits, then raises":
        LOGGER + SLOW_TEXT + "daemon(log.log, SlowText(raises=True))",
    "logger: str() of the object runs Python code": LOGGER + BUSY_TEXT + "busy(log.log, BusyText())",
    "a client's log: str() of the object waits": ORDER + SLOW_TEXT + '''
daemon(client.logger.log, SlowText(raises=True))
daemon(client.order, SlowText())
client.close()
srv.close()
''',
    "a client's log: str() of the object runs Python code": ORDER + BUSY_TEXT + '''
busy(client.order, BusyText())
client.close()
srv.close()
''',
    "a client's report of its connect step: str() of what it raised waits": ORDER + PAUSED + '''
class PausedError(Exception):
    def __str__(self):
        pause()
        return "late"
class RaisingSocket:
    def sendall(self, frame):
        raise PausedError()
client._holvane.socket = RaisingSocket()
paused(client._holvane_on_connected, "connected")
client.close()
srv.close()
''',
    "signing refused: str() of the signer id waits": PAUSED + '''
from cryptography import x509
from cryptography.x509.oid import NameOID
from tests.fakes.certs import make_user_pkcs12
from quvo.core.sign import Sign
cert = make_user_pkcs12(".", "A123456789",
                        subject=x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "nobody")]))
class PausedId:
    def __str__(self):
        pause()
        return "late"
paused(Sign().sign, PausedId(), "text", cert.path, cert.password)
''',
    "link write that fails as the peer goes": LINK_WRITE,
    "quote callback that raises SystemExit as the program ends":
        callback_raising_at_the_end("map(sys.exit, [3])"),
    "quote callback that raises KeyboardInterrupt as the program ends":
        callback_raising_at_the_end("map((x for x in ()).throw, [KeyboardInterrupt()])"),
    "login whose answer arrives as the interpreter finalises": WEB_API + '''
from quvo.quvo import Quvo
api.script("/login", handler=lambda req: Answer(json=api.login, hold=hold))
held_in(Quvo().login, api.url, "A123456789", "pw", "user.pfx", "pw")
''',
    "account query whose answer arrives as the interpreter finalises": HELD + '''
from tests.account.conftest import ACTNO, RINDAL, settings
from tests.fakes.account_server import FakeAccountServer, envelope
from tests.fakes.http_server import CertAuthority
os.mkdir("ca")
authority = CertAuthority(os.path.abspath("ca"))
os.environ["REQUESTS_CA_BUNDLE"] = authority.ca_path
accounts = FakeAccountServer(authority).__enter__()
accounts.reply("107", json=envelope("0", {"DATA": []}), hold=hold)
client = RINDAL.cls()
client._usersettings = settings(RINDAL, accounts.url)
client.start()
held_in(client.get_margin, ACTNO, "TWD")
''',
    "trade history whose answer arrives as the interpreter finalises": WEB_API + '''
from tests.trade.clients import KOVRIN
api.script("/DOrderReply", json=[], hold=hold)
client = KOVRIN.cls()
client._usersettings = KOVRIN.settings(None, api=api)
client.start()
held_in(client.query_reply, "1234567", 50, "", "N9", "2026/12/14 09:00:00", "到")
''',
    "a client's logger whose log waits": ORDER + PAUSED + '''
class PausedLog:
    def log(self, text):
        pause()
    def close(self):
        pass
client.logger = PausedLog()
paused(client.order, KOVRIN.order())
client.close()
srv.close()
''',
    "a caller's socket whose sendall waits": ORDER + PAUSED + '''
type(client._holvane.socket).sendall = lambda socket, frame: pause()
paused(client.order, KOVRIN.order())
client.close()
srv.close()
''',
    # pybind11 asks an object given where a package object is expected for
    # that object through its `_pybind11_conduit_v1_`, in a call of its own
    # headers that comes before the package's parked call is declared.
    "an object's conversion method called in pybind11's argument conversion waits": PAUSED + '''
from quvo.core._linkprobe import _count_of
class Convertible:
    def _pybind11_conduit_v1_(self, *args):
        pause()
paused(_count_of, Convertible())
''',
    "items put at exit": ANSWERS + '''
def drain():
    while True:
        q.get()
daemon(drain)
atexit.register(lambda: [q.put(i) for i in range(500)])
''',
}


def run_program(body, folder):
    folder.mkdir()
    source = PRELUDE + textwrap.dedent(body) + f"\nsys.exit({STATUS})\n"
    inherited = [os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p]
    path = [str(Path(quvo.__file__).parent.parent), str(ROOT)] + inherited
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    if "ASAN_OPTIONS" in env:
        # These programs end with a daemon thread parked for good: what only
        # its Python frames hold (kept in memory the leak checker does not
        # scan) would show as leaked. Memory errors are checked as ever.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
        env.pop("QUVO_LEAK_CHECK_DONE", None)
    return subprocess.run([sys.executable, "-c", source], cwd=folder, env=env,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.timeout(600)
@pytest.mark.parametrize("case", list(CASES))
def test_a_program_ends_with_its_own_status_while_a_daemon_thread_waits(case, tmp_path):
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda n: run_program(CASES[case], tmp_path / str(n)),
                                 range(RUNS)))
    failed = [(r.returncode, r.stderr[-2000:]) for r in results if r.returncode != STATUS]
    assert failed == [], f"{len(failed)} of {RUNS} runs failed; first: {failed[0]}"
    for r in results:
        for sign in ("terminate called", "Fatal", "Exception ignored"):
            assert sign not in r.stderr, r.stderr
