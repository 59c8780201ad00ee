"""Calls of every client racing close() on another thread.

A worker thread calls one method of a client in a loop while the main
thread starts the client, lets the worker's calls run on the live client,
and closes it, cycle after cycle. Every call is answered either as usual or
as on a closed client (MSG011, or None where the method answers a closed
client so); none raises, and none answers or reports an exception made by
the race (the settings close() drops, a log it closed). An order, change,
quote query or subscription whose call a close() overlaps is answered
either as usual (sent, answered, registered) or as on a closed client: the
answers are counted by code, and any other code (a write the close
refused, a link the close ended) is a fault.

A start() over the open link ends that link as a close() does: orders,
changes, quote queries and subscriptions racing repeated restarts are
counted by code the same way."""

import collections
import importlib
import threading
from dataclasses import dataclass
from typing import Callable, Dict, Optional, Tuple

import pytest

from quvo.core.error import Error
from tests.account.conftest import GESSUP, RINDAL, settings as account_settings
from tests.fakes.links import Calls, start_session
from tests.fakes.quote_server import DomesticQuoteServer, ForeignQuoteServer
from tests.fakes.trading_server import FakeTradingServer
from tests.fakes.web_api import FakeWebApi
from tests.quote.conftest import ES, settings_for
from tests.trade.clients import KOVRIN, SARNEL, tradable

CYCLES = 25          # start/close cycles per row
CALLS_PER_CYCLE = 3  # calls the worker makes on the live client before the close
CLOSED = Error.MSG011


def closed_pair(result):
    return result == (False, CLOSED)


def closed_response(result):
    return getattr(result, "ok", None) is False and getattr(result, "error", None) == CLOSED


def closed_order(result):
    return getattr(result, "errorcode", None) == "MSG011" and result.errormsg == CLOSED


def closed_none(result):
    return result is None


# ---- what each kind of client needs: its server, settings, start -------------

class QuoteRig:
    def __init__(self, cls, service, server_class, answers_pairs):
        self.cls, self.service, self.server_class = cls, service, server_class
        self.closed_server_choice = closed_pair if answers_pairs else closed_none

    def __enter__(self):
        self.server = self.server_class().__enter__()
        return self

    def __exit__(self, *exc):
        self.server.__exit__(*exc)

    def make(self):
        client = self.cls()
        client.timeoutinterval = 0.5
        return client

    def start(self, client):
        client._usersettings = settings_for(self.service, self.server, **{
            f"{self.service}_server_list": {"main": self.server}})
        start_session(client)


class TradingRig:
    """A trading client against the fake server; with `booked`, the order
    the changes act on is booked and accepted at the first start."""

    def __init__(self, twin, booked=False):
        self.twin, self.booked = twin, booked
        self.closed_server_choice = closed_none

    def __enter__(self):
        self.server = FakeTradingServer().__enter__()
        self.api = FakeWebApi().__enter__()
        return self

    def __exit__(self, *exc):
        self.api.__exit__(*exc)
        self.server.__exit__(*exc)

    def make(self):
        return self.twin.cls()

    def start(self, client):
        # No per-minute limit within reach: every order the worker makes on
        # the live client is written.
        client._usersettings = self.twin.settings(
            self.server, api=self.api, **{f"{self.twin.name}_limit_counts": 10 ** 9})
        start_session(client)
        if self.booked:
            self.booked = False
            client.on_reply = Calls()
            self.twin.booked(client, self.server)


class AccountRig:
    def __init__(self, twin):
        self.twin = twin
        self.closed_server_choice = closed_none

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass

    def make(self):
        return self.twin.cls()

    def serve(self, server):
        """Point the client at `server`, which answers every query with one row."""
        self.url = server.url
        row = {f"TAG{i}": str(i) for i in range(60)}
        row.update(TAG6="TXF", TAG7="202701", TAG8="", TAG9="0")
        for query in self.twin.queries:
            server.rows(query.function, [row])

    def start(self, client):
        client._usersettings = account_settings(self.twin, self.url)
        client.start()


