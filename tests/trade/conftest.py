"""Fixtures of the trading client tests: a temporary working directory (the
log folder), the fake trading server and web API, login settings pointing at
them, and a Kovrin that is always closed."""

import threading

import pytest

from tests.fakes.links import wait_until  # noqa: F401 (for the tests)
from tests.fakes.trading_server import FakeTradingServer
from tests.fakes.web_api import FakeWebApi, account_item, login_answer

USER = "A123456789"
ACCOUNTS = [account_item("1234567", company="F004000"), account_item("7654321", company="F004001")]


class Calls(list):
    """A callable recording its one argument (or None) and the thread. It
    tests true even while empty: a callback that tests false counts as unset."""

    def __init__(self):
        super().__init__()
        self.threads = []

    def __bool__(self):
        return True

    def __call__(self, arg=None):
        self.append(arg)
        self.threads.append(threading.current_thread())


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def trading_server():
    with FakeTradingServer() as srv:
        yield srv
    assert srv.problems == []


@pytest.fixture
def web_api():
    with FakeWebApi() as api:
        yield api


def make_settings(srv=None, api=None, **changes):
    """The login's UserSettings, with the trading right, the server of `srv`
    as default and in the server list, two accounts."""
    from quvo.quvo import UserSettings

    answer = login_answer(auth_kovrin=True, accounts=[dict(a) for a in ACCOUNTS])
    if srv is not None:
        answer.update(kovrin_default_serverip=srv.host, kovrin_default_serverport=srv.port,
                      kovrin_server_list=[{"name": "main", "ip": srv.host, "port": srv.port}])
    answer.update(changes)
    settings = UserSettings(answer)
    settings.url = (api.url if api else "http://127.0.0.1:9") + "/QUVO_webapi"
    settings.ca_path, settings.ca_password = "user.pfx", "pw"
    return settings


@pytest.fixture
def errors():
    return Calls()


@pytest.fixture
def kovrin(workdir, errors):
    from quvo.trade.kovrin import Kovrin

    k = Kovrin()
    k.on_error = errors
    yield k
    k.close()


def log_lines(workdir, name="kovrin.txt"):
    """The texts of a client's log, without their time stamps."""
    path = workdir / "logs" / name
    if not path.exists():
        return []
    return [line.split(" ", 2)[2] for line in path.read_text(encoding="utf-8").splitlines()]


@pytest.fixture
def sarnel(workdir, errors):
    from quvo.trade.sarnel import Sarnel

    s = Sarnel()
    s.on_error = errors
    yield s
    s.close()
