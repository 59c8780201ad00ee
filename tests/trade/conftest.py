"""Fixtures of the trading client tests: the fake trading server and web API,
the reports of on_error, and clients that are always closed: `kovrin`,
`sarnel`, or `client`, one of them per `twin` (the tests of what both do)."""

import pytest

from tests.fakes.links import Calls
from tests.fakes.trading_server import FakeTradingServer
from tests.fakes.web_api import FakeWebApi
from tests.trade.clients import CLIENTS, KOVRIN, SARNEL, tradable


@pytest.fixture
def trading_server():
    with FakeTradingServer() as srv:
        yield srv
    assert srv.problems == []


@pytest.fixture
def web_api():
    with FakeWebApi() as api:
        yield api


@pytest.fixture
def errors():
    return Calls()


def closed_after(twin, errors):
    client = twin.cls()
    client.on_error = errors
    yield client
    client.close()


@pytest.fixture
def kovrin(workdir, errors):
    yield from closed_after(KOVRIN, errors)


@pytest.fixture
def sarnel(workdir, errors):
    yield from closed_after(SARNEL, errors)


@pytest.fixture(params=CLIENTS, ids=str)
def twin(request):
    """The client a test of what both trading clients do runs against."""
    return request.param


@pytest.fixture
def client(twin, workdir, errors, monkeypatch):
    """A new client of `twin`, the symbols it orders in tradable."""
    tradable(monkeypatch, *twin.tradable)
    yield from closed_after(twin, errors)


@pytest.fixture
def linked(twin, client, trading_server):
    """`client` started against the fake trading server, its accounts registered."""
    return twin.start_linked(client, trading_server)
