"""Catalogue loading at login, the catalogue getters and the two contract
queries."""

import pytest

from quvo.product.exchange import EXCHANGE, EXCHANGES
from quvo.product.morrigal import Morrigal
from quvo.product.ostrev import Ostrev, Ostrevs
from quvo.product.pallisor import Pallisor
from quvo.product.yorvast import Yorvast, Yorvasts
from quvo.quvo import MorrigalResponse, PallisorResponse, Quvo
from tests.fakes.links import ErrorsAndLog
from tests.quvo.conftest import log_lines, own
from tests.fakes.web_api import OSTREVS, PALLISORS, account_item


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def kind(kind_id, name="n"):
    return dict(OSTREVS[0], kind_id=kind_id, name=name)


def test_login_fills_the_process_wide_maps(quvo, api, errors, workdir):
    api.script("/KT5", json=[kind("T1", "first"), kind("T2"), kind("T1", "later")])
    assert login(quvo, api).ok and own(errors) == []
    products = quvo.get_domestic_products()
    assert products is Ostrevs.Ostrevs and isinstance(products["T1"], Ostrev)
    assert products["T1"].name == "later"
    assert quvo.get_foreign_products() is Yorvasts.Yorvasts
    assert isinstance(Yorvasts.Yorvasts["CME|ES"], Yorvast) and "CBOT|YM" in Yorvasts.Yorvasts
    assert quvo.get_exchanges() is EXCHANGES.EXCHANGES
    assert isinstance(EXCHANGES.EXCHANGES["SGX"], EXCHANGE)
    other = Quvo()
    assert other.get_domestic_products() is products and "T2" in other.get_domestic_products()
    quvo.logout()
    assert "T2" in Ostrevs.Ostrevs  # logout empties nothing


def test_a_broken_element_keeps_those_before_it_and_the_other_steps_run(quvo, api, errors):
    broken = {"kind_id": "B3"}
    api.script("/KT5", json=[kind("B1"), kind("B2"), broken, kind("B4")])
    api.script("/hembric", body="not json")
    assert login(quvo, api).ok
    assert "B2" in Ostrevs.Ostrevs and "B4" not in Ostrevs.Ostrevs
    assert errors[0] == "_ini_products kt5 -Exception 'name'"
    assert errors[1].startswith("_ini_products hembric -Exception ")
    assert len(own(errors)) == 2 and api.routes()[-1] == "/exchange"


def test_a_failed_catalogue_request_is_skipped_quietly(quvo, api, errors, workdir):
    for route in ("/KT5", "/hembric", "/exchange"):
        api.script(route, status=503, body="busy")
    assert login(quvo, api).ok and own(errors) == []
    quvo.logout()
    assert own(log_lines(workdir))[1:] == ["login -OK", "logout"]


def test_a_user_without_accounts_gets_no_foreign_products(quvo, api, errors):
    api.login.update(accounts=[])
    assert login(quvo, api).ok
    assert own(errors) == ["_ini_products hembric -Exception "]
    assert [r for r in api.routes() if r.startswith("/hembric")] == []
    assert api.routes()[-1] == "/exchange"


def test_the_foreign_product_route_encodes_the_first_account(quvo, api):
    api.login.update(accounts=[account_item("12 34", company="F&0/4"), account_item("999")])
    assert login(quvo, api).ok
    assert "/hembric?brokerid=F%260%2F4&actno=12%2034" in api.routes()


def test_a_non_text_exchange_fails_the_foreign_step(quvo, api, errors):
    api.script("/hembric", json=[dict(exchange=7, symbol="X", type="F", name="", shortname="",
                                      country="", currency="")])
    assert login(quvo, api).ok
    assert len(own(errors)) == 1 and errors[0].startswith("_ini_products hembric -Exception ")


# -- contract queries -----------------------------------------------------------


@pytest.fixture
def logged_in(quvo, api, errors):
    assert login(quvo, api).ok
    api.http.clear()
    errors.clear()
    return quvo


@pytest.mark.parametrize("type_, route, count", [("F", "/KT2MF", 2), ("O", "/KT2M", 1)])
def test_domestic_contracts(logged_in, api, errors, workdir, type_, route, count):
    result = logged_in.get_domestic_contracts("TXF", type_)
    assert isinstance(result, PallisorResponse) and result.ok and result.error == ""
    assert len(result.data) == count and all(isinstance(r, Pallisor) for r in result.data)
    assert result.data[0].stikeprice == PALLISORS[0]["stikeprice"]
    assert api.routes() == [route + "?kind_id=TXF"] and api.http.last.body == b'""'
    assert errors == []
    logged_in.logout()
    assert log_lines(workdir)[-3:-1] == ["get_domestic_contracts -symbol TXF",
                                         f"get_domestic_contracts -PallisorResponse {count}"]


@pytest.mark.parametrize("symbol, type_, error", [
    ("TX", "X", "請輸入正確商品代碼"), ("", "F", "請輸入正確商品代碼"),
    ("TXF", "f", "請輸入正確類別"), ("TXF", None, "請輸入正確類別")])
def test_domestic_arguments_refused_before_sending(logged_in, api, errors, symbol, type_, error):
    assert logged_in.get_domestic_contracts(symbol=symbol, type=type_) == PallisorResponse(
        False, error, None)
    assert api.routes() == [] and errors == []


