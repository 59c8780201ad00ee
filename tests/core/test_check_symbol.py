"""Common.check_symbol against the foreign product catalogue."""
import pytest

from quvo.core.common import Common
from quvo.product.yorvast import Yorvast, Yorvasts


@pytest.fixture
def catalogue():
    """The process-wide foreign catalogue, restored after the test."""
    saved = dict(Yorvasts.Yorvasts)
    Yorvasts.Yorvasts.clear()
    yield Yorvasts.Yorvasts
    Yorvasts.Yorvasts.clear()
    Yorvasts.Yorvasts.update(saved)


def load(catalogue, *pairs):
    for exchange, symbol in pairs:
        rec = Yorvast({"exchange": exchange, "symbol": symbol, "type": "F", "name": symbol,
                       "shortname": symbol, "country": "US", "currency": "USD"})
        catalogue[rec.exchange + "|" + rec.symbol] = rec


@pytest.mark.parametrize("exchange,symbol,allowed", [
    ("CME", "ES", True),
    ("CBT", "ZN", True),
    ("CME", "ZN", False),   # a known symbol on another exchange
    ("CME", "es", False),   # exact match only
    ("CME", "ES ", False),
    ("", "", False),
    ("CME|ES", "", False),
])
def test_loaded_catalogue(catalogue, exchange, symbol, allowed):
    load(catalogue, ("CME", "ES"), ("CBT", "ZN"))
    assert Common.check_symbol(exchange, symbol) is allowed


def test_empty_catalogue_refuses_everything(catalogue):
    assert Common.check_symbol("CME", "ES") is False


def test_sees_what_is_loaded_later(catalogue):
    assert not Common.check_symbol("CME", "NQ")
    load(catalogue, ("CME", "NQ"))
    assert Common.check_symbol("CME", "NQ")


@pytest.mark.parametrize("args", [(None, "ES"), ("CME", 5)])
def test_non_text_arguments(catalogue, args):
    with pytest.raises(TypeError):
        Common.check_symbol(*args)
