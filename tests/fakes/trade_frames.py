"""Bodies of the trading channel's replies, fills and rejections, as the
broker's server sends them, for the order-logic tests and the fake trading
servers.

A body is a list of text fields; on the wire it is the fields joined by 0x01
and encoded as Big5 (`body_bytes`), and the client reads it back by decoding
and splitting (`fields_of`). Every builder starts from a realistic message
and takes any field by name: numbers may be given as numbers, they travel as
their decimal text.

Foreign side: `reply310(**fields)` (order reply, 42 fields), `fill311(**fields)`
(fill, 33 fields), `error200(message, *more)` (rejection of a request).
"""

from __future__ import annotations

from typing import List, Sequence

SPLIT = "\x01"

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