def test_a_domestic_symbol_that_is_not_a_text_fails_through_the_guard(logged_in, api, errors):
    for symbol in (12345, ["T", "X", "F"]):
        result = logged_in.get_domestic_contracts(symbol, "F")
        assert result.ok is False and isinstance(result.error, TypeError)
    assert len(errors) == 2 and api.routes() == []


def test_a_failure_is_logged_before_it_reaches_on_error(quvo):
    reports = ErrorsAndLog()
    quvo.logger, quvo.on_error = reports, reports.on_error
    result = quvo.get_domestic_contracts(12345, "F")
    failure = f"get_domestic_contracts -Exception {result.error}"
    assert reports.said == [("log", "get_domestic_contracts -symbol 12345"),
                            ("log", failure), ("error", failure)]


def test_domestic_symbol_is_percent_encoded(logged_in, api):
    assert logged_in.get_domestic_contracts("T X&F/台", "O").ok
    assert api.routes() == ["/KT2M?kind_id=T%20X%26F%2F%E5%8F%B0"]


class Symbol(str):
    """A caller's own text type, whose text form is not its value."""

    def __str__(self):
        return "Symbol(" + super().__str__() + ")"


def test_a_domestic_symbol_of_a_text_subclass_is_sent_as_its_value(logged_in, api):
    assert logged_in.get_domestic_contracts(Symbol("TXF"), "F").ok
    assert api.routes() == ["/KT2MF?kind_id=TXF"]


def test_foreign_contracts(logged_in, api, errors, workdir):
    result = logged_in.get_foreign_contracts("CME", "E&S", "X")
    assert isinstance(result, MorrigalResponse) and result.ok and result.error == ""
    assert isinstance(result.data[0], Morrigal) and result.data[0].lasttradedate == "20270319"
    assert api.routes() == ["/drevanti?brokerid=F004000&actno=1234567&exchange=CME&symbol=E%26S"
                            "&type=X"]
    assert logged_in.get_foreign_contracts(exchange=1, symbol=None, type="F").ok
    assert api.routes()[-1].endswith("&exchange=1&symbol=None&type=F")
    assert errors == []
    logged_in.logout()
    assert log_lines(workdir)[-5:-1] == [
        "get_foreign_contracts -exchange CME symbol E&S type X",
        "get_foreign_contracts -DrevantiResponse 1",
        "get_foreign_contracts -exchange 1 symbol None type F",
        "get_foreign_contracts -DrevantiResponse 1"]


def query(q, which):
    if which == "domestic":
        return q.get_domestic_contracts("TXF", "F")
    return q.get_foreign_contracts("CME", "ES", "F")


ROUTE = {"domestic": "/KT2MF", "foreign": "/drevanti"}
NAME = {"domestic": "get_domestic_contracts", "foreign": "get_foreign_contracts"}


@pytest.mark.parametrize("which", ["domestic", "foreign"])
def test_a_failed_request_returns_its_text_without_on_error(logged_in, api, errors, workdir,
                                                            which):
    api.script(ROUTE[which], status=500, body="伺服器忙碌")
    result = query(logged_in, which)
    assert (result.ok, result.error, result.data) == (False, "伺服器忙碌", None)
    assert errors == []
    logged_in.logout()
    assert f"{NAME[which]} -Exception 伺服器忙碌" in log_lines(workdir)


@pytest.mark.parametrize("which", ["domestic", "foreign"])
@pytest.mark.parametrize("answer, kind", [
    ({"body": "<html>"}, ValueError),
    ({"json": [PALLISORS[0], PALLISORS[0], {"prod_id": "X"}]}, KeyError),
    ({"json": {"a": 1}}, TypeError),
])
def test_a_broken_answer_fails_through_the_guard(logged_in, api, errors, which, answer, kind):
    api.script(ROUTE[which], **answer)
    result = query(logged_in, which)
    assert result.ok is False and isinstance(result.error, kind) and result.data is None
    assert errors == [f"{NAME[which]} -Exception {result.error}"]


@pytest.mark.parametrize("which", ["domestic", "foreign"])
@pytest.mark.parametrize("answer", [[], {}, ""])
def test_an_empty_answer_is_a_success_without_records(logged_in, api, which, answer):
    api.script(ROUTE[which], json=answer)
    result = query(logged_in, which)
    assert (result.ok, result.error, result.data) == (True, "", [])


def test_the_foreign_query_without_accounts(quvo, api, errors):
    api.login.update(accounts=[])
    assert login(quvo, api).ok
    errors.clear()
    result = quvo.get_foreign_contracts("CME", "ES", "F")
    assert result.ok is False and isinstance(result.error, StopIteration)
    assert errors == ["get_foreign_contracts -Exception "]


@pytest.mark.parametrize("which", ["domestic", "foreign"])
def test_queries_without_a_login_fail_without_sending(quvo, api, errors, workdir, which):
    before = query(quvo, which)
    assert login(quvo, api).ok
    quvo.logout()
    api.http.clear()
    errors.clear()
    after = query(quvo, which)
    for result in (before, after):
        assert result.ok is False and isinstance(result.error, AttributeError)
        assert result.data is None
    assert errors == [f"{NAME[which]} -Exception {after.error}"] and api.routes() == []
    assert not any(NAME[which] in line for line in log_lines(workdir))


def test_getters_work_before_any_login(workdir):
    q = Quvo()
    assert q.get_domestic_products() is Ostrevs.Ostrevs
    assert q.get_foreign_products() is Yorvasts.Yorvasts
    assert q.get_exchanges() is EXCHANGES.EXCHANGES
