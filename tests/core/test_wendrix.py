import struct

import pytest

from quvo.core.wendrix import QuoteSpec, Raw, Server, ServiceSpec


def test_raw_constants():
    assert Raw.HEADER_LENGTH == 50
    assert Raw.END_LENGTH == 1
    assert Raw.HEAD_CONNECTING == b"\x01"
    assert Raw.HEAD_CONNECTED == b"\x02"
    assert Raw.HEAD_ALIVE == b"\x13"
    assert Raw.HEAD_MSG == b"\x11"
    assert Raw.HEAD_VIPMSG == b"0"
    assert Raw.END == b"\n"


def test_quote_constants():
    expected = {
        "HEADER_FORMAT": "c9s9s9s20s2s",
        "DATA_FORMAT": "2s1s20s",
        "REG_ITEM": b" ",
        "UNREG_ITEM": b"!",
        "HEAD_REAL": b"#",
        "HEAD_QUERY": b"$",
        "FREG_ITEM": b"P",
        "FUNREG_ITEM": b"Q",
        "FHEAD_REAL": b"R",
        "FHEAD_QUERY": b"S",
        "SPLIT_CODE": "\x01",
    }
    for name, value in expected.items():
        got = getattr(QuoteSpec, name)
        assert got == value and type(got) is type(value), name


def test_service_constants():
    expected = {
        "KOVRIN_ORDER": "200",
        "KOVRIN_RERLY": "300",
        "KOVRIN_MATCH": "301",
        "SARNEL_ORDER": "210",
        "SARNEL_RERLY": "310",
        "SARNEL_MATCH": "311",
        "HEADER_FORMAT": "c9s10s3s3s7sc14sh",
        "SYSTEMCODE": "API",
    }
    for name, value in expected.items():
        assert getattr(ServiceSpec, name) == value, name


def test_header_formats_cover_fifty_bytes():
    assert struct.calcsize(QuoteSpec.HEADER_FORMAT) == Raw.HEADER_LENGTH
    assert struct.calcsize(ServiceSpec.HEADER_FORMAT) == Raw.HEADER_LENGTH


def test_trading_header_record_from_split_header():
    raw = (b"0" + b"093015123" + b"17        " + b"300" + b"API" + b"0000000" + b"1"
           + b" " * 14 + b"\x00\x05")
    fields = struct.unpack(ServiceSpec.HEADER_FORMAT, raw)
    header = ServiceSpec.Header(*fields)
    assert header.head == b"0"
    assert header.messagetime == b"093015123"
    assert header.seq == b"17        "
    assert header.function == b"300"
    assert header.encode == b"1"
    assert header == ServiceSpec.Header(*fields)
    assert header != ServiceSpec.Header(*fields[:-1], 6)
    assert repr(header).startswith("ServiceSpec.Header(head=b'0', messagetime=b'093015123'")
    with pytest.raises(TypeError):
        hash(header)


def test_quote_header_record_keeps_length_bytes():
    raw = b"#" + b"101010101" + b" " * 18 + b"API".ljust(20) + b"\x01\x2c"
    header = QuoteSpec.Header(*struct.unpack(QuoteSpec.HEADER_FORMAT, raw))
    assert header.head == b"#"
    assert header.length == b"\x01\x2c"
    assert header.userid == b"API" + b" " * 17
    assert QuoteSpec.Header(head=1, messagetime=2, oldseq=3, newseq=4, userid=5, length=6).length == 6
    with pytest.raises(TypeError):
        QuoteSpec.Header(1, 2, 3)


def test_data_declares_names_only():
    assert set(QuoteSpec.Data.__annotations__) == {"type", "productkind", "productid"}
    assert not hasattr(QuoteSpec.Data(), "type")


@pytest.mark.parametrize(
    "length_bytes, expected",
    [(b"\x01\x2c", 300), (b"\x00\x00", 0), (b"\xff\xff", 65535), (b"\x00\x33", 51)],
)
def test_get_body_len(length_bytes, expected):
    header = b"x" * 48 + length_bytes
    assert Raw.get_body_len(header) == expected
    assert Raw.get_body_len(buffer=header + b"body\n" + b"y" * 60) == expected


def test_get_body_len_needs_a_whole_header():
    assert Raw.get_body_len(b"\x00" * 50) == 0
    with pytest.raises(IndexError):
        Raw.get_body_len(b"\x00" * 49)
    with pytest.raises(TypeError):
        Raw.get_body_len()


def test_server_keeps_values_as_given():
    s = Server({"name": "main", "ip": "10.0.0.1", "port": 8000, "extra": 1})
    assert (s.name, s.ip, s.port) == ("main", "10.0.0.1", 8000)
    assert Server(data={"name": "b", "ip": "h", "port": "9000"}).port == "9000"


class DictChild(dict):
    pass


@pytest.mark.parametrize(
    "value, got", [([], "list"), (None, "NoneType"), (DictChild(name=1, ip=2, port=3), "DictChild")]
)
def test_server_refuses_anything_but_a_dict(value, got):
    with pytest.raises(TypeError) as err:
        Server(value)
    assert str(err.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"


@pytest.mark.parametrize(
    "data, missing", [({}, "name"), ({"name": 1}, "ip"), ({"name": 1, "ip": 2}, "port")]
)
def test_server_names_the_missing_key(data, missing):
    with pytest.raises(KeyError) as err:
        Server(data)
    assert err.value.args == (missing,)


def test_module_passes_on_common_and_standard_names():
    ns = {}
    exec("from quvo.core.wendrix import *", ns)
    for name in ["Raw", "QuoteSpec", "ServiceSpec", "Server", "Common", "dataclass", "datetime",
                 "struct", "sys"]:
        assert name in ns, name
