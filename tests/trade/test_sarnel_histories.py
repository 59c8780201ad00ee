"""Sarnel.query_reply and Sarnel.query_match against the fake web API: the
routes, the foreign records, the guards and broken answers."""

import pytest

from quvo.core.error import Error
from quvo.trade.kaspel import FMatchReply, FOrderReply, FQueryMatchResponse, FQueryReplyResponse
from tests.fakes.web_api import (F_MATCH_REPLY_KEYS, F_MATCH_REPLY_ROWS, F_ORDER_REPLY_KEYS,
                                 F_ORDER_REPLY_ROWS)
from tests.trade.conftest import log_lines
from tests.trade.sarnel_helpers import order_object, sarnel_settings, tradable


@pytest.fixture
def started(sarnel, web_api):
    sarnel._usersettings = sarnel_settings(None, api=web_api)
    sarnel.start()   # no trading server: the histories do not need the link
    del sarnel.on_error[:]
    return sarnel


ARGS = ("1234567", 50, "", "N9", "2026/12/14 09:00:00", "到")


def test_reply_history_route_and_records(started, web_api, workdir, errors):
    result = started.query_reply(*ARGS)
    assert isinstance(result, FQueryReplyResponse) and (result.ok, result.error) == (True, "")
    assert web_api.routes() == [
        "/FOrderReply?investorNo=1234567&maxcount=50&networkid_st=&networkid_ed=N9"
        "&begin_order_time=2026%2F12%2F14%2009%3A00%3A00&end_order_time=%E5%88%B0"]
    assert web_api.requests("/FOrderReply")[0].body == b'""'
    assert [type(r) for r in result.data] == [FOrderReply, FOrderReply]
    for record, row in zip(result.data, F_ORDER_REPLY_ROWS):
        assert {k: getattr(record, k) for k in F_ORDER_REPLY_KEYS} == {
            k: row[k] for k in F_ORDER_REPLY_KEYS}
        assert not hasattr(record, "extra") and record.op == ""
    started.close()
    lines = log_lines(workdir, "sarnel.txt")
    assert lines[1] == ("query_reply actno1234567 num_of_query50 network_id_start network_id_endN9"
                        " begin_order_time2026/12/14 09:00:00 end_order_time到 begin")
    assert lines[2].startswith("query_reply -response HttpResponse(ok=True")
    assert errors == []


def test_match_history_by_keyword(started, web_api, workdir):
    result = started.query_match(actno="1234567", num_of_query=1, network_id_start="a&b=",
                                 network_id_end="", begin_match_time="t1", end_match_time="t2")
    assert isinstance(result, FQueryMatchResponse) and result.ok is True
    assert web_api.routes()[0] == ("/FMatchReply?investorNo=1234567&maxcount=1"
                                   "&networkid_st=a%26b%3D&networkid_ed=&beginMatchTime=t1"
                                   "&endMatchTime=t2")
    (record,) = result.data
    assert isinstance(record, FMatchReply) and record.note is None
    assert {k: getattr(record, k) for k in F_MATCH_REPLY_KEYS} == {
        k: F_MATCH_REPLY_ROWS[0][k] for k in F_MATCH_REPLY_KEYS}
    started.close()
    # The fill history's begin line labels its time bounds as the reply history does.
    assert log_lines(workdir, "sarnel.txt")[1] == (
        "query_match actno1234567 num_of_query1 network_id_starta&b= network_id_end"
        " begin_order_timet1 end_order_timet2 begin")


def spend_limit(s):
    s._limmiter._Countm_MAX = 1
    s._limmiter.check_count_by_minute()


GUARDS = [
    # (name, change, actno, error)
    ("disabled", lambda s: s.close(), "1234567", Error.MSG011),
    ("limit", spend_limit, "1234567", Error.MSG012),
    ("other account", None, "5555555", Error.MSG005),
]


@pytest.mark.parametrize("name, change, actno, error", GUARDS, ids=[g[0] for g in GUARDS])
@pytest.mark.parametrize("method, prefix", [("query_reply", "query_reply - "),
                                            ("query_match", "query_match - Exception ")])
def test_guards(started, web_api, errors, name, change, actno, error, method, prefix):
    if change:
        change(started)
    result = getattr(started, method)(actno, 10, "", "", "", "")
    assert (result.ok, result.error, result.data) == (False, error, None)
    assert errors == [prefix + error]
    assert web_api.routes() == []


def test_histories_and_orders_share_one_limiter(started, web_api, monkeypatch):
    tradable(monkeypatch, ("CME", "ES"))
    started._limmiter._Countm_MAX = 1
    assert started.order(order_object()).errorcode == "MSG014"  # counted, then no link
    assert started.query_reply("1234567", 10, "", "", "", "").error == Error.MSG012


BROKEN = [
    # (name, answer keywords, ok, error text or exception type)
    ("empty array", {"json": []}, True, None),
    ("empty object", {"json": {}}, True, None),
    ("not json", {"body": "<html>"}, False, ValueError),
    ("a number", {"json": 5}, False, TypeError),
    ("member missing", {"json": [{"brokerid": "x"}]}, False, KeyError),
    ("status 500", {"status": 500, "body": "壞了"}, False, "壞了"),
]


@pytest.mark.parametrize("name, answer, ok, error", BROKEN, ids=[b[0] for b in BROKEN])
@pytest.mark.parametrize("method, route, prefix", [
    ("query_reply", "/FOrderReply", "query_reply - "),
    ("query_match", "/FMatchReply", "query_match - Exception ")])
def test_answers(started, web_api, errors, workdir, name, answer, ok, error, method, route,
                 prefix):
    web_api.script(route, **answer)
    result = getattr(started, method)("1234567", 10, "", "", "", "")
    assert result.ok is ok
    if ok:
        assert (result.error, result.data, errors) == ("", [], [])
    elif isinstance(error, str):
        assert (result.error, result.data, errors) == (error, None, [prefix + error])
    else:
        assert isinstance(result.error, error) and result.data is None
        assert errors == [f"{method} - Exception {result.error}"]
        started.close()
        assert log_lines(workdir, "sarnel.txt")[-1] == f"{method} -Exception {result.error}"


class EventLog:
    """A logger recording into a shared list of events."""

    def __init__(self, events):
        self.events = events

    def log(self, text):
        self.events.append(("log", text))

    def close(self):
        pass


@pytest.mark.parametrize("method, route", [("query_reply", "/FOrderReply"),
                                           ("query_match", "/FMatchReply")])
def test_on_error_comes_before_the_exception_line(started, web_api, method, route):
    events = []
    started.logger = EventLog(events)
    started.on_error = lambda text: events.append(("on_error", text))
    web_api.script(route, body="<html>")
    getattr(started, method)("1234567", 10, "", "", "", "")
    assert [kind for kind, _ in events][-2:] == ["on_error", "log"]
    assert events[-1][1].startswith(method + " -Exception ")


def test_a_timeout(started, web_api, errors):
    started.jarnou.timeout = 0.2
    web_api.script("/FOrderReply", json=[], delay=1.0)
    result = started.query_reply("1234567", 10, "", "", "", "")
    assert (result.ok, result.error) == (False, "Timeout")
    assert errors == ["query_reply - Timeout"]
