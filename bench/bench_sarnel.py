"""Sarnel, the foreign trading client: order to wire, reply to callback,
replies and fills per second, with their floors.

Run from the repository root (PYTHONPATH=src after tools/dev-build, or with
quvo installed):

    python bench/bench_sarnel.py [--orders 2000] [--replies 1000] [--pairs 20000] [--rounds 3]

A server process on loopback answers the login frame and takes the account
registration, then (bench/_common.py says how each is timed):

1. Order to wire: orders placed one at a time (1 ms apart); p50/p99 of the
   order() call to the 210 frame whole at the server, unsigned and signed
   (checkmode "1", a PKCS#12 file made for the run). Floor: a ready frame
   written from Python to the same server.
2. Reply to callback: one 310 frame per millisecond; the server's write to
   on_reply. Against the pure-Python client below on the same frames.
3. Replies and fills per second: PAIRS pairs of a 310 reply (an order placed
   elsewhere) and its 311 fill, written at once; callbacks per second and
   CPU time per callback, against a pure-Python client written the plain
   way (the foreign client and its order logic) reading the same stream
   through the same logger. Floors: the link alone (frames counted by a
   native handler) and the order-message layer alone (Tolvek in-process on
   the same messages).

Every round measures everything once and prints the load average beside
it; the summary gives min-max over the rounds.
"""
import argparse
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _common as bc  # noqa: E402
from quvo.core.common import Common  # noqa: E402
from quvo.product.yorvast import Yorvasts  # noqa: E402
from quvo.trade.kaspel import FMatchReply, FOrderObject, FOrderReply  # noqa: E402
from quvo.trade.sarnel import Sarnel  # noqa: E402
from quvo.trade.tolvek import Tolvek  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402


ORDER = FOrderObject(actno="1234567", exchange="CME", symbol="ES", maturitymonthyear="202612",
                     putorcall="F", bs="B", ordertype="2", price=4512.25, orderqty=1,
                     ordercondition="0", opencloseflag="0", kovrin="N")


FLOATS = {"price", "stopprice", "matchprice"}
NUMBERS = {"orderqty", "befsqty", "leavesqty", "cumqty", "pricebase", "matchqty"}


def read_fields(obj, names, data):
    for i, name in enumerate(names):
        value = data[i]
        if name in FLOATS:
            value = Common.parse_float(value)
        elif name in NUMBERS:
            value = Common.parse_number(value)
        setattr(obj, name, value)


class PlainTolvek:
    """The foreign order logic written plainly in Python, for the paths the
    stream takes (a reply for an order placed elsewhere, then its fill)."""

    class Response310:
        def __init__(self, data):
            read_fields(self, tf.REPLY310_FIELDS, data)

    class Response311:
        def __init__(self, data):
            read_fields(self, tf.FILL311_FIELDS, data)

    LEGS = ("productkind", "brokerid", "investoracno", "subact", "exchange", "symbol",
            "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
            "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs")

    def __init__(self):
        self._SeqData, self._ordernoData, self._matchData, self._NetWorkidData = {}, {}, {}, {}

    def parse_reply(self, obj, seq):
        rec = self._SeqData.get(seq.strip()) if seq.strip() != "" else None
        if rec is None:
            rec = self._ordernoData.get(obj.orderno)
        if rec is None:
            rec = FOrderReply()
            for name in self.LEGS:
                setattr(rec, name, getattr(obj, name))
            rec.seq = seq
            rec.nomatchqty = obj.leavesqty
            if obj.exectype == "0":
                rec.orderstatus, rec.statuscode = "委託成功", "0000"
            self._ordernoData[obj.orderno] = rec
            self._NetWorkidData[obj.networkid] = rec
        for name in ("orderno", "ordertime", "networkid", "ordertype", "ordercondition",
                     "orderqty", "price", "stopprice", "ae", "odrsrc", "odrmedia", "order_src",
                     "tradedate", "note", "op", "aeflag", "loginid", "pricebase"):
            setattr(rec, name, getattr(obj, name))
        rec.opencloseflag = obj.opencloseflag.strip()
        rec.rawstatus = rec.rawstatus + "2"
        rec.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        return rec

    def parse_match(self, obj, seq):
        if self._matchData.get(obj.execid) is not None:
            return None
        m = FMatchReply()
        for name in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                     "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice",
                     "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2", "side1",
                     "side2", "bs", "matchprice", "matchqty", "pricebase", "productkind"):
            setattr(m, name, getattr(obj, name))
        m.matchseq = obj.execid
        m.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        self._matchData[obj.execid] = m
        rec = self._SeqData.get(seq.strip()) if seq.strip() != "" else None
        if rec is None:
            rec = self._ordernoData.get(obj.orderno)
        rec.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        rec.matchqty = rec.matchqty + obj.matchqty
        left = rec.orderqty - rec.matchqty - rec.delqty
        rec.nomatchqty = left if left > 0 else 0
        part = rec.nomatchqty > 0
        rec.orderstatus, rec.statuscode = ("部份成交", "0003") if part else ("完全成交", "0004")
        rec.rawstatus = rec.rawstatus + "2"
        return rec, m


def main():
    ap = argparse.ArgumentParser()
    bc.add_arguments(ap)
    args = ap.parse_args()
    os.chdir(tempfile.mkdtemp(prefix="bench_sarnel_"))
    Yorvasts.Yorvasts["CME|ES"] = None      # the symbol right of the orders
    bc.run_trading(args, bc.FOREIGN, Sarnel, ORDER, PlainTolvek, Tolvek)


if __name__ == "__main__":
    main()
