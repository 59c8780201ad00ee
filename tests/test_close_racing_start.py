"""close() on a second thread racing close()/start() cycles of the quote
and trading clients, with workers calling the client all along.

Once everything is joined and the last close() has returned, no thread of
the client's links runs (a live link thread keeps a program from ending),
and every connection the client made is ended: the server has seen its
end, and the client holds no descriptor of it."""

import gc
import os
import random
import threading
import time

import pytest

from tests.fakes.links import sessions, wait_until
from tests.fakes.quote_server import DomesticQuoteServer, ForeignQuoteServer
from tests.fakes.trading_server import FakeTradingServer
from tests.quote.conftest import ES, settings_for
from tests.trade.clients import KOVRIN, SARNEL, tradable

ROUNDS = 12           # rounds per client, each checked on its own
CYCLES = 3            # close()/start() cycles of the main thread per round
LINK_THREADS = ("_receive_loop", "_connect")


class Quote:
    def __init__(self, module, name, server_class, workers):
        self.module, self.name, self.server_class, self.workers = module, name, server_class, workers

    def server(self):
        return self.server_class()

    def make(self):
        return getattr(__import__(self.module, fromlist=["x"]), self.name.capitalize())()

    def settings(self, server):
        return settings_for(self.name, server)


class Trading:
    def __init__(self, twin):
        self.twin, self.name = twin, twin.name
        self.workers = (lambda c: c.order(twin.order()), lambda c: c.replace_order(twin.change()),
                        lambda c: c.order(twin.order()))

    def server(self):
        return FakeTradingServer()

    def make(self):
        return self.twin.cls()

    def settings(self, server):
        return self.twin.settings(server)


CLIENTS = [
    Quote("quvo.quote.lomira", "lomira", DomesticQuoteServer,
          (lambda c: c.query_tick_data_trade("TXFL6"), lambda c: c.subscribe_open("TXFL6"),
           lambda c: c.unsubscribe_open("TXFL6"))),
    Quote("quvo.quote.zentab", "zentab", ForeignQuoteServer,
          (lambda c: c.query_tick_data_trade("CME", "ES", "202612", "5000", "C"),
           lambda c: c.subscribe(*ES), lambda c: c.unsubscribe(*ES))),
    Trading(KOVRIN),
    Trading(SARNEL),
]


def link_threads():
    return [t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__name__", "") in LINK_THREADS
            or any(name in t.name for name in LINK_THREADS)]


def socket_inodes_on_ports(ports):
    """The inodes of this process's TCP sockets whose local port is in `ports`."""
    inodes = set()
    for table in ("/proc/self/net/tcp", "/proc/self/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if int(fields[1].rsplit(":", 1)[1], 16) in ports:
                inodes.add(fields[9])
    return inodes


def descriptors_of(inodes):
    """This process's descriptors of the sockets `inodes`."""
    held = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            held.append(int(fd))
    return held


def session_or_close(watch, n, timeout=0.05):
    try:
        watch.wait(n, timeout)
    except AssertionError:
        pass


def run_round(kind, server):
    client = kind.make()
    client.on_error = lambda *args: None
    if hasattr(client, "timeoutinterval"):
        client.timeoutinterval = 0.2
    stop = threading.Event()
    failures = []

    def calling(call):
        while not stop.is_set():
            try:
                call(client)
            except Exception as e:  # a call answers, and raises nothing
                failures.append(f"call: {e!r}")

    def closing():
        rng = random.Random()
        while not stop.is_set():
            time.sleep(rng.uniform(0, 0.02))   # at random moments of the cycles
            try:
                client.close()
            except Exception as e:  # close() raises nothing, whatever races it
                failures.append(f"close(): {e!r}")

    # The workers, and one asking for a connection attempt (`_connect`, as
    # start() and set_sever_by_name do) all along.
    calls = kind.workers + (lambda c: c._connect(),)
    workers = [threading.Thread(target=calling, args=(call,)) for call in calls]
    closer = threading.Thread(target=closing)
    threads = workers + [closer]
    for t in threads:
        t.start()
    watch = sessions(client)
    try:
        for _ in range(CYCLES):
            client._usersettings = kind.settings(server)
            begun = watch.count
            client.start()
            # Its session, unless the other thread's close() comes first.
            session_or_close(watch, begun + 1)
            client.close()
        client._usersettings = kind.settings(server)
        client.start()
    finally:
        stop.set()
        closer.join(10)
        client.close()  # the last close(); the workers' later calls are refused
        for t in workers:
            t.join(10)
    assert not [t for t in threads if t.is_alive()]
    return client, failures


@pytest.mark.timeout(300)
@pytest.mark.parametrize("kind", CLIENTS, ids=lambda k: k.name)
def test_close_racing_close_and_start_leaves_no_link_running(kind, workdir, monkeypatch):
    tradable(monkeypatch, *SARNEL.tradable)
    monkeypatch.setitem(__import__("quvo.product.yorvast", fromlist=["Yorvasts"]).Yorvasts.Yorvasts,
                        "CME|ES", None)
    before = set(link_threads())
    with kind.server() as server:
        for n in range(ROUNDS):
            client, failures = run_round(kind, server)
            # The last close() has returned: no thread of the client's links runs.
            running = [t for t in link_threads() if t not in before]
            assert not running, f"round {n}: {running} still run after close()"
            # Every connection is ended: the server sees its end within a few
            # seconds, and the client holds none of its descriptors.
            for conn in list(server.connections):
                conn.wait_peer_closed(5)
            ports = {conn.address[1] for conn in server.connections}
            del client
            gc.collect()
            wait_until(lambda: not descriptors_of(socket_inodes_on_ports(ports)), 5,
                       f"round {n}: the client's descriptors closed")
            assert not failures, failures[:5]
