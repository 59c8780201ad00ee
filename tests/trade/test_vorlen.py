"""Domestic trading records."""
import pytest

from quvo.trade.vorlen import (DMatchReply, DOrderObject, DOrderReply, DOrderResponse,
                               DQueryMatchResponse, DQueryReplyResponse, DReplaceObject)

ORDER_REPLY = ["brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact",
               "productkind", "productid", "bs", "ordertype", "price", "orderqty", "nomatchqty",
               "matchqty", "delqty", "ordercondition", "opencloseflag", "ae", "odrsrc",
               "odrmedia", "order_src", "tradedate", "note", "aeflag", "loginid", "mdate",
               "orderstatus", "statuscode", "seq", "rawstatus", "op"]
MATCH_REPLY = ["brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
               "productkind", "productid", "bs", "matchprice", "matchqty", "matchseq",
               "matchpricefoot1", "matchpricefoot2", "note", "mdate"]

# (class, fields in order, number fields with their defaults)
RECORDS = [
    (DOrderReply, ORDER_REPLY, dict(price=0.0, orderqty=0, nomatchqty=0, matchqty=0, delqty=0)),
    (DMatchReply, MATCH_REPLY, dict(matchprice=0.0, matchqty=0, matchpricefoot1=0.0,
                                    matchpricefoot2=0.0)),
    (DOrderObject, ["actno", "subactno", "productid", "bs", "ordertype", "price", "orderqty",
                    "ordercondition", "opencloseflag", "kovrin", "note"],
     dict(price=0, orderqty=0)),
    (DReplaceObject, ["actno", "orderno", "replacetype", "ordertype", "price", "orderqty",
                      "ordercondition", "note"], dict(price=0, orderqty=0)),
]


@pytest.mark.parametrize("cls,fields,numbers", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_records_start_with_every_field(cls, fields, numbers):
    rec = cls()
    assert list(vars(rec)) == fields
    for name in fields:
        expected = numbers.get(name, "")
        assert getattr(rec, name) == expected and type(getattr(rec, name)) is type(expected)
    assert list(cls.__annotations__) == fields
    text = repr(cls(**{fields[0]: "x台"}))
    assert text.startswith(cls.__name__ + "(" + fields[0] + "='x台', ")
    assert all(name + "=" in text for name in fields)
    assert cls() != cls() and len({cls(), cls()}) == 2  # identity, hashable: book values
    with pytest.raises(TypeError, match="unexpected keyword argument 'nope'"):
        cls(nope=1)


def test_caller_objects_take_fields_by_position_or_keyword():
    obj = DOrderObject("1234567", "", "TXFL6", "B", "2", 18000, 1, ordercondition="R",
                       kovrin="Y")
    assert (obj.actno, obj.productid, obj.price, obj.orderqty, obj.kovrin) == \
        ("1234567", "TXFL6", 18000, 1, "Y")
    obj.price = 18000.5  # any value may be set later
    assert "price=18000.5" in repr(obj)
    rep = DReplaceObject(actno="1", orderno="A1", replacetype="4")
    assert str(rep) == repr(rep) and "replacetype='4'" in str(rep)
    with pytest.raises(TypeError, match="got multiple values for argument 'actno'"):
        DOrderObject("1", actno="2")


def test_order_response_ok_is_whether_the_order_went_out():
    r = DOrderResponse()
    assert (r.ok, r.issend, r.errorcode, r.errormsg, r.note, r.seq) == \
        (False, False, "", "", "", "")
    r.errorcode, r.errormsg = "MSG014", "尚未連線"
    assert r.ok is False
    r.issend, r.seq = True, "0001"
    assert r.ok is True and repr(r).startswith("DOrderResponse(ok=True, issend=True")
    r.ok = False
    assert r.issend is False and r.ok is False
    assert "ok" in DOrderResponse.__annotations__


@pytest.mark.parametrize("cls", [DQueryReplyResponse, DQueryMatchResponse])
def test_history_results(cls):
    data = [DOrderReply()]
    r = cls(ok=True, error="", data=data)
    assert (r.ok, r.error, r.data) == (True, "", data)
    assert r == cls(ok=True, error="", data=data)
    assert repr(cls(ok=False, error="x", data=None)) == \
        cls.__name__ + "(ok=False, error='x', data=None)"
