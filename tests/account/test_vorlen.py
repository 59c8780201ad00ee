"""Domestic account records built from account-server rows."""
import collections
import math

import pytest

import quvo.account.vorlen as vorlen
from quvo.account.vorlen import (DMargin, DMarginResponse, DPosition, DPositionResponse,
                                 DUnliquidation, DUnliquidationResponse)
from quvo.core.common import Common

# Field positions by kind in each row layout.
MARGIN_TEXT = {2, 3, 4, 5, 6, 31, 36, 37, 38, 42}
MARGIN_INT = {0, 1}
POSITION_TEXT = {2, 3, 4, 5, 6, 7, 8, 30, 34}
POSITION_INT = {0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 18, 27}
UNLIQ_TEXT = {2, 3, 4, 5, 6, 14, 15, 16, 17, 18, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30}
UNLIQ_INT = {0, 1, 7}

# (class, field count, text positions, integer positions, docstring)
RECORDS = [
    (DMargin, 48, MARGIN_TEXT, MARGIN_INT, "內期保證金物件"),
    (DPosition, 35, POSITION_TEXT, POSITION_INT, "內期即時部位物件"),
    (DUnliquidation, 31, UNLIQ_TEXT, UNLIQ_INT, "內期未平倉物件"),
]
IDS = [r[0].__name__ for r in RECORDS]


def position_row(**over):
    row = {f"TAG{i}": str(i) for i in range(35)}
    row.update(TAG6="TXF", TAG7="202612", TAG8="", TAG9="0")
    row.update(over)
    return row


def row_for(cls, n):
    if cls is DPosition:
        return position_row(TAG99="extra")
    row = {f"TAG{i}": f" {i}\n" for i in range(n)}
    row["TAG99"] = "extra"
    return row


def attrs(rec):
    return [n for n in type(rec).__annotations__]


@pytest.mark.parametrize("cls,n,texts,ints,doc", RECORDS, ids=IDS)
def test_fields_by_position_and_conversion(cls, n, texts, ints, doc):
    row = row_for(cls, n)
    rec = cls(row)
    names = attrs(rec)
    assert len(names) == (37 if cls is DPosition else n)
    for i in range(n):
        value, raw = getattr(rec, names[i]), row[f"TAG{i}"]
        if i in texts:
            assert value is raw
        elif i in ints:
            assert type(value) is int and value == int(raw)
        else:
            assert type(value) is float and value == float(raw)


@pytest.mark.parametrize("cls,n,texts,ints,doc", RECORDS, ids=IDS)
def test_class_shape(cls, n, texts, ints, doc):
    assert cls.__doc__ == f"\n    {doc}\n    "
    ann = cls.__annotations__
    kinds = list(ann.values())[:n]
    assert [i for i, k in enumerate(kinds) if k == "str"] == sorted(texts)
    assert [i for i, k in enumerate(kinds) if k == "int"] == sorted(ints)


@pytest.mark.parametrize("cls,n,texts,ints,doc", RECORDS, ids=IDS)
def test_missing_key_is_the_first_in_field_order(cls, n, texts, ints, doc):
    row = row_for(cls, n)
    del row[f"TAG{n - 3}"], row[f"TAG{n - 2}"]
    with pytest.raises(KeyError) as e:
        cls(row)
    assert e.value.args == (f"TAG{n - 3}",)


def test_margin_and_unliquidation_take_any_mapping():
    class Row(collections.UserDict):
        pass

    assert DMargin(Row(row_for(DMargin, 48))).actno == " 4\n"
    assert DUnliquidation(collections.OrderedDict(row_for(DUnliquidation, 31))).totalotqty == 7
    with pytest.raises(TypeError):
        DMargin(None)
    with pytest.raises(KeyError):
        DUnliquidation(Row())


@pytest.mark.parametrize("bad,type_name", [
    (None, "NoneType"), ([], "list"), (collections.OrderedDict(position_row()),
                                       "collections.OrderedDict")])
def test_position_takes_exactly_a_dict(bad, type_name):
    with pytest.raises(TypeError) as e:
        DPosition(bad)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"