@dataclass(frozen=True)
class Row:
    rig: Callable            # () -> a rig
    call: Callable           # (client) -> the result of one call
    closed: Callable         # (result) -> whether it is the closed-client answer
    # The code of a result, and the codes a call that close() overlaps may
    # give besides the closed-client answer's; None: not counted by code.
    code: Optional[Callable] = None
    usual: Tuple[str, ...] = ()


def quote_rows(cls_path, service, server_class, answers_pairs, calls):
    def rig():
        module, name = cls_path.rsplit(".", 1)
        return QuoteRig(getattr(__import__(module, fromlist=[name]), name), service,
                        server_class, answers_pairs)
    server_choice = closed_pair if answers_pairs else closed_none
    rows = {
        "get_current_server": Row(rig, lambda c: c.get_current_server(), closed_pair),
        "get_server_list": Row(rig, lambda c: c.get_server_list(), closed_pair),
        "set_sever_by_name": Row(rig, lambda c: c.set_sever_by_name("none such"), server_choice),
    }
    rows.update(calls(rig))
    return {f"{service}.{name}": row for name, row in rows.items()}


# The code of a quote query's or subscription's answer: "" when it went
# through, else its error text.
def response_code(result):
    return "" if result.ok else str(result.error)


def pair_code(result):
    return "" if result == (True, "") else str(result[1])


def query_row(rig, call):
    return Row(rig, call, closed_response, response_code, ("",))


def subscription_row(rig, call):
    return Row(rig, call, closed_pair, pair_code, ("",))


def lomira_calls(rig):
    return {
        "query_tick_data_trade": query_row(rig, lambda c: c.query_tick_data_trade("TXFL6")),
        "subscribe_open": subscription_row(rig, lambda c: c.subscribe_open("TXFL6")),
        "unsubscribe_open": subscription_row(rig, lambda c: c.unsubscribe_open("TXFL6")),
        "subscribe_index_data": subscription_row(rig,
                                                 lambda c: c.subscribe_index_data("1", "TSE01")),
    }


def zentab_calls(rig):
    return {
        "query_tick_data_trade": query_row(rig, lambda c: c.query_tick_data_trade(
            "CME", "ES", "202612", "5000", "C")),
        "subscribe": subscription_row(rig, lambda c: c.subscribe(*ES)),
        "unsubscribe": subscription_row(rig, lambda c: c.unsubscribe(*ES)),
    }


def errorcode(result):
    return result.errorcode


def trading_rows(twin):
    def rig():
        return TradingRig(twin)

    def booked_rig():
        return TradingRig(twin, booked=True)
    rows = {
        # Written ("") or refused as on a closed client (MSG011), nothing else.
        "order": Row(rig, lambda c: c.order(twin.order()), closed_order, errorcode, ("",)),
        "replace_order": Row(booked_rig, lambda c: c.replace_order(twin.change()), closed_order,
                             errorcode, ("",)),
        "query_reply": Row(rig, lambda c: c.query_reply("1234567", "", "", "", "", ""),
                           closed_response),
        "query_match": Row(rig, lambda c: c.query_match("1234567", "", "", "", "", ""),
                           closed_response),
        "get_current_server": Row(rig, lambda c: c.get_current_server(), closed_pair),
        "get_server_list": Row(rig, lambda c: c.get_server_list(), closed_pair),
        "set_sever_by_name": Row(rig, lambda c: c.set_sever_by_name("none such"), closed_none),
    }
    return {f"{twin.name}.{name}": row for name, row in rows.items()}


def account_rows(twin):
    def rig():
        return AccountRig(twin)
    rows = {query.method: Row(rig, query, closed_response) for query in twin.queries}
    rows.update({
        "get_current_server": Row(rig, lambda c: c.get_current_server(), closed_pair),
        "get_server_list": Row(rig, lambda c: c.get_server_list(), closed_pair),
        "set_sever_by_name": Row(rig, lambda c: c.set_sever_by_name("none such"), closed_none),
    })
    return {f"{twin.name}.{name}": row for name, row in rows.items()}


