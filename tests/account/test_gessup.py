"""Gessup's own side: one foreign request body for all three queries, their
function codes and log lines, and the answer's rows as foreign records."""

import pytest

from quvo.account.gessup import (FMargin, FMarginResponse, FPosition, FPositionResponse,
                                 FUnliquidation, FUnliquidationResponse, Gessup)
from quvo.core.jarnou import HttpResponse
from tests.account.conftest import ACTNO, COMPANY, GESSUP, GROUPNO


@pytest.fixture
def twin():
    return GESSUP


BODY = [("TAG0", ACTNO), ("TAG1", COMPANY), ("TAG2", GROUPNO), ("TAG3", "")]

CALLS = [
    # (call, function code, begin line)
    (lambda c: c.get_margin(ACTNO), "009", f"get_margin actno{ACTNO} begin"),
    (lambda c: c.get_position(ACTNO), "002", f"get_position actno{ACTNO} groupid trader begin"),
    (lambda c: c.get_position(ACTNO, "G1", "T9"), "002",
     f"get_position actno{ACTNO} groupidG1 traderT9 begin"),
    (lambda c: c.get_unliquidation(actno=ACTNO), "021", f"get_unliquidation actno{ACTNO}  begin"),
]
KIND = {"009": "margin", "002": "position", "021": "unliquidation"}


@pytest.mark.parametrize("call, function, begin", CALLS)
def test_request_body_and_log_lines(client, account_server, journal, call, function, begin):
    assert call(client).ok
    sent = account_server.calls[0]
    assert sent.function == function and list(sent.body.items()) == BODY
    assert (sent.head["SYSTEMCODE"], sent.head["RETURECODE"]) == ("API", "")
    kind = KIND[function]
    answer = HttpResponse(True, 200, "", [])
    assert journal == [("log", begin), ("log", f"{kind} -send {dict(BODY)!r}"),
                       ("log", f"{kind} -response {answer!r}")]


def rows(n):
    return [{"TAG0": f"row{i}", "TAG1": i, "TAG2": None} for i in range(n)]


@pytest.mark.parametrize("method, function, record, response", [
    ("get_margin", "009", FMargin, FMarginResponse),
    ("get_position", "002", FPosition, FPositionResponse),
    ("get_unliquidation", "021", FUnliquidation, FUnliquidationResponse),
])
def test_every_row_becomes_a_record(client, account_server, journal, method, function, record,
                                    response):
    for n in (3, 0):  # no rows is a success with an empty list, margin included
        account_server.rows(function, rows(n))
        result = getattr(client, method)(ACTNO)
        assert type(result) is response and (result.ok, result.error) == (True, "")
        assert [type(r) for r in result.data] == [record] * n
        assert [r.fields for r in result.data] == [[f"row{i}", i, None] for i in range(n)]
    assert [e[0] for e in journal] == ["log"] * 6  # nothing reported


def test_query_help_texts_list_the_account_alone():
    for method, title in (("get_margin", " 查詢保證金 \n"), ("get_position", "查詢即時部位\n"),
                          ("get_unliquidation", "查詢未平倉彙總\n")):
        doc = getattr(Gessup, method).__doc__
        assert doc.startswith(title) and "| actno | str | 帳號 |" in doc
        assert "| currency |" not in doc


def test_foreign_margin_and_open_positions_take_the_account_alone(client):
    with pytest.raises(TypeError):
        client.get_margin(ACTNO, "USD")
    with pytest.raises(TypeError):
        client.get_unliquidation(ACTNO, "USD")
