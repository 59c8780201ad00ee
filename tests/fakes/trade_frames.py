"""Bodies of the trading channel's replies, fills and rejections, as the
broker's server sends them, for the order-logic tests and the fake trading
servers.

A body is a list of text fields; on the wire it is the fields joined by 0x01
and encoded as Big5 (`body_bytes`), and the client reads it back by decoding
and splitting (`fields_of`). Every builder starts from a realistic message
and takes any field by name: numbers may be given as numbers, they travel as
their decimal text.

Domestic side: `reply300(**fields)` (order reply, 36 fields), `fill301(**fields)`
(fill, 32 fields). Foreign side: `reply310(**fields)` (order reply, 42
fields), `fill311(**fields)` (fill, 33 fields). Both: `error200(message,
*more)` (rejection of a request).

Whole frames as the server writes them to a client: `trading_frame(function,
body, seq, return_code, encode)` (50-byte header, body, 0x0A; flagged "1" and
passed through the library's `Common.bit_array_to_shift_left`, so the
client's reverse transform restores it), `reply300_frame(seq, **fields)`,
`fill301_frame(seq, **fields)`, `reply310_frame(seq, **fields)`,
`fill311_frame(seq, **fields)`, `rejection_frame(seq, return_code, message)`
and `connect_answer(seq_field)`.
"""

from __future__ import annotations

import struct
import time
from typing import List, Sequence

SPLIT = "\x01"
HEADER_LENGTH = 50

# Field names of a domestic order reply (function "300"), in body order.
REPLY300_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno",
    "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "ordertype",
    "price", "orderqty", "ordercondition", "opencloseflag", "befsqty", "leavesqty",
    "statuscode", "orderstatus", "ordernoserialno", "orderreplyserialno", "ae", "odrsrc",
    "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate", "note", "op",
    "aeflag", "loginid", "sourcecode", "oriseq",
)

# Field names of a domestic fill (function "301"), in body order.
FILL301_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno",
    "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "matchprice",
    "matchqty", "opencloseflag", "befsqty", "leavesqty", "cumqty", "execid", "ae",
    "productid1", "bs1", "matchprice1", "matchqty1", "productid2", "bs2", "matchprice2",
    "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate",
)

# What the two share: one order of five on a domestic future.
_DOMESTIC = dict(
    tradeseq="1", networkid="N000001", orinetworkid="", orderno="A0001", productkind="1",
    brokerid="F002000", investoracno="1234567", subact="", productid="TXFL6", bs="B",
    opencloseflag="0", ae="", flowgroup="01", tradedate="20261214",
)

REPLY300_DEFAULTS = dict(
    _DOMESTIC, exectype="0", ordertime="090000123", ordertype="2", price="18000",
    orderqty="5", ordercondition="R", befsqty="0", leavesqty="5", statuscode="0000",
    orderstatus="委託成功", ordernoserialno="1", orderreplyserialno="1", odrsrc="s",
    odrmedia="", order_src="A", acccountdate="20261214", note="", op="", aeflag="0",
    loginid="A123456789", sourcecode="", oriseq="",
)

FILL301_DEFAULTS = dict(
    _DOMESTIC, exectype="1", matchtime="090001456", matchprice="18000", matchqty="1",
    befsqty="5", leavesqty="4", cumqty="1", execid="E000001", productid1="", bs1="",
    matchprice1="0", matchqty1="0", productid2="", bs2="", matchprice2="0", matchqty2="0",
    cuttype="", accountdate="20261214",
)

# Field names of a foreign order reply (function "310"), in body order.
REPLY310_FIELDS = (
    "tradeseq", "networkid", "exectype", "ordertime", "orderno", "productkind",
    "brokerid", "investoracno", "subact", "exchange", "symbol", "maturitymonthyear",
    "putorcall", "strikeprice", "side1", "symbol2", "maturitymonthyear2", "putorcall2",
    "strikeprice2", "side2", "bs", "ordertype", "price", "stopprice", "orderqty",
    "ordercondition", "opencloseflag", "befsqty", "leavesqty", "cumqty", "statuscode",
    "orderstatus", "ae", "odrsrc", "odrmedia", "order_src", "tradedate", "pricebase",
    "note", "op", "aeflag", "loginid",
)

# Field names of a foreign fill (function "311"), in body order.
FILL311_FIELDS = (
    "tradeseq", "networkid", "exectype", "matchtime", "orderno", "productkind",
    "brokerid", "investoracno", "subact", "exchange", "symbol", "maturitymonthyear",
    "putorcall", "strikeprice", "side1", "symbol2", "maturitymonthyear2", "putorcall2",
    "strikeprice2", "side2", "bs", "opencloseflag", "matchprice", "matchqty", "befsqty",
    "leavesqty", "cumqty", "ae", "exectranstype", "execid", "ordexecid", "tradedate",
    "pricebase",
)

# What the two share: one order of one leg on a foreign future.
_ORDER = dict(
    tradeseq="000001", networkid="N0000001", orderno="FA001", productkind="1",
    brokerid="F004000", investoracno="1234567", subact="", exchange="CME", symbol="ES",
    maturitymonthyear="202612", putorcall="F", strikeprice="", side1="", symbol2="",
    maturitymonthyear2="", putorcall2="", strikeprice2="", side2="", bs="B",
    opencloseflag="0", tradedate="20261214", pricebase="0", ae="",
)