ROWS: Dict[str, Row] = {
    **quote_rows("quvo.quote.lomira.Lomira", "lomira", DomesticQuoteServer, True, lomira_calls),
    **quote_rows("quvo.quote.zentab.Zentab", "zentab", ForeignQuoteServer, False, zentab_calls),
    **trading_rows(KOVRIN),
    **trading_rows(SARNEL),
    **account_rows(RINDAL),
    **account_rows(GESSUP),
}

# What only a race makes: the text of an exception from reading what close()
# dropped (None) or never made.
RACE_MARKS = ("NoneType", "has no attribute")


def race_fault(result, reports):
    """What in a call's result or reports shows the race, or None."""
    values = [result]
    values += [getattr(result, name, None) for name in ("error", "errormsg", "data")]
    if isinstance(result, tuple):
        values += list(result)
    for value in values:
        if isinstance(value, BaseException):
            return f"answered with {value!r}"
    for text in map(str, values + list(reports)):
        if any(mark in text for mark in RACE_MARKS):
            return f"said {text!r}"
    return None


class Worker:
    """Calls `row.call(client)` in a loop on a thread of its own until
    stopped, keeping what no call may give: an exception or a sign of the
    race; counts the codes of the calls a close() overlapped."""

    def __init__(self, client, row):
        self.client, self.call, self.closed = client, row.call, row.closed
        self.code, self.usual = row.code, row.usual
        self.phase = "closed"  # set by the main thread: starting, open, closing, closed
        self.faults, self.reports = [], Calls()
        self.calls = 0
        self.answers = {"closed": 0, "other": 0}
        self.overlapped = collections.Counter()  # code -> calls a close() overlapped
        self.ready = threading.Condition()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            seen, began = len(self.reports), self.phase
            try:
                result = self.call(self.client)
            except BaseException as e:  # noqa: B902 - every exception is a fault here
                self.faults.append(f"raised {e!r}")
                result = None
            else:
                ended = self.phase
                closed = self.closed(result)
                self.answers["closed" if closed else "other"] += 1
                overlapped = began in ("open", "closing") and ended in ("closing", "closed")
                if began == ended == "closed" and not closed:
                    self.faults.append(f"answered {result!r} after close()")
                elif overlapped and not closed:
                    # Racing close(): the usual answer, with nothing of the race in it.
                    fault = race_fault(result, self.reports[seen:])
                    if fault:
                        self.faults.append(fault)
                if overlapped and self.code:
                    code = "closed" if closed else self.code(result)
                    self.overlapped[code] += 1
                    if code != "closed" and code not in self.usual:
                        self.faults.append(f"answered {code} {result!r} racing close()")
            with self.ready:
                self.calls += 1
                self.ready.notify_all()

    def wait_calls(self, n, timeout=10.0):
        with self.ready:
            assert self.ready.wait_for(lambda: self.calls >= n, timeout), "the worker's calls stopped"


@pytest.mark.timeout(120)
@pytest.mark.parametrize("row", ROWS.values(), ids=ROWS.keys())
def test_a_call_racing_close_is_answered_as_usual_or_as_on_a_closed_client(
        row, workdir, monkeypatch, request):
    tradable(monkeypatch, *SARNEL.tradable)
    monkeypatch.setitem(__import__("quvo.product.yorvast", fromlist=["Yorvasts"]).Yorvasts.Yorvasts,
                        "CME|ES", None)
    with row.rig() as rig:
        if isinstance(rig, AccountRig):
            rig.serve(request.getfixturevalue("account_server"))
        client = rig.make()
        worker = Worker(client, row)
        client.on_error = worker.reports
        try:
            for cycle in range(CYCLES):
                worker.phase = "starting"
                rig.start(client)
                worker.phase = "open"
                if cycle == 0:
                    worker.thread.start()
                worker.wait_calls(worker.calls + CALLS_PER_CYCLE)
                worker.phase = "closing"
                client.close()
                worker.phase = "closed"
                worker.wait_calls(worker.calls + 2)
                assert not worker.faults, (worker.faults[:5], dict(worker.overlapped))
        finally:
            worker.stop.set()
            worker.thread.join(10)
            client.close()
    assert not worker.thread.is_alive()
    assert not worker.faults, (worker.faults[:5], dict(worker.overlapped))


