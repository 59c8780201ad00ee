"""Foreign contract identity, tick records and query results."""
import gc
import subprocess
import sys
import weakref

import pytest

import quvo.quote.kaspel as kaspel
from quvo.core.common import Common
from quvo.quote.kaspel import (FContract, FTickDataBid, FTickDataBidResponse, FTickDataHighLow,
                               FTickDataHighLowResponse, FTickDataImplied,
                               FTickDataImpliedResponse, FTickDataOffer,
                               FTickDataOfferResponse, FTickDataOpenclose,
                               FTickDataOpencloseResponse, FTickDataSettle,
                               FTickDataSettleResponse, FTickDataTrade, FTickDataTradeResponse)

CONTRACT_ATTRS = ["exchage", "symbol", "ym", "cp", "strike", "display_denominator",
                  "display_multiply"]
P, N, T = float, int, str  # parse_float, parse_number, as received


def depth(side):
    out = []
    for k in range(1, 11):
        out += [(f"{side}DOM{k}Price", P), (f"{side}DOM{k}Volume", N)]
    return out


# (class, own attributes with their conversion, docstring, result class)
TICKS = [
    (FTickDataTrade, [("total", N), ("lastprice", P), ("lastvolume", N), ("time", T)],
     "即時成交價量", FTickDataTradeResponse),
    (FTickDataBid, depth("Bid"), "即時最佳買進報價", FTickDataBidResponse),
    (FTickDataOffer, depth("Offer"), None, FTickDataOfferResponse),
    (FTickDataImplied, [("ImpliedBidPrice", P), ("ImpliedBidVolume", N),
                        ("ImpliedOfferPrice", P), ("ImpliedOfferVolume", N)],
     "即時隱含買賣價量", FTickDataImpliedResponse),
    (FTickDataHighLow, [("High", P), ("Low", P)], "即時最高最低價", FTickDataHighLowResponse),
    (FTickDataOpenclose, [("Opening", P), ("Closing", P)], "即時開收盤價",
     FTickDataOpencloseResponse),
    (FTickDataSettle, [("CurrStl", P), ("NewStl", P)], "即時結算價", FTickDataSettleResponse),
]
IDS = [t[0].__name__ for t in TICKS]

RESULT_DOCS = {
    FTickDataTradeResponse: "成交價量查詢回覆物件",
    FTickDataBidResponse: "最佳買價量查詢回覆物件",
    FTickDataOfferResponse: "最佳賣價量查詢回覆物件",
    FTickDataImpliedResponse: "隱含價量查詢回覆物件",
    FTickDataHighLowResponse: "最高最低價查詢回覆物件",
    FTickDataOpencloseResponse: "開收盤價查詢回覆物件",
    FTickDataSettleResponse: "結算價查詢回覆物件",
}


@pytest.fixture
def contract():
    return FContract("CME", "ES", "202512", "4500", "C", " 100 ", "1\n")


def fields_for(own):
    """Element fields: a kind code, then numeric texts by position."""
    return ["P?"] + [f"{i}{'.5' if conv is P else ''}" for i, (_, conv) in enumerate(own, 1)]


class PlainContract:
    """Any object with the seven attributes serves as a contract."""
    exchage, symbol, ym, strike, cp = "SGX", "CN", "202601", "", ""
    display_denominator, display_multiply = 10, "2.5"


@pytest.mark.parametrize("cls,own,doc,result", TICKS, ids=IDS)
@pytest.mark.parametrize("use_plain_contract", [False, True], ids=["FContract", "plain"])
def test_tick_record_fields(cls, own, doc, result, contract, use_plain_contract):
    c = PlainContract() if use_plain_contract else contract
    data = fields_for(own) + ["ignored"]
    rec = cls(c, data)
    assert list(vars(rec)) == CONTRACT_ATTRS + [name for name, _ in own]
    for name in CONTRACT_ATTRS[:5]:
        assert getattr(rec, name) is getattr(c, name)
    assert rec.display_denominator == Common.parse_float(c.display_denominator)
    assert rec.display_multiply == Common.parse_float(c.display_multiply)
    assert type(rec.display_denominator) is float and type(rec.display_multiply) is float
    for pos, (name, conv) in enumerate(own, 1):
        value = getattr(rec, name)
        if conv is T:
            assert value is data[pos]
        else:
            assert type(value) is conv and value == conv(float(data[pos]))
    assert vars(cls(contract=c, data=data)) == vars(rec)


