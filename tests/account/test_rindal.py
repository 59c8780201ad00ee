"""Rindal's own side: the domestic request bodies and function codes, the log
lines of a query, and the answer's rows as domestic account records."""

import re

import pytest

from quvo.account.rindal import (DMargin, DMarginResponse, DPosition, DPositionResponse,
                                 DUnliquidation, DUnliquidationResponse, Rindal)
from quvo.core.jarnou import HttpResponse
from tests.account.conftest import ACTNO, COMPANY, RINDAL
from tests.fakes.calltexts import python_call_error


@pytest.fixture
def twin():
    return RINDAL


def tags(*values):
    return [(f"TAG{i}", v) for i, v in enumerate(values)]


BODIES = [
    # (call, function code, body, begin line)
    (lambda c: c.get_margin(ACTNO, "TWD"), "107",
     tags(ACTNO, COMPANY, "", "", "TWD", "", ""), f"get_margin actno{ACTNO} currencyTWD begin"),
    (lambda c: c.get_position(ACTNO), "103",
     tags(ACTNO, COMPANY, "", "", "", ""), f"get_position actno{ACTNO} groupid trader begin"),
    (lambda c: c.get_position(ACTNO, "G1", trader="T9"), "103",
     tags(ACTNO, COMPANY, "", "", "", ""), f"get_position actno{ACTNO} groupidG1 traderT9 begin"),
    (lambda c: c.get_unliquidation(ACTNO), "102",
     tags(ACTNO, COMPANY, "", "", "", "3", "", "", ""),
     f"get_unliquidation actno{ACTNO} currency action3 sort begin"),
    (lambda c: c.get_unliquidation(sort="2", action="1", currency="USD", actno=ACTNO), "102",
     tags(ACTNO, COMPANY, "", "", "USD", "1", "", "", "2"),
     f"get_unliquidation actno{ACTNO} currencyUSD action1 sort2 begin"),
]
KIND = {"107": "margin", "103": "position", "102": "unliquidation"}


@pytest.mark.parametrize("call, function, body, begin", BODIES)
def test_request_body_and_log_lines(client, account_server, journal, call, function, body, begin):
    rows = [margin_row(0)] if function == "107" else []
    account_server.rows(function, rows)
    assert call(client).ok
    sent = account_server.calls[0]
    assert sent.function == function and list(sent.body.items()) == body
    assert list(sent.head) == ["TIME", "FUNCTION", "SYSTEMCODE", "RETURECODE"]
    assert (sent.head["SYSTEMCODE"], sent.head["RETURECODE"]) == ("API", "")
    assert re.fullmatch(r"\d{9}", sent.head["TIME"])
    assert sent.request.headers["Content-Type"] == "application/x-www-form-urlencoded"
    kind = KIND[function]
    answer = HttpResponse(True, 200, "", rows)
    assert journal == [("log", begin), ("log", f"{kind} -send {dict(body)!r}"),
                       ("log", f"{kind} -response {answer!r}")]


def margin_row(n):
    return {f"TAG{i}": str(i + n) for i in range(48)}


def position_row(n):
    row = {f"TAG{i}": str(i + n) for i in range(35)}
    row.update(TAG6="TXF", TAG7="2027%02d" % n, TAG8="", TAG9="0")
    return row


def unliquidation_row(n):
    return {f"TAG{i}": str(i + n) for i in range(31)}


def test_rows_become_records(client, account_server, journal):
    margins = [margin_row(n) for n in (1, 2, 3)]
    account_server.rows("107", margins)
    result = client.get_margin(ACTNO, "TWD")
    assert type(result) is DMarginResponse and (result.ok, result.error) == (True, "")
    assert type(result.data) is DMargin and vars(result.data) == vars(DMargin(margins[0]))

    positions = [position_row(n) for n in (1, 2, 3)]
    account_server.rows("103", positions)
    assert client.get_position(ACTNO) == DPositionResponse(
        ok=True, error="", data=[DPosition(r) for r in positions])

    opens = [unliquidation_row(n) for n in (1, 2)]
    account_server.rows("102", opens)
    assert client.get_unliquidation(ACTNO) == DUnliquidationResponse(
        ok=True, error="", data=[DUnliquidation(r) for r in opens])
    assert [e[0] for e in journal] == ["log"] * 9  # nothing reported


def test_answers_without_rows(client, journal):
    # No margin statement is a failure; no positions is an empty list.
    result = client.get_margin(ACTNO, "TWD")
    assert isinstance(result.error, IndexError) and (result.ok, result.data) == (False, None)
    text = f"margin -Exception {result.error}"
    assert journal[-2:] == [("error", text), ("log", text)]
    assert client.get_position(ACTNO) == DPositionResponse(ok=True, error="", data=[])
    assert client.get_unliquidation(ACTNO) == DUnliquidationResponse(ok=True, error="", data=[])


def test_a_row_lacking_a_key_drops_the_whole_answer(client, account_server, journal):
    good, bad = position_row(1), position_row(2)
    del bad["TAG34"]
    account_server.rows("103", [good, bad])
    result = client.get_position(ACTNO)
    assert isinstance(result.error, KeyError) and result.data is None
    assert journal[-1] == ("log", "position -Exception 'TAG34'")


def test_margin_failure_answer_is_passed_by_position(client, account_server):
    # Any one-argument callable can take the server's message.
    received = []
    client.on_error = received.append
    account_server.code("107", "993")
    assert client.get_margin(ACTNO, "TWD") == DMarginResponse(ok=False, error="DB連線錯誤",
                                                             data=None)
    assert received == ["DB連線錯誤"]


def test_query_help_texts():
    assert Rindal.get_margin.__doc__.startswith(" 查詢保證金 \n")
    assert "| currency | str | 幣別 |" in Rindal.get_margin.__doc__
    assert "##### Returns MarginResponse" in Rindal.get_margin.__doc__
    assert "| List[Position] | 即時部位集合物件 |" in Rindal.get_position.__doc__
    assert "| currency | str | 幣別 |" not in Rindal.get_position.__doc__
    assert Rindal.get_unliquidation.__doc__.startswith("查詢未平倉彙總\n")
    assert "| List[Unliquidation] | 未平倉彙總集合物件 |" in Rindal.get_unliquidation.__doc__


@pytest.mark.parametrize("call, text", [
    (lambda c: c.get_margin(ACTNO),
     python_call_error("Rindal.get_margin", "self, actno, currency", None, ACTNO)),
    (lambda c: c.get_position(ACTNO, "", "", ""),
     python_call_error("Rindal.get_position", "self, actno, groupid='', trader=''",
                       None, ACTNO, "", "", "")),
    (lambda c: c.get_unliquidation(ACTNO, side="B"), "unexpected keyword argument 'side'"),
])
def test_argument_errors_come_before_the_procedure(client, journal, call, text):
    with pytest.raises(TypeError, match=re.escape(text)):
        call(client)
    assert journal == []
