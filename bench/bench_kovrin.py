"""Kovrin, the domestic trading client: order to wire, reply to callback,
replies and fills per second, with their floors.

Run from the repository root (PYTHONPATH=src after tools/dev-build, or with
quvo installed):

    python bench/bench_kovrin.py [--orders 2000] [--replies 1000] [--pairs 20000] [--rounds 3]

A trading server process on loopback answers the client's login frame with
a connect answer and takes the account registration, then
(bench/_common.py says how each is timed):

1. Order to wire: orders placed one at a time (1 ms apart); p50/p99 of the
   order() call to the 200 frame whole at the server, and of the call
   itself, unsigned and signed (checkmode "1", a PKCS#12 file made for the
   run). Floor: a ready frame written from Python to the same server.
2. Reply to callback: one 300 frame per millisecond; the server's write to
   on_reply. Against the pure-Python client below on the same frames.
3. Replies and fills per second: PAIRS pairs of a reply (an order placed
   elsewhere) and its fill, written at once; callbacks (on_reply +
   on_match) per second from the ready byte to the last callback, and CPU
   time per callback. Against a pure-Python client written the plain way:
   the trading client and its order logic (blocking recv, struct header,
   Common's transform, Big5 decode, split, log line, reply and fill records,
   order book, account check, callbacks), reading the same stream through
   the same logger. Floors: the link alone (frames counted by a native
   handler) and the order-message layer alone (Mevark in-process on the
   same messages).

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
from quvo.trade.kovrin import Kovrin  # noqa: E402
from quvo.trade.mevark import Mevark  # noqa: E402
from quvo.trade.vorlen import DMatchReply, DOrderObject, DOrderReply  # noqa: E402


ORDER = DOrderObject(actno="1234567", productid="TXFL6", bs="B", ordertype="L", price=17000,
                     orderqty=1, ordercondition="R", opencloseflag="0", kovrin="N")


class PlainMevark:
    """The order logic written plainly in Python, for the paths the stream
    takes (a reply for an order placed elsewhere, then its fill)."""

    class Response300:
        def __init__(self, data):
            names = ("tradeseq", "networkid", "orinetworkid", "exectype", "ordertime", "orderno",
                     "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
                     "ordertype")
            for i, name in enumerate(names):
                setattr(self, name, data[i])
            self.price = Common.parse_float(data[13])
            self.orderqty = Common.parse_number(data[14])
            self.ordercondition = data[15]
            self.opencloseflag = data[16]
            self.befsqty = Common.parse_number(data[17])
            self.leavesqty = Common.parse_number(data[18])
            for i, name in enumerate(("statuscode", "orderstatus", "ordernoserialno",
                                      "orderreplyserialno", "ae", "odrsrc", "odrmedia",
                                      "order_src", "flowgroup", "tradedate", "acccountdate",
                                      "note", "op", "aeflag", "loginid", "sourcecode"), 19):
                setattr(self, name, data[i])
            self.oriseq = data[35].strip()

    class Response301:
        def __init__(self, data):
            for i, name in enumerate(("tradeseq", "networkid", "orinetworkid", "exectype",
                                      "matchtime", "orderno", "productkind", "brokerid",
                                      "investoracno", "subact", "productid", "bs")):
                setattr(self, name, data[i])
            self.matchprice = Common.parse_float(data[12])
            self.matchqty = Common.parse_number(data[13])
            self.opencloseflag = data[14]
            self.befsqty = Common.parse_number(data[15])
            self.leavesqty = Common.parse_number(data[16])
            self.cumqty = Common.parse_number(data[17])
            self.execid = data[18]
            self.ae, self.productid1, self.bs1 = data[19], data[20], data[21]
            self.matchprice1 = Common.parse_float(data[22])
            self.matchqty1 = Common.parse_number(data[23])
            self.productid2, self.bs2 = data[24], data[25]
            self.matchprice2 = Common.parse_float(data[26])
            self.matchqty2 = Common.parse_number(data[27])
            self.cuttype, self.flowgroup, self.tradedate, self.accountdate = data[28:32]

    def __init__(self):
        self._SeqData, self._ordernoData, self._matchData, self._NetWorkidData = {}, {}, {}, {}

    def parse_reply(self, obj, seq):
        rec = None
        if obj.oriseq != "":
            rec = self._SeqData.get(obj.oriseq)
        if rec is None:
            rec = self._ordernoData.get(obj.orderno)
        if rec is None:
            rec = DOrderReply()
            for name in ("productkind", "brokerid", "investoracno", "subact", "productid", "bs"):
                setattr(rec, name, getattr(obj, name))
            rec.seq = seq
            rec.nomatchqty = obj.leavesqty
            rec.delqty = rec.delqty + 0
            if obj.exectype == "0":
                rec.orderstatus, rec.statuscode = "委託成功", "0000"
                rec.rawstatus = rec.rawstatus + "2"
            if seq.strip() != "":
                self._SeqData[seq.strip()] = rec
            if obj.orinetworkid != "":
                self._NetWorkidData[obj.orinetworkid] = rec
            self._ordernoData[obj.orderno] = rec
        for name in ("orderno", "ordertime", "networkid"):
            setattr(rec, name, getattr(obj, name))
        rec.opencloseflag = obj.opencloseflag.strip()
        for name in ("ordertype", "ordercondition", "orderqty", "price", "ae", "odrsrc",
                     "odrmedia", "order_src", "tradedate", "op", "aeflag", "loginid"):
            setattr(rec, name, getattr(obj, name))
        rec.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        return rec

    def parse_match(self, obj, seq):
        if self._matchData.get(obj.execid) is not None:
            return None
        m = DMatchReply()
        for name in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                     "productkind", "productid", "bs", "matchprice", "matchqty"):
            setattr(m, name, getattr(obj, name))
        m.matchseq, m.matchpricefoot1, m.matchpricefoot2 = obj.execid, obj.matchprice1, obj.matchprice2
        m.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        self._matchData[obj.execid] = m
        rec = self._SeqData.get(seq.strip()) if seq.strip() != "" else None
        if rec is None:
            rec = self._ordernoData.get(obj.orderno)
        rec.orderno, rec.tradedate = obj.orderno, obj.tradedate
        if rec.seq == "":
            rec.seq = seq
        rec.mdate = time.strftime("%Y-%m-%d %H:%M:%S")
        rec.networkid = obj.networkid
        rec.matchqty = rec.matchqty + obj.matchqty
        if rec.orderqty > 0:
            left = rec.orderqty - rec.matchqty - rec.delqty
            rec.nomatchqty = left if left > 0 else 0
        if rec.statuscode != "9948" and obj.exectype in ("1", "2"):
            part = rec.orderqty > 0 and rec.nomatchqty > 0
            rec.orderstatus, rec.statuscode = ("部份成交", "0003") if part else ("完全成交", "0004")
        rec.rawstatus = rec.rawstatus + "4"
        if "2" not in rec.rawstatus:
            rec.rawstatus = rec.rawstatus + "e"
        return rec, m


def main():
    ap = argparse.ArgumentParser()
    bc.add_arguments(ap)
    args = ap.parse_args()
    os.chdir(tempfile.mkdtemp(prefix="bench_kovrin_"))
    bc.run_trading(args, bc.DOMESTIC, Kovrin, ORDER, PlainMevark, Mevark)


if __name__ == "__main__":
    main()