@pytest.mark.parametrize("cls,own,doc,result", TICKS, ids=IDS)
def test_tick_record_class_shape(cls, own, doc, result, contract):
    if doc is not None:
        assert cls.__doc__ == doc
    assert isinstance(cls.__doc__, str) and cls.__doc__
    expected = dict(zip(CONTRACT_ATTRS, ["str"] * 5 + ["float"] * 2))
    expected.update({name: {P: "float", N: "int", T: "str"}[conv] for name, conv in own})
    assert cls.__annotations__ == expected and list(cls.__annotations__) == list(expected)
    a, b = cls(contract, fields_for(own)), cls(contract, fields_for(own))
    assert a != b and a == a  # plain classes: identity equality
    hash(a)
    assert repr(a).startswith(f"<quvo.quote.kaspel.{cls.__name__} object at ")


@pytest.mark.parametrize("cls,own,doc,result", TICKS, ids=IDS)
@pytest.mark.parametrize("bad,type_name", [((), "tuple"), (None, "NoneType"),
                                           (type("L", (list,), {})(), "L")])
def test_tick_data_must_be_exactly_a_list(cls, own, doc, result, bad, type_name):
    # The contract is not read before the check: an object without attributes still gets
    # the type error.
    with pytest.raises(TypeError) as e:
        cls(object(), bad)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected list, got {type_name})"


@pytest.mark.parametrize("cls,own,doc,result", TICKS, ids=IDS)
def test_short_data_raises_index_error(cls, own, doc, result, contract):
    with pytest.raises(IndexError):
        cls(contract, fields_for(own)[:-1])


def test_kind_code_is_not_read(contract):
    a = FTickDataTrade(contract, [object(), "1", "2", "3", "t"])
    b = FTickDataTrade(contract, ["P1", "1", "2", "3", "t"])
    assert vars(a) == vars(b)


def test_contract_without_an_attribute():
    class Partial:
        exchage = symbol = ym = cp = "x"

    with pytest.raises(AttributeError):
        FTickDataTrade(Partial(), ["P1", "1", "2", "3", "t"])


def reassigned(c):
    del c.ym
    c.ym = "202603"  # now last in the instance dictionary


def reordered(c):
    values = dict(vars(c))
    vars(c).clear()
    vars(c).update(reversed(list(values.items())))


def extra_first(c):
    values = dict(vars(c))
    vars(c).clear()
    vars(c).update({"note": "mine", **values})


class SubContract(FContract):
    @property
    def symbol(self):
        return "SUB"

    @symbol.setter
    def symbol(self, value):
        pass


@pytest.mark.parametrize("change", [None, reassigned, reordered, extra_first, "subclass"])
def test_tick_reads_the_contract_as_it_is_now(change):
    # Whatever became of the contract's instance dictionary, the tick takes what
    # reading the contract's attributes gives.
    cls = SubContract if change == "subclass" else FContract
    c = cls("CME", "ES", "202512", "4500", "C", "100", "1")
    if callable(change):
        change(c)
    rec = FTickDataTrade(c, ["P1", "1", "2", "3", "t"])
    for name in CONTRACT_ATTRS[:5]:
        assert getattr(rec, name) is getattr(c, name)
    assert (rec.display_denominator, rec.display_multiply) == (100.0, 1.0)


@pytest.mark.parametrize("text,expected", [(" 4500.25\n", 4500.25), ("", 0.0), ("-3", -3.0)])
def test_price_conversions(contract, text, expected):
    rec = FTickDataHighLow(contract, ["P5", text, text])
    assert rec.High == expected and type(rec.High) is float


@pytest.mark.parametrize("text", ["abc", "1,5", "--1"])
def test_malformed_number_raises_what_parse_float_raises(contract, text):
    with pytest.raises(ValueError) as ours:
        FTickDataSettle(contract, ["P7", "1", text])
    with pytest.raises(ValueError) as theirs:
        Common.parse_float(text)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("text,expected", [("12\n", 12), ("", 0), (" 7 ", 7)])
def test_quantity_conversions(contract, text, expected):
    rec = FTickDataTrade(contract, ["P1", text, "1", text, "093000"])
    assert rec.total == expected and rec.lastvolume == expected and type(rec.total) is int


