"""query_reply and query_match of both trading clients against the fake web
API: the routes, the records, the guards and broken answers. Each test runs
once per client (`twin`)."""

import pytest

from quvo.core.error import Error
from tests.fakes import web_api as wa
from tests.fakes.links import log_lines

# The records of each client's histories: (result class, record class, the
# members copied, the rows the fake API answers, members that stay at their
# defaults).
HISTORIES = {
    ("kovrin", "query_reply"): ("DQueryReplyResponse", "DOrderReply", wa.ORDER_REPLY_KEYS,
                                wa.ORDER_REPLY_ROWS, {}),
    ("kovrin", "query_match"): ("DQueryMatchResponse", "DMatchReply", wa.MATCH_REPLY_KEYS,
                                wa.MATCH_REPLY_ROWS, {}),
    ("sarnel", "query_reply"): ("FQueryReplyResponse", "FOrderReply", wa.F_ORDER_REPLY_KEYS,
                                wa.F_ORDER_REPLY_ROWS, {"op": ""}),
    ("sarnel", "query_match"): ("FQueryMatchResponse", "FMatchReply", wa.F_MATCH_REPLY_KEYS,
                                wa.F_MATCH_REPLY_ROWS, {"note": None}),
}
# How the begin line of the fill history labels its time bounds.
MATCH_BOUNDS = {"kovrin": ("begin_match_time", "end_match_time"),
                "sarnel": ("begin_order_time", "end_order_time")}
ROUTES = {"query_reply": "OrderReply", "query_match": "MatchReply"}
# The on_error prefix of a refusal.
PREFIXES = {"query_reply": "query_reply - ", "query_match": "query_match - Exception "}


def route(twin, method):
    return f"/{twin.records}{ROUTES[method]}"


@pytest.fixture
def started(twin, client, web_api):
    client._usersettings = twin.settings(None, api=web_api)
    client.start()   # no trading server: the histories do not need the link
    del client.on_error[:]
    return client


def assert_records(twin, method, result):
    response, record, keys, rows, defaults = HISTORIES[twin.name, method]
    assert isinstance(result, getattr(twin.module, response))
    assert (result.ok, result.error) == (True, "")
    assert [type(r) for r in result.data] == [getattr(twin.module, record)] * len(rows)
    for got, row in zip(result.data, rows):
        assert {k: getattr(got, k) for k in keys} == {k: row[k] for k in keys}
        assert not hasattr(got, "extra")
        assert {k: getattr(got, k) for k in defaults} == defaults


ARGS = ("1234567", 50, "", "N9", "2026/12/14 09:00:00", "到")


def test_reply_history_route_and_records(twin, started, web_api, workdir, errors):
    result = started.query_reply(*ARGS)
    assert web_api.routes() == [
        f"/{twin.records}OrderReply?investorNo=1234567&maxcount=50&networkid_st=&networkid_ed=N9"
        "&begin_order_time=2026%2F12%2F14%2009%3A00%3A00&end_order_time=%E5%88%B0"]
    assert web_api.requests(route(twin, "query_reply"))[0].body == b'""'
    assert_records(twin, "query_reply", result)
    started.close()
    lines = log_lines(workdir, twin.log)
    assert lines[0] == "不允許連線"      # started without a trading server
    assert lines[1] == ("query_reply actno1234567 num_of_query50 network_id_start network_id_endN9"
                        " begin_order_time2026/12/14 09:00:00 end_order_time到 begin")
    assert lines[2].startswith("query_reply -response HttpResponse(ok=True")
    assert errors == []


@pytest.mark.parametrize("start, encoded", [("a b", "a%20b"), ("a&b=", "a%26b%3D")])
def test_match_history_by_keyword(twin, started, web_api, workdir, start, encoded):
    result = started.query_match(actno="1234567", num_of_query=1, network_id_start=start,
                                 network_id_end="", begin_match_time="t1", end_match_time="t2")
    assert web_api.routes()[0] == (f"/{twin.records}MatchReply?investorNo=1234567&maxcount=1"
                                   f"&networkid_st={encoded}&networkid_ed=&beginMatchTime=t1"
                                   "&endMatchTime=t2")
    assert_records(twin, "query_match", result)
    started.close()
    begin, end = MATCH_BOUNDS[twin.name]
    assert log_lines(workdir, twin.log)[1] == (
        f"query_match actno1234567 num_of_query1 network_id_start{start} network_id_end"
        f" {begin}t1 {end}t2 begin")


def spend_limit(c):
    c._limmiter._Countm_MAX = 1
    c._limmiter.check_count_by_minute()


