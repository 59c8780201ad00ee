"""Foreign account records: each keeps its row's values in field order."""

import pytest

from quvo.account.kaspel import (FMargin, FMarginResponse, FPosition, FPositionResponse,
                                 FUnliquidation, FUnliquidationResponse)

ROW = {"TAG2": 2.5, "TAG0": "A", "TAG1": None, "TAG3": {"x": 1}, "TAG5": "after a gap",
       "NOTE": "ignored"}
FIELDS = ["A", None, 2.5, {"x": 1}]


@pytest.mark.parametrize("cls, doc", [(FMargin, "外期保證金物件"), (FPosition, "外期即時部位物件"),
                                      (FUnliquidation, "外期未平倉物件")])
def test_fields_in_order_up_to_the_first_missing_tag(cls, doc):
    record = cls(ROW)
    assert record.fields == FIELDS and cls(data={}).fields == []
    assert cls.__annotations__ == {"fields": "list"} and cls.__doc__.strip() == doc
    with pytest.raises(TypeError):
        cls(None)
    with pytest.raises(TypeError):
        cls([("TAG0", "A")])


def test_position_records_compare_by_value_margins_by_identity():
    assert FPosition(ROW) == FPosition(dict(ROW)) and FPosition(ROW) != FPosition({})
    assert repr(FUnliquidation({"TAG0": "A"})) == "FUnliquidation(fields=['A'])"
    assert FMargin(ROW) != FMargin(ROW)  # a plain record, its attributes its own
    assert vars(FMargin(ROW)) == {"fields": FIELDS}


@pytest.mark.parametrize("cls, data", [(FMarginResponse, "List[FMargin]"),
                                       (FPositionResponse, "List[FPosition]"),
                                       (FUnliquidationResponse, "List[FUnliquidation]")])
def test_results(cls, data):
    assert cls.__annotations__ == {"ok": "bool", "error": "str", "data": data}
    r = cls(ok=False, error=ValueError("x"), data=None)  # nothing is validated
    assert (r.ok, r.data) == (False, None) and cls(True, "", []) == cls(ok=True, error="", data=[])
    with pytest.raises(TypeError):
        cls(ok=True, error="")
