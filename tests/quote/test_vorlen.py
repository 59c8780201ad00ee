"""Domestic quote records: the received fields kept in order."""
import pytest

from quvo.quote import vorlen

STREAMS = ["DTickDataTrade", "DTickDataHighLow", "DTickDataBeforeTrade", "DTickDataOpen",
           "DIndexData", "DTickDataBidOffer", "DTickDataBeforeBidOffer"]


@pytest.mark.parametrize("name", STREAMS)
def test_record_keeps_the_fields_in_order(name):
    cls = getattr(vorlen, name)
    data = ["TXFL6", "084500", "17250", "3\n"]  # the frame's last field keeps its line feed
    rec = cls(data)
    assert rec.fields == data and rec.fields is not data
    data.append("later")
    assert rec.fields == ["TXFL6", "084500", "17250", "3\n"]
    assert rec == cls(["TXFL6", "084500", "17250", "3\n"]) and rec != cls(["TXFL6"])
    assert repr(rec) == f"{name}(fields=['TXFL6', '084500', '17250', '3\\n'])"
    with pytest.raises(TypeError):
        hash(rec)


@pytest.mark.parametrize("name", STREAMS)
@pytest.mark.parametrize("bad,type_name", [(("a",), "tuple"), (None, "NoneType"), ("a@b", "str")])
def test_record_takes_a_list(name, bad, type_name):
    with pytest.raises(TypeError) as e:
        getattr(vorlen, name)(bad)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected list, got {type_name})"


@pytest.mark.parametrize("name", STREAMS)
def test_response_records(name):
    cls = getattr(vorlen, name + "Response")
    rec = getattr(vorlen, name)(["x"])
    ok = cls(ok=True, error="", data=rec)
    assert (ok.ok, ok.error, ok.data) == (True, "", rec)
    assert repr(ok) == f"{name}Response(ok=True, error='', data={name}(fields=['x']))"
    err = ValueError("boom")
    failed = cls(ok=False, error=err, data=None)
    assert failed.error is err and failed != ok
    with pytest.raises(TypeError):
        cls(ok=False, error="timeout")
