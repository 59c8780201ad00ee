"""Kovrin.query_reply and Kovrin.query_match against the fake web API: the
route, the records, the guards and broken answers."""

import pytest

from quvo.core.error import Error
from quvo.trade.vorlen import DMatchReply, DOrderReply, DQueryMatchResponse, DQueryReplyResponse
from tests.fakes.web_api import (MATCH_REPLY_KEYS, MATCH_REPLY_ROWS, ORDER_REPLY_KEYS,
                                 ORDER_REPLY_ROWS)
from tests.trade.conftest import log_lines, make_settings


@pytest.fixture
def started(kovrin, web_api):
    kovrin._usersettings = make_settings(None, api=web_api)
    kovrin.start()   # no trading server: the histories do not need the link
    del kovrin.on_error[:]
    return kovrin


ARGS = ("1234567", 50, "", "N9", "2026/12/14 09:00:00", "到")


def test_reply_history_route_and_records(started, web_api, workdir, errors):
    result = started.query_reply(*ARGS)
    assert isinstance(result, DQueryReplyResponse) and (result.ok, result.error) == (True, "")
    assert web_api.routes() == [
        "/DOrderReply?investorNo=1234567&maxcount=50&networkid_st=&networkid_ed=N9"
        "&begin_order_time=2026%2F12%2F14%2009%3A00%3A00&end_order_time=%E5%88%B0"]
    assert web_api.requests("/DOrderReply")[0].body == b'""'
    assert [type(r) for r in result.data] == [DOrderReply, DOrderReply]
    for record, row in zip(result.data, ORDER_REPLY_ROWS):
        assert {k: getattr(record, k) for k in ORDER_REPLY_KEYS} == {k: row[k] for k in ORDER_REPLY_KEYS}
        assert not hasattr(record, "extra")
    started.close()
    lines = log_lines(workdir)
    assert lines[0] == "不允許連線"      # started without a trading server
    assert lines[1] == ("query_reply actno1234567 num_of_query50 network_id_start network_id_endN9"
                        " begin_order_time2026/12/14 09:00:00 end_order_time到 begin")
    assert lines[2].startswith("query_reply -response HttpResponse(ok=True")
    assert errors == []


def test_match_history_by_keyword(started, web_api):
    result = started.query_match(actno="1234567", num_of_query=1, network_id_start="a b",
                                 network_id_end="", begin_match_time="t1", end_match_time="t2")
    assert isinstance(result, DQueryMatchResponse) and result.ok is True
    assert web_api.routes()[0] == ("/DMatchReply?investorNo=1234567&maxcount=1&networkid_st=a%20b"
                                   "&networkid_ed=&beginMatchTime=t1&endMatchTime=t2")
    (record,) = result.data
    assert isinstance(record, DMatchReply)
    assert {k: getattr(record, k) for k in MATCH_REPLY_KEYS} == {
        k: MATCH_REPLY_ROWS[0][k] for k in MATCH_REPLY_KEYS}


GUARDS = [
    # (name, change, actno, error)
    ("disabled", lambda k: k.close(), "1234567", Error.MSG011),
    ("limit", lambda k: (setattr(k._limmiter, "_Countm_MAX", 1), k._limmiter.check_count_by_minute()),
     "1234567", Error.MSG012),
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
def test_answers(started, web_api, errors, workdir, name, answer, ok, error):
    web_api.script("/DOrderReply", **answer)
    result = started.query_reply("1234567", 10, "", "", "", "")
    assert result.ok is ok
    if ok:
        assert (result.error, result.data, errors) == ("", [], [])
    elif isinstance(error, str):
        assert (result.error, result.data, errors) == (error, None, ["query_reply - " + error])
    else:
        assert isinstance(result.error, error) and result.data is None
        assert errors == ["query_reply - Exception " + str(result.error)]
        started.close()
        assert log_lines(workdir)[-1] == "query_reply -Exception " + str(result.error)


def test_a_timeout(started, web_api, errors):
    started.jarnou.timeout = 0.2
    web_api.script("/DMatchReply", json=[], delay=1.0)
    result = started.query_match("1234567", 10, "", "", "", "")
    assert (result.ok, result.error) == (False, "Timeout")
    assert errors == ["query_match - Exception Timeout"]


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