# ---- a start() over the open link -------------------------------------------

RESTARTS = 25  # restarts per row


def restart_rows():
    """The calls counted by code of the clients that keep a link: the
    orders and changes of both trading clients, the queries and
    subscriptions of both quote clients."""
    return {name: row for name, row in ROWS.items()
            if row.code and name.split(".")[0] in ("kovrin", "sarnel", "lomira", "zentab")}


RESTART_ROWS = restart_rows()


class BeginNotes:
    """The client's log (what its module makes as its BackgroundLogger):
    at the first line a call of the worker thread logs, which it logs once
    it has taken its mark, it notes the main thread's `state` (restarts
    begun, "open" or "restarting")."""

    def __init__(self):
        self.state = (0, "open")
        self.worker = None  # the worker thread's ident
        self.noted = None

    def log(self, text):
        if self.noted is None and threading.get_ident() == self.worker:
            self.noted = self.state

    def close(self):
        pass

    def as_logger_class(self, folder, log_file_name="log.txt"):
        return self


class RestartWorker(Worker):
    """Calls `row.call(client)` in a loop while the main thread starts the
    open client again and again. A call that began (its first line) on the
    open link and ended after a start() began was overlapped by that
    start's end of the link: answered as usual or as on a closed client,
    counted by code. A call refused before its first line met the client
    closed, as a start() leaves it until its link is made."""

    def __init__(self, client, row, notes):
        super().__init__(client, row)
        self.notes = notes

    def run(self):
        self.notes.worker = threading.get_ident()
        while not self.stop.is_set():
            seen = len(self.reports)
            self.notes.noted = None
            try:
                result = self.call(self.client)
            except BaseException as e:  # noqa: B902 - every exception is a fault here
                self.faults.append(f"raised {e!r}")
            else:
                self.judge(result, self.notes.noted, self.notes.state, self.reports[seen:])
            with self.ready:
                self.calls += 1
                self.ready.notify_all()

    def judge(self, result, began, ended, reports):
        closed = self.closed(result)
        self.answers["closed" if closed else "other"] += 1
        if began is None:
            if not closed:
                self.faults.append(f"answered {result!r} before its first line")
            return
        if began[1] != "open" or ended == began:
            return
        code = "closed" if closed else self.code(result)
        self.overlapped[code] += 1
        if code != "closed" and code not in self.usual:
            self.faults.append(f"answered {code} {result!r} racing a start()")
        fault = None if closed else race_fault(result, reports)
        if fault:
            self.faults.append(fault)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("row", RESTART_ROWS.values(), ids=RESTART_ROWS.keys())
def test_a_call_racing_a_start_over_the_open_link_is_answered_as_usual_or_as_on_a_closed_client(
        row, workdir, monkeypatch):
    tradable(monkeypatch, *SARNEL.tradable)
    monkeypatch.setitem(__import__("quvo.product.yorvast", fromlist=["Yorvasts"]).Yorvasts.Yorvasts,
                        "CME|ES", None)
    notes = BeginNotes()
    with row.rig() as rig:
        client = rig.make()
        monkeypatch.setattr(importlib.import_module(type(client).__module__),
                            "BackgroundLogger", notes.as_logger_class)
        worker = RestartWorker(client, row, notes)
        client.on_error = worker.reports
        try:
            rig.start(client)
            worker.thread.start()
            for restart in range(1, RESTARTS + 1):
                worker.wait_calls(worker.calls + CALLS_PER_CYCLE)
                notes.state = (restart, "restarting")
                rig.start(client)
                notes.state = (restart, "open")
                assert not worker.faults, (worker.faults[:5], dict(worker.overlapped))
        finally:
            worker.stop.set()
            worker.thread.join(10)
            client.close()
    assert not worker.thread.is_alive()
    assert not worker.faults, (worker.faults[:5], dict(worker.overlapped))
