"""Fixtures of the facade tests: the fake web API, a facade that always logs
out, and stand-in service clients that record what the facade does with
them."""

import pytest

from tests.fakes import links
from tests.fakes.links import Calls
from tests.fakes.quote_server import DomesticQuoteServer
from tests.fakes.web_api import FakeWebApi


@pytest.fixture
def api():
    """The fake web API; its login answer names a running domestic quote
    server, so the quote client that login starts connects quietly."""
    with FakeWebApi() as fake, DomesticQuoteServer() as quotes:
        fake.login.update(lomira_default_serverip=quotes.host, lomira_default_serverport=quotes.port)
        fake.quotes = quotes
        yield fake


@pytest.fixture
def errors():
    return Calls()


@pytest.fixture
def quvo(workdir, errors):
    from quvo.quvo import Quvo

    q = Quvo()
    q.on_error = errors
    yield q
    q.logout()


def log_lines(workdir):
    """The texts of the facade's log, without their time stamps."""
    return links.log_lines(workdir, "quvo.txt")


class RecordingClient:
    """Stands in for a service client in tests of the facade's wiring: records
    every start() and close() with what the client held at that moment."""

    def __init__(self, name, journal, fail_start=None, fail_close=None):
        self.name = name
        self.journal = journal
        self.fail_start = fail_start
        self.fail_close = fail_close
        self.on_error = None
        self._usersettings = None

    def start(self):
        self.journal.append(("start", self.name, self.on_error, self._usersettings))
        if self.fail_start:
            raise self.fail_start

    def close(self):
        self.journal.append(("close", self.name))
        if self.fail_close:
            raise self.fail_close


CLIENT_NAMES = ("kovrin", "sarnel", "lomira", "zentab", "rindal", "gessup")
RELAYED = tuple(f"{name}_on_error " for name in CLIENT_NAMES)


def own(texts):
    """The facade's own reports or log lines, without what the service
    clients reported through their relays (at login, a client without its
    right or its server says so)."""
    return [text for text in texts if not text.startswith(RELAYED)]
START_ORDER = list(CLIENT_NAMES)
CLOSE_ORDER = ["kovrin", "sarnel", "rindal", "gessup", "lomira", "zentab"]


@pytest.fixture
def journal():
    return []


@pytest.fixture
def recording_clients(quvo, journal):
    """Put a RecordingClient on the facade under each client name."""
    clients = {name: RecordingClient(name, journal) for name in CLIENT_NAMES}
    for name, client in clients.items():
        setattr(quvo, name, client)
    return clients
