"""Fixtures of the account-client tests: the twins, their settings, a journal
of what a client reported and logged, and clients pointed at the fake
account server (HTTPS with the tests' CA)."""

import functools
from dataclasses import dataclass
from types import ModuleType
from typing import List, NamedTuple

import pytest

import quvo.account.gessup as gessup
import quvo.account.rindal as rindal
from quvo.core.jarnou import Jarnou
from quvo.quvo import UserSettings
from tests.fakes.links import bound
from tests.fakes.web_api import account_item, login_answer

ACTNO = "1234567"
COMPANY = "F004000"
GROUPNO = "07"
OTHER_ACTNO = "7654321"


@dataclass
class Twin:
    """One of the two account clients and what is its own."""

    name: str
    module: ModuleType
    unknown_server_text: str
    no_address: List[str]  # start() without an address: the order of report and log
    queries: List["Query"]

    @property
    def cls(self):
        return getattr(self.module, self.name.capitalize())

    def result(self, query, ok, error, data):
        return getattr(self.module, query.result)(ok=ok, error=error, data=data)

    def refusal(self, query, error):
        return self.result(query, False, error, None)


class Query(NamedTuple):
    """One query of a twin, called with the usual arguments."""

    method: str
    args: tuple
    kind: str  # the kind word of its log lines
    result: str  # its result class
    function: str  # its account function code

    def __call__(self, client, *args):
        return getattr(client, self.method)(*(args or self.args))


RINDAL = Twin("rindal", rindal, "查無主機", ["error", "log"], [
    Query("get_margin", (ACTNO, "TWD"), "margin", "DMarginResponse", "107"),
    Query("get_position", (ACTNO,), "position", "DPositionResponse", "103"),
    Query("get_unliquidation", (ACTNO,), "unliquidation", "DUnliquidationResponse", "102"),
])
GESSUP = Twin("gessup", gessup, "不允許連線", ["log", "error"], [
    Query("get_margin", (ACTNO,), "margin", "FMarginResponse", "009"),
    Query("get_position", (ACTNO,), "position", "FPositionResponse", "002"),
    Query("get_unliquidation", (ACTNO,), "unliquidation", "FUnliquidationResponse", "021"),
])
TWINS = [RINDAL, GESSUP]


class Journal(list):
    """What a client did, in order: ("error", text), ("connected",),
    ("disconnected",), ("log", text), ("close log",). The callbacks take
    their argument under a name of their own, as any caller's may."""

    def on_error(self, message):
        self.append(("error", message))

    def on_connected(self):
        self.append(("connected",))

    def on_disconnected(self):
        self.append(("disconnected",))

    def of(self, kind):
        return [entry[1] if len(entry) > 1 else entry[0] for entry in self if entry[0] == kind]


def settings(twin, url, **changes):
    """The login settings of a user granted both account services, with two
    accounts and the account server at `url`."""
    answer = login_answer(
        auth_rindal=True, auth_gessup=True, rindal_limit_counts=0, gessup_limit_counts=0,
        accounts=[account_item(ACTNO, COMPANY, groupno=GROUPNO),
                  account_item(OTHER_ACTNO, "F002000", groupno="02")])
    answer[f"{twin.name}_default_serverip"] = url
    answer.update(changes)
    return UserSettings(answer)


@pytest.fixture(params=TWINS, ids=lambda t: t.name)
def twin(request):
    return request.param


@pytest.fixture
def journal():
    return Journal()


@pytest.fixture
def loggers(twin, journal, monkeypatch):
    """The client's logs, recorded in the journal instead of written."""
    made = []

    class RecordingLogger:
        def __init__(self, folder, log_file_name="log.txt"):
            self.folder, self.log_file_name = folder, log_file_name
            made.append(self)

        def log(self, text):
            journal.append(("log", text))

        def close(self):
            journal.append(("close log",))

    monkeypatch.setattr(twin.module, "BackgroundLogger", RecordingLogger)
    return made


@pytest.fixture
def short_timeouts(twin, monkeypatch):
    """HTTP clients with a 2-second time-out (longer in a slow run), so no
    test waits 30 seconds."""
    monkeypatch.setattr(twin.module, "Jarnou", functools.partial(Jarnou, timeout=bound(2)))


@pytest.fixture
def new_client(twin, journal, loggers, short_timeouts, workdir):
    """Makes clients of the twin with the journal's callbacks and settings for
    the given server; every one is closed after the test."""
    made = []

    def make(url, **changes):
        client = twin.cls()
        client.on_error = journal.on_error
        client.on_connected = journal.on_connected
        client.on_disconnected = journal.on_disconnected
        client._usersettings = settings(twin, url, **changes)
        made.append(client)
        return client

    yield make
    for client in made:
        client.close()


@pytest.fixture
def client(new_client, account_server, journal):
    """A started client of the twin on the fake account server; the journal
    starts empty."""
    c = new_client(account_server.url)
    c.start()
    assert journal == [("connected",), ("log", journal.of("log")[0])]
    journal.clear()
    account_server.http.clear()
    return c