@pytest.mark.parametrize("cls", [DMargin, DPosition, DUnliquidation])
def test_wrong_argument_count(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        cls({}, {})


@pytest.mark.parametrize("cls,n,key", [(DMargin, 48, "TAG7"), (DUnliquidation, 31, "TAG8"),
                                       (DMargin, 48, "TAG0")])
@pytest.mark.parametrize("text,expected", [("", 0), (" 12\n", 12), ("-3", -3)])
def test_parse_conversions(cls, n, key, text, expected):
    row = row_for(cls, n)
    row[key] = text
    value = getattr(cls(row), attrs(cls(row_for(cls, n)))[int(key[3:])])
    assert value == expected


@pytest.mark.parametrize("cls,n", [(DMargin, 48), (DUnliquidation, 31)])
@pytest.mark.parametrize("key", ["TAG0", "TAG8"])
def test_malformed_numbers_raise_what_common_raises(cls, n, key):
    row = row_for(cls, n)
    row[key] = "1x"
    with pytest.raises(ValueError) as ours:
        cls(row)
    parse = Common.parse_number if key == "TAG0" else Common.parse_float
    with pytest.raises(ValueError) as theirs:
        parse("1x")
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("key,value,expected", [
    ("TAG0", 7, 7),            # an int is kept
    ("TAG0", 7.9, 7),          # a float is truncated toward zero
    ("TAG0", -7.9, -7),
    ("TAG0", " 42 ", 42),      # blanks around a whole number are allowed
    ("TAG19", 3, 3.0),         # an int in a float field becomes the equal float
    ("TAG19", "1.5", 1.5),
    ("TAG19", " 1e3\n", 1000.0),
])
def test_position_int_and_float(key, value, expected):
    rec = DPosition(position_row(**{key: value}))
    got = rec.total_count if key == "TAG0" else rec.combined_buy_balance
    assert got == expected and type(got) is type(expected)


def test_position_keeps_the_int_object():
    big = 10 ** 30
    assert DPosition(position_row(TAG0=big)).total_count is big


@pytest.mark.parametrize("key,value,error", [
    ("TAG0", "1.5", ValueError),   # a decimal point in an integer field
    ("TAG19", "", ValueError),     # an empty text in a numeric field
    ("TAG10", "", ValueError),
    ("TAG9", "x", ValueError),
    ("TAG0", None, TypeError),
    ("TAG19", None, TypeError),
])
def test_position_conversion_errors(key, value, error):
    with pytest.raises(error):
        DPosition(position_row(**{key: value}))


@pytest.fixture
def productid_calls(monkeypatch):
    """Replace Common.get_productid; the fixture's `result` is what it returns."""
    calls = []

    class Spy:
        result = ("K", "ID")

    def fake(*args, **kwargs):
        calls.append((args, kwargs))
        return Spy.result

    monkeypatch.setattr(Common, "get_productid", staticmethod(fake))
    Spy.calls = calls
    return Spy


def test_position_asks_common_for_its_product(productid_calls):
    rec = DPosition(position_row(TAG6="TXO", TAG7="202612", TAG8="C", TAG9="18000"))
    [(args, kwargs)] = productid_calls.calls
    assert kwargs == {}
    assert args == ("TXO", "", "202612", "", "C", "", 18000.0, "", "", "")
    assert type(args[6]) is float
    assert (rec.productkind, rec.productid) == ("K", "ID")
    # Declared kind first (equality, text form), stored id first.
    assert attrs(rec)[-2:] == ["productkind", "productid"]
    assert list(vars(rec))[-2:] == ["productid", "productkind"]
    assert list(vars(rec))[:-2] == attrs(rec)[:-2]
    assert repr(rec).endswith("productkind='K', productid='ID')")
    other = DPosition(position_row(TAG6="TXO", TAG7="202612", TAG8="C", TAG9="18000"))
    assert other == rec
    other.productid = "X"
    assert other != rec


@pytest.mark.parametrize("result,error,text", [
    (["L0", "L1"], None, None),
    (iter(("I0", "I1")), None, None),
    (("a",), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    (iter([]), ValueError, "need more than 0 values to unpack"),
    (("a", "b", "c"), ValueError, "too many values to unpack (expected 2)"),
    (iter("abc"), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, None),
])
def test_position_unpacks_the_product_pair(productid_calls, result, error, text):
    productid_calls.result = result
    if error is None:
        rec = DPosition(position_row())
        assert (rec.productkind, rec.productid) in {("L0", "L1"), ("I0", "I1")}
        return
    with pytest.raises(error) as e:
        DPosition(position_row())
    if text:
        assert str(e.value) == text


def test_position_with_the_real_common():
    fut = DPosition(position_row())
    assert (fut.productkind, fut.productid) == Common.get_productid(
        "TXF", "", "202612", "", "", "", 0.0, "", "", "")
    opt = DPosition(position_row(TAG8="C", TAG9="18000"))
    assert (opt.productkind, opt.productid) == Common.get_productid(
        "TXF", "", "202612", "", "C", "", 18000.0, "", "", "")


@pytest.mark.parametrize("cls,n", [(DPosition, 35), (DUnliquidation, 31)])
def test_data_class_records(cls, n):
    a, b = cls(row_for(cls, n)), cls(row_for(cls, n))
    assert a == b and repr(a) == repr(b)
    assert repr(a).startswith(f"{cls.__name__}(total_count=0, current_count=1, ")
    assert all(f"{name}=" in repr(a) for name in cls.__annotations__)
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        {a: 1}
    b.total_count = 99
    assert a != b


def test_margin_is_a_plain_object():
    a, b = DMargin(row_for(DMargin, 48)), DMargin(row_for(DMargin, 48))
    assert a != b and a == a
    hash(a)
    assert repr(a).startswith("<quvo.account.vorlen.DMargin object at ")
    assert list(vars(a)) == list(DMargin.__annotations__)
    assert not math.isnan(a.night_session_mamt)


@pytest.mark.parametrize("cls,data_type,doc", [
    (DMarginResponse, "DMargin", "保證金查詢回覆物件"),
    (DPositionResponse, "List[DPosition]", "即時部位查詢回覆物件"),
    (DUnliquidationResponse, "List[DUnliquidation]", "未平倉查詢回覆物件"),
])
def test_reply_records(cls, data_type, doc):
    r = cls(False, "查無資料", None)
    assert (r.ok, r.error, r.data) == (False, "查無資料", None)
    assert r == cls(ok=False, error="查無資料", data=None)
    assert repr(r) == f"{cls.__name__}(ok=False, error='查無資料', data=None)"
    assert cls.__annotations__ == {"ok": "bool", "error": "str", "data": data_type}
    assert cls.__doc__ == f"\n    {doc}\n    "
    with pytest.raises(TypeError):
        cls(True, "")
    with pytest.raises(TypeError):
        hash(r)


def test_module_names():
    public = {n for n in vars(vorlen) if not n.startswith("_")}
    assert {"Common", "dataclass", "List", "DMargin", "DMarginResponse", "DPosition",
            "DPositionResponse", "DUnliquidation", "DUnliquidationResponse"} <= public
    assert vorlen.Common is Common
