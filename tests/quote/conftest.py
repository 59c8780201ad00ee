"""Fixtures of the quote client tests: the fake quote servers, login settings
pointing at them, and started clients that are always closed."""

import threading
import time

import pytest

from tests.fakes.quote_server import DomesticQuoteServer, ForeignQuoteServer
from tests.fakes.web_api import login_answer
from tests.helpers import log_lines  # noqa: F401 (for the tests)


class Calls(list):
    """A callable recording each call's arguments (one value, or a tuple)."""

    def __init__(self, raises=None):
        super().__init__()
        self.raises = raises
        self.threads = []

    def __call__(self, *args):
        self.append(args[0] if len(args) == 1 else args)
        self.threads.append(threading.current_thread())
        if self.raises is not None:
            raise self.raises

    def __bool__(self):          # a callback that is set, also before its first call
        return True

    def wait(self, n=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        while len(self) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {n} calls, got {list(self)}")
            time.sleep(0.002)
        return list(self)


def wait_until(predicate, timeout=5.0, what="condition"):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.002)


def subscribe_while_reconnecting(client, server, subscribe, items, resets=3):
    """Call subscribe(*item) for every item on a thread of its own while the
    server drops the link `resets` times; return the items whose subscription
    succeeded, once the link is up and quiet again."""
    failed = []

    def run():
        for item in items:
            if subscribe(*item) != (True, ""):
                failed.append(item)
            time.sleep(0.002)

    t = threading.Thread(target=run)
    t.start()
    for n in range(resets):
        time.sleep(0.03)
        server.connection.reset()
        server.wait_connects(n + 2)
    t.join(10)
    wait_until(lambda: client._holvane.connected, what="the link")
    time.sleep(0.2)
    return [item for item in items if item not in failed]


def settings_for(service, server=None, **changes):
    """UserSettings of a login whose default server for `service` is `server`."""
    from quvo.quvo import UserSettings

    answer = login_answer(**{f"auth_{service}": True})
    if server is not None:
        answer[f"{service}_default_serverip"] = server.host
        answer[f"{service}_default_serverport"] = server.port
    answer.update(changes)
    return UserSettings(answer)


@pytest.fixture
def domestic_server():
    with DomesticQuoteServer() as srv:
        yield srv


@pytest.fixture
def foreign_server():
    with ForeignQuoteServer() as srv:
        yield srv


@pytest.fixture
def make_client(workdir):
    """make_client(cls, service, server=None, start=True, **settings) -> a client
    with `errors` recording on_error, reconnecting every 0.1 s; all closed after
    the test."""
    clients = []

    def make(cls, service, server=None, start=True, connected=True, **changes):
        client = cls()
        client.errors = Calls()
        client.on_error = client.errors
        client._usersettings = settings_for(service, server, **changes)
        clients.append(client)
        if start:
            seen = len(server.connects) if server is not None else 0
            client.start()
            client._holvane.reconnect_interval = 0.1
            if server is not None and connected:
                server.wait_connects(seen + 1)
                wait_until(lambda: client._holvane.connected, what="the link")
        return client

    yield make
    for client in clients:
        client.close()
