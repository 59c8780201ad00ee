"""Sarnel, the foreign trading client: what is its own (the order vocabulary
on the class, the exception itself handed to on_error, the product kind of
the legs, the symbol right). What both trading clients do is tested once
for each in test_trading_clients.py, test_trading_orders.py and
test_trading_histories.py."""

import pytest

from quvo.trade.sarnel import Sarnel
from quvo.trade.tolvek import Tolvek
from tests.fakes.links import start_session, wait_until
from tests.trade.clients import SARNEL, order_object, tradable

BODY = SARNEL.body


@pytest.fixture
def linked(sarnel, trading_server, monkeypatch):
    tradable(monkeypatch, ("CME", "ES"), ("CBOT", "YM"))
    return SARNEL.start_linked(sarnel, trading_server)


def sent_fields(srv, n):
    return srv.wait_orders(n)[n - 1].fields


# ---- the class ----

def test_the_class_carries_the_order_vocabulary_and_its_own_texts():
    vocabulary = [n for n in vars(Tolvek) if n.isupper() and isinstance(vars(Tolvek)[n], str)]
    assert len(vocabulary) == 36
    assert [n for n in vars(Sarnel) if n in vocabulary] == vocabulary
    assert all(getattr(Sarnel, n) == getattr(Tolvek, n) for n in vocabulary)
    assert (Sarnel.START, Sarnel.INFOR_SRC) == ("STAR", "999")
    assert Sarnel.get_current_server.__doc__ == "目前連結主機IP 和 PORT"


# ---- on_error gets the exception itself ----

def test_callback_hands_on_error_the_exception_itself(sarnel, errors):
    sarnel._usersettings = SARNEL.settings(None)  # no server: start() connects nowhere
    sarnel.start()
    problem = ValueError("caller's bug")

    def raising():
        raise problem

    sarnel._callback(raising)
    assert errors[-1] is problem  # the exception itself, not its text


def test_a_raising_on_connected_reaches_on_error_as_the_exception(sarnel, errors,
                                                                  trading_server):
    sarnel._usersettings = SARNEL.settings(trading_server)

    def raising():
        raise KeyError("boom")

    sarnel.on_connected = raising
    start_session(sarnel)                          # chains `raising`
    wait_until(lambda: len(errors) == 1)
    assert isinstance(errors[0], KeyError)


# ---- new orders ----

@pytest.mark.parametrize("legs, kind", [
    (dict(putorcall="F"), "1"),
    (dict(putorcall="C", strikeprice="4500"), "2"),
    (dict(symbol2="ES", putorcall2="F", maturitymonthyear2="202703"), "3"),
    (dict(symbol2="ES", putorcall2="P"), "4"),
], ids=["future", "option", "future spread", "option spread"])
def test_product_kind_by_legs(linked, trading_server, legs, kind):
    linked.order(order_object(**legs))
    f = sent_fields(trading_server, 1)
    assert f[BODY["productkind"]] == kind
    assert all(f[BODY[name]] == str(value) for name, value in legs.items())


def test_a_symbol_refusal_is_not_counted_by_the_limiter(linked, trading_server):
    linked._limmiter._Countm_MAX = 1
    assert linked.order(order_object(symbol="NQ")).errormsg == "無此商品權限"
    assert linked.order(order_object()).issend is True