def test_fcontract_is_a_data_class():
    a = FContract("CME", "ES", "202512", "", "", 0, 0)
    b = FContract(exchage="CME", symbol="ES", ym="202512", strike="", cp="", display_denominator=0,
                  display_multiply=0)
    assert a == b and a in [b]
    assert a != FContract("CME", "ES", "202512", "", "", 0, 1)
    assert a != ("CME", "ES", "202512", "", "", 0, 0)
    assert repr(a) == ("FContract(exchage='CME', symbol='ES', ym='202512', strike='', cp='', "
                       "display_denominator=0, display_multiply=0)")
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        FContract("CME", "ES", "202512", "", "", 0)
    assert list(FContract.__annotations__) == ["exchage", "symbol", "ym", "strike", "cp",
                                               "display_denominator", "display_multiply"]
    a.symbol = "NQ"  # mutable
    assert a.symbol == "NQ"


@pytest.mark.parametrize("cls,own,doc,result", TICKS, ids=IDS)
def test_result_records(cls, own, doc, result, contract):
    rec = cls(contract, fields_for(own))
    r = result(ok=True, error="", data=rec)
    assert (r.ok, r.error, r.data) == (True, "", rec)
    assert r == result(True, "", rec) and r != result(False, "", rec)
    assert repr(r) == f"{result.__name__}(ok=True, error='', data={rec!r})"
    assert result.__doc__ == f"\n    {RESULT_DOCS[result]}\n    "
    assert result.__annotations__ == {"ok": "bool", "error": "str", "data": cls.__name__}
    with pytest.raises(TypeError):
        hash(r)
    with pytest.raises(TypeError):
        result(ok=True, error="")


def test_module_names():
    public = {n for n in vars(kaspel) if not n.startswith("_")}
    assert {"Common", "dataclass", "FContract"} <= public
    assert {t[0].__name__ for t in TICKS} | {t[3].__name__ for t in TICKS} <= public
    assert kaspel.Common is Common
    assert kaspel.__doc__ == "外期行情物件"


def _trade_response():
    return FTickDataTradeResponse(True, "", None)


def _domestic_trade():
    from quvo.quote.vorlen import DTickDataTrade
    return DTickDataTrade(["TXFL6", "1"])


def _position():
    from quvo.account.vorlen import DPosition
    row = {f"TAG{i}": str(i) for i in range(35)}
    row.update(TAG6="TXF", TAG7="202612", TAG8="", TAG9="0")
    return DPosition(row)


# Data-class records of the three record modules: (factory, a field to overwrite).
DATA_CLASS_RECORDS = [
    (lambda: FContract("CME", "ES", "202512", "", "", 0, 0), "exchage"),
    (_trade_response, "data"),
    (_domestic_trade, "fields"),
    (_position, "product_name"),
]
DATA_CLASS_IDS = ["FContract", "FTickDataTradeResponse", "DTickDataTrade", "DPosition"]


@pytest.mark.parametrize("make,field", DATA_CLASS_RECORDS, ids=DATA_CLASS_IDS)
def test_data_class_record_in_a_cycle_is_collected(make, field):
    rec = make()
    setattr(rec, field, [rec])  # the record holds itself through one of its fields
    ref = weakref.ref(rec)
    del rec
    gc.collect()
    assert ref() is None


EQUALITY_DROPS_A_VALUE = """
from quvo.quote.kaspel import FContract
log = []

class Other:
    def __eq__(self, o):
        log.append("eq")
        return NotImplemented

    def __del__(self):
        log.append("del")

a = FContract(None, "ES", "202512", "", "", 0, 0)
b = FContract(Other(), "ES", "202512", "", "", 0, 0)

class Evil:
    def __eq__(self, o):
        b.exchage = "gone"  # drops the last reference to the value being compared
        return NotImplemented

a.exchage = Evil()
for _ in range(200):
    result = a == b

print(result, log[:3])
"""


def test_equality_keeps_the_values_it_compares():
    done = subprocess.run([sys.executable, "-c", EQUALITY_DROPS_A_VALUE], capture_output=True,
                          text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    # The reflected comparison runs on the live value, which dies only afterwards.
    assert done.stdout.strip() == "False ['eq', 'del']"
