"""Domestic trading-channel messages as the broker's server sends them.

Field lists of order replies (code 300), fills (301) and rejections (200),
their Big5 bodies, and whole frames ready to write to a trading client, for
the order-message tests and the fake trading server.

    from tests.fakes import trade_frames as tf

    fields = tf.reply_fields(exectype="4", orderno="A0001", befsqty=3, leavesqty=0,
                             oriseq="ABCDE0003")
    Mevark.Response300(fields)                      # what the client builds
    conn.send(tf.reply_frame("ABCDE0003", orderno="A0001"))   # to the client
    conn.send(tf.fill_frame("ABCDE0003", execid="X1", matchqty=2))
    conn.send(tf.rejection_frame("ABCDE0004", "0000123", "委託價格錯誤"))

Every field is a text; numbers given as values are written as their text.
Frames flagged as transformed ("1", the default) are passed through the
library's own `Common.bit_array_to_shift_left`, so the client's reverse
transform restores them.
"""

from __future__ import annotations

import struct
import time

HEADER_LENGTH = 50
SEP = "\x01"

REPLY_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno",
    "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "ordertype",
    "price", "orderqty", "ordercondition", "opencloseflag", "befsqty", "leavesqty",
    "statuscode", "orderstatus", "ordernoserialno", "orderreplyserialno", "ae", "odrsrc",
    "odrmedia", "order_src", "flowgroup", "tradedate", "acccountdate", "note", "op",
    "aeflag", "loginid", "sourcecode", "oriseq",
)

FILL_FIELDS = (
    "tradeseq", "networkid", "orinetworkid", "exectype", "matchtime", "orderno",
    "productkind", "brokerid", "investoracno", "subact", "productid", "bs", "matchprice",
    "matchqty", "opencloseflag", "befsqty", "leavesqty", "cumqty", "execid", "ae",
    "productid1", "bs1", "matchprice1", "matchqty1", "productid2", "bs2", "matchprice2",
    "matchqty2", "cuttype", "flowgroup", "tradedate", "accountdate",
)

_COMMON = {
    "tradeseq": "1", "networkid": "N000001", "orinetworkid": "", "orderno": "A0001",
    "productkind": "1", "brokerid": "F002000", "investoracno": "1234567", "subact": "",
    "productid": "TXFL6", "bs": "B", "opencloseflag": "0", "ae": "", "flowgroup": "01",
    "tradedate": "20261214",
}

REPLY_DEFAULTS = dict(
    _COMMON, exectype="0", ordertime="090000123", ordertype="2", price="18000",
    orderqty="5", ordercondition="R", befsqty="0", leavesqty="5", statuscode="0000",
    orderstatus="委託成功", ordernoserialno="1", orderreplyserialno="1", odrsrc="s",
    odrmedia="", order_src="A", acccountdate="20261214", note="", op="", aeflag="0",
    loginid="A123456789", sourcecode="", oriseq="",
)

FILL_DEFAULTS = dict(
    _COMMON, exectype="1", matchtime="090001456", matchprice="18000", matchqty="1",
    befsqty="5", leavesqty="4", cumqty="1", execid="E000001", productid1="", bs1="",
    matchprice1="0", matchqty1="0", productid2="", bs2="", matchprice2="0", matchqty2="0",
    cuttype="", accountdate="20261214",
)


def _fields(names, defaults, values):
    unknown = set(values) - set(names)
    if unknown:
        raise TypeError("unknown fields: %s" % ", ".join(sorted(unknown)))
    merged = dict(defaults, **values)
    return [str(merged[name]) for name in names]


def reply_fields(**values):
    """The 36 texts of an order reply body, defaults overridden by name."""
    return _fields(REPLY_FIELDS, REPLY_DEFAULTS, values)


def fill_fields(**values):
    """The 32 texts of a fill body, defaults overridden by name."""
    return _fields(FILL_FIELDS, FILL_DEFAULTS, values)


def body(fields):
    """The decoded body text: the fields joined by 0x01."""
    return SEP.join(fields)


def big5(fields):
    """The body as the server sends it: Big5 bytes."""
    return body(fields).encode("big5")


def _transform(frame):
    from quvo.core.common import Common

    return Common.bit_array_to_shift_left(HEADER_LENGTH, frame)


def header(function, body_length, seq="", return_code="0000000", encode=True, head=b"0"):
    """A 50-byte trading header: head, time, seq, function, system code, return
    code, encode flag, data, body length (big-endian)."""
    now = time.time()
    stamp = time.strftime("%H%M%S", time.localtime(now)) + "%03d" % (int(now * 1000) % 1000)
    fixed = (
        head
        + stamp.encode()
        + seq.encode().ljust(10)[:10]
        + function.encode().ljust(3)[:3]
        + b"API"
        + return_code.encode().ljust(7)[:7]
        + (b"1" if encode else b"0")
        + b" " * 14
    )
    return fixed + struct.pack(">H", body_length)


def trading_frame(function, body_bytes, seq="", return_code="0000000", encode=True, head=b"0"):
    """A whole frame; transformed when `encode`, as the server sends it."""
    frame = header(function, len(body_bytes), seq, return_code, encode, head) + body_bytes + b"\n"
    return _transform(frame) if encode else frame


def reply_frame(seq, encode=True, **values):
    """An order reply (300) frame for the request numbered `seq`; `oriseq`
    defaults to `seq`."""
    values.setdefault("oriseq", seq)
    return trading_frame("300", big5(reply_fields(**values)), seq, encode=encode)


def fill_frame(seq, encode=True, **values):
    """A fill (301) frame."""
    return trading_frame("301", big5(fill_fields(**values)), seq, encode=encode)


def rejection_frame(seq, return_code, message, encode=True):
    """A rejection (200) frame: the server's message is the first field."""
    return trading_frame("200", big5([message]), seq, return_code, encode=encode)


def connect_answer(seq_field="ABCDE00000"):
    """The server's answer to the login frame (head 0x02); the first five
    characters of its sequence field are the prefix of later numbers."""
    return header("   ", 0, seq_field, encode=False, head=b"\x02") + b"\n"
