"""quvo.trade.kaspel: the foreign order records."""

import pytest

from quvo.trade import kaspel
from quvo.trade.kaspel import (FMatchReply, FOrderObject, FOrderReply, FOrderResponse,
                               FQueryMatchResponse, FQueryReplyResponse, FReplaceObject)

ORDER_REPLY_KEYS = [
    "brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact", "productkind",
    "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2",
    "maturitymonthyear2", "putorcall2", "strikeprice2", "side1", "side2", "bs", "ordertype",
    "price", "stopprice", "orderqty", "nomatchqty", "matchqty", "delqty", "pricebase",
    "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "tradedate",
    "note", "aeflag", "loginid", "mdate", "orderstatus", "statuscode", "seq", "rawstatus",
]
MATCH_REPLY_KEYS = [
    "brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact", "exchange",
    "symbol", "maturitymonthyear", "putorcall", "strikeprice", "symbol2",
    "maturitymonthyear2", "putorcall2", "strikeprice2", "side1", "side2", "bs", "matchprice",
    "matchqty", "matchseq", "pricebase", "note",
]
NUMBERS = {"price": 0.0, "stopprice": 0.0, "orderqty": 0, "nomatchqty": 0, "matchqty": 0,
           "delqty": 0, "pricebase": 0, "matchprice": 0.0}


@pytest.mark.parametrize("cls, keys, extra", [
    (FOrderReply, ORDER_REPLY_KEYS, ["op"]),
    (FMatchReply, MATCH_REPLY_KEYS, ["productkind", "mdate"]),
])
def test_reply_records_start_with_every_attribute_at_its_default(cls, keys, extra):
    rec = cls()
    assert list(vars(rec)) == keys + extra
    for name, value in vars(rec).items():
        expected = NUMBERS.get(name, "")
        assert value == expected and type(value) is type(expected), name
    assert rec and rec != None  # noqa: E711
    assert list(cls.__annotations__) == keys + extra


def test_reply_records_take_any_value_and_show_it():
    rec = FOrderReply()
    rec.orderqty = "10"
    rec.rawstatus += "12"
    rec.custom = [1]
    assert (rec.orderqty, rec.rawstatus, rec.custom) == ("10", "12", [1])
    text = repr(rec)
    assert text.startswith("FOrderReply(brokerid='', ")
    assert "orderqty='10'" in text and "rawstatus='12'" in text
    assert FOrderReply() is not FOrderReply()
    assert vars(FOrderReply(orderno="F1", orderqty=3)) == dict(vars(FOrderReply()), orderno="F1",
                                                               orderqty=3)
    with pytest.raises(TypeError, match="unexpected keyword argument 'ordreno'"):
        FOrderReply(ordreno="x")


def test_order_response_is_ok_exactly_when_sent():
    resp = FOrderResponse()
    assert (resp.ok, resp.errorcode, resp.errormsg, resp.note, resp.issend, resp.seq) == (
        False, "", "", "", False, "")
    resp.errorcode, resp.errormsg = "MSG014", "尚未連線"
    assert resp.ok is False
    resp.issend, resp.seq = True, "AB1230001"
    assert resp.ok is True
    resp.ok = False
    assert resp.issend is False
    sent = FOrderResponse(issend=True, seq="AB1230001")
    assert sent.ok is True and "seq='AB1230001'" in repr(sent)
    assert FOrderResponse(errorcode="MSG016").errorcode == "MSG016"


@pytest.mark.parametrize("cls, given, read", [
    (FOrderObject, dict(actno="1234567", exchange="CME", symbol="ES", symbol2="",
                        putorcall="F", bs="B", price=4512.25, orderqty=2, kovrin="Y",
                        note="小台"),
     ["actno", "subactno", "exchange", "symbol", "maturitymonthyear", "putorcall",
      "strikeprice", "side1", "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2",
      "side2", "bs", "ordertype", "price", "stopprice", "orderqty", "ordercondition",
      "opencloseflag", "kovrin", "note"]),
    (FReplaceObject, dict(actno="1234567", orderno="FA001", replacetype="m", price=4500.0),
     ["actno", "orderno", "replacetype", "ordertype", "price", "stopprice", "orderqty",
      "ordercondition", "note"]),
])
def test_request_objects_take_keywords_and_show_every_field(cls, given, read):
    obj = cls(**given)
    for name in read:
        assert hasattr(obj, name), name
    for name, value in given.items():
        assert getattr(obj, name) == value
    text = repr(obj)
    assert text.startswith(cls.__name__ + "(")
    for name in read:
        assert name + "=" in text
    assert "note='小台'" in text or cls is FReplaceObject
    with pytest.raises(TypeError, match="unexpected keyword argument 'actnum'"):
        cls(actnum="1")


@pytest.mark.parametrize("cls", [FQueryReplyResponse, FQueryMatchResponse])
def test_history_results_are_made_with_three_keywords(cls):
    rows = [FOrderReply()]
    res = cls(ok=True, error="", data=rows)
    assert (res.ok, res.error, res.data) == (True, "", rows)
    assert res == cls(ok=True, error="", data=rows)
    failed = cls(ok=False, error=KeyError("seq"), data=None)
    assert failed.data is None and isinstance(failed.error, KeyError)
    with pytest.raises(TypeError):
        cls(ok=True, error="")


def test_module_exports_the_records():
    names = {n for n in vars(kaspel) if not n.startswith("_")}
    assert {"FOrderReply", "FMatchReply", "FOrderResponse", "FQueryReplyResponse",
            "FQueryMatchResponse", "FOrderObject", "FReplaceObject"} <= names