REPLY310_DEFAULTS = dict(
    _ORDER, exectype="0", ordertime="09:30:01", ordertype="2", price="4512.25",
    stopprice="0", orderqty="10", ordercondition="0", befsqty="10", leavesqty="10",
    cumqty="0", statuscode="0000", orderstatus="委託成功", odrsrc="s", odrmedia="",
    order_src="A", note="", op="", aeflag="0", loginid="A123456789",
)

FILL311_DEFAULTS = dict(
    _ORDER, exectype="1", matchtime="09:30:02.125", matchprice="4512.25", matchqty="4",
    befsqty="10", leavesqty="6", cumqty="4", exectranstype="0", execid="E0000001",
    ordexecid="OE0000001",
)


def _fields(names: Sequence[str], defaults: dict, values: dict) -> List[str]:
    unknown = set(values) - set(names)
    if unknown:
        raise TypeError(f"no such field: {sorted(unknown)}")
    merged = dict(defaults, **values)
    return [v if isinstance(v, str) else str(v) for v in (merged[n] for n in names)]


def reply300(**values) -> List[str]:
    """The fields of a domestic order reply, realistic defaults overridden by name."""
    return _fields(REPLY300_FIELDS, REPLY300_DEFAULTS, values)


def fill301(**values) -> List[str]:
    """The fields of a domestic fill, realistic defaults overridden by name."""
    return _fields(FILL301_FIELDS, FILL301_DEFAULTS, values)


def reply310(**values) -> List[str]:
    """The fields of a foreign order reply, realistic defaults overridden by name."""
    return _fields(REPLY310_FIELDS, REPLY310_DEFAULTS, values)


def fill311(**values) -> List[str]:
    """The fields of a foreign fill, realistic defaults overridden by name."""
    return _fields(FILL311_FIELDS, FILL311_DEFAULTS, values)


def error200(message: str = "價格超過漲跌停", *more: str) -> List[str]:
    """The fields of a rejection: the message first."""
    return [message, *more]


def body_bytes(fields: Sequence[str], encoding: str = "big5") -> bytes:
    """A body as it travels: the fields joined by 0x01, Big5-encoded."""
    return SPLIT.join(fields).encode(encoding)


def fields_of(body: bytes, encoding: str = "big5") -> List[str]:
    """A received body read back into its fields, as the trading client does."""
    return body.decode(encoding).split(SPLIT)


# ---- whole frames ----

def header(function: str, body_length: int, seq: str = "", return_code: str = "0000000",
           encode: bool = True, head: bytes = b"0") -> bytes:
    """A 50-byte trading header: head, time, seq, function, system code, return
    code, encode flag, data, body length (big-endian)."""
    now = time.time()
    stamp = time.strftime("%H%M%S", time.localtime(now)) + "%03d" % (int(now * 1000) % 1000)
    fixed = (head + stamp.encode() + seq.encode().ljust(10)[:10]
             + function.encode().ljust(3)[:3] + b"API" + return_code.encode().ljust(7)[:7]
             + (b"1" if encode else b"0") + b" " * 14)
    return fixed + struct.pack(">H", body_length)


def trading_frame(function: str, body: bytes, seq: str = "", return_code: str = "0000000",
                  encode: bool = True, head: bytes = b"0") -> bytes:
    """A whole frame; transformed when `encode`, as the server sends it."""
    frame = header(function, len(body), seq, return_code, encode, head) + body + b"\n"
    if not encode:
        return frame
    from quvo.core.common import Common

    return Common.bit_array_to_shift_left(HEADER_LENGTH, frame)


def reply300_frame(seq: str, encode: bool = True, **values) -> bytes:
    """A domestic order reply frame for the request numbered `seq` (`oriseq`
    defaults to it)."""
    values.setdefault("oriseq", seq)
    return trading_frame("300", body_bytes(reply300(**values)), seq, encode=encode)


def fill301_frame(seq: str, encode: bool = True, **values) -> bytes:
    """A domestic fill frame."""
    return trading_frame("301", body_bytes(fill301(**values)), seq, encode=encode)


def reply310_frame(seq: str, encode: bool = True, **values) -> bytes:
    """A foreign order reply frame for the request numbered `seq`."""
    return trading_frame("310", body_bytes(reply310(**values)), seq, encode=encode)


def fill311_frame(seq: str, encode: bool = True, **values) -> bytes:
    """A foreign fill frame for the order numbered `seq`."""
    return trading_frame("311", body_bytes(fill311(**values)), seq, encode=encode)


def rejection_frame(seq: str, return_code: str, message: str, encode: bool = True) -> bytes:
    """A rejection (200) frame for the request numbered `seq`."""
    return trading_frame("200", body_bytes(error200(message)), seq, return_code, encode=encode)


def connect_answer(seq_field: str = "ABCDE00000") -> bytes:
    """The server's answer to the login frame (head 0x02); the first five
    characters of its sequence field are the prefix of later numbers."""
    return header("   ", 0, seq_field, encode=False, head=b"\x02") + b"\n"