GUARDS = [
    # (name, change, actno, error)
    ("disabled", lambda c: c.close(), "1234567", Error.MSG011),
    ("limit", spend_limit, "1234567", Error.MSG012),
    ("other account", None, "5555555", Error.MSG005),
]


@pytest.mark.parametrize("name, change, actno, error", GUARDS, ids=[g[0] for g in GUARDS])
@pytest.mark.parametrize("method", ["query_reply", "query_match"])
def test_guards(started, web_api, errors, name, change, actno, error, method):
    if change:
        change(started)
    result = getattr(started, method)(actno, 10, "", "", "", "")
    assert (result.ok, result.error, result.data) == (False, error, None)
    assert errors == [PREFIXES[method] + error]
    assert web_api.routes() == []


def test_histories_and_orders_share_one_limiter(twin, started, web_api):
    started._limmiter._Countm_MAX = 1
    assert started.order(twin.order()).errorcode == "MSG014"  # counted, then no link
    assert started.query_reply("1234567", 10, "", "", "", "").error == Error.MSG012


BROKEN = [
    # (name, answer keywords, ok, error text or exception type)
    ("empty array", {"json": []}, True, None),
    ("empty object", {"json": {}}, True, None),
    ("empty text", {"json": ""}, True, None),
    ("not json", {"body": "<html>"}, False, ValueError),
    ("an object", {"json": {"brokerid": 1}}, False, TypeError),
    ("a number", {"json": 5}, False, TypeError),
    ("member missing", {"json": [{"brokerid": "x"}]}, False, KeyError),
    ("status 500", {"status": 500, "body": "壞了"}, False, "壞了"),
]


@pytest.mark.parametrize("name, answer, ok, error", BROKEN, ids=[b[0] for b in BROKEN])
@pytest.mark.parametrize("method", ["query_reply", "query_match"])
def test_answers(twin, started, web_api, errors, workdir, name, answer, ok, error, method):
    web_api.script(route(twin, method), **answer)
    result = getattr(started, method)("1234567", 10, "", "", "", "")
    assert result.ok is ok
    if ok:
        assert (result.error, result.data, errors) == ("", [], [])
    elif isinstance(error, str):
        assert (result.error, result.data, errors) == (error, None, [PREFIXES[method] + error])
    else:
        assert isinstance(result.error, error) and result.data is None
        assert errors == [f"{method} - Exception {result.error}"]
        started.close()
        assert log_lines(workdir, twin.log)[-1] == f"{method} -Exception {result.error}"


class EventLog:
    """A logger recording into a shared list of events."""

    def __init__(self, events):
        self.events = events

    def log(self, text):
        self.events.append(("log", text))

    def close(self):
        pass


# Which comes first when a history fails with an exception.
EXCEPTION_ORDER = {("kovrin", "query_reply"): ["log", "on_error"],
                   ("kovrin", "query_match"): ["on_error", "log"],
                   ("sarnel", "query_reply"): ["on_error", "log"],
                   ("sarnel", "query_match"): ["on_error", "log"]}


@pytest.mark.parametrize("method", ["query_reply", "query_match"])
def test_the_order_of_report_and_exception_line(twin, started, web_api, method):
    events = []
    started.logger = EventLog(events)
    started.on_error = lambda text: events.append(("on_error", text))
    web_api.script(route(twin, method), body="<html>")
    getattr(started, method)("1234567", 10, "", "", "", "")
    assert [kind for kind, _ in events][-2:] == EXCEPTION_ORDER[twin.name, method]
    line = [text for kind, text in events if kind == "log"][-1]
    assert line.startswith(method + " -Exception ")


@pytest.mark.parametrize("method", ["query_reply", "query_match"])
def test_a_timeout(twin, started, web_api, errors, method):
    started.jarnou.timeout = 0.2
    web_api.script(route(twin, method), json=[], delay=1.0)
    result = getattr(started, method)("1234567", 10, "", "", "", "")
    assert (result.ok, result.error) == (False, "Timeout")
    assert errors == [PREFIXES[method] + "Timeout"]


def test_a_raising_on_error_takes_the_exception_path(started, web_api, workdir):
    calls = []

    def on_error(text):
        calls.append(text)
        if len(calls) == 1:
            raise RuntimeError("relay down")

    started.on_error = on_error
    result = started.query_reply("5555555", 10, "", "", "", "")
    assert isinstance(result.error, RuntimeError)
    assert calls == ["query_reply - " + Error.MSG005, "query_reply - Exception relay down"]
