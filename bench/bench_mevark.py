"""Order replies and fills per second: `Mevark` against a pure-Python order
logic written the plain way (the same rules, attribute by attribute).

A book of 10,000 orders is made with `order_send` (not timed), then a stream
of messages as the trading client hands them on is processed: per order an
accepted-order reply (300), a part fill (301), then for half of the orders
the closing fill and for the other half a cancellation reply (300), and one
repeated fill in a hundred. Each message is one record built from its split
fields (`Response300` / `Response301`) and one `parse_reply` / `parse_match`.
Both take the same field lists and produce the same order records
(`quvo.trade.vorlen`); a third way runs the same Python logic with records
and number parsers written in Python as well (all Python); the two take turns and each keeps its best round.
Times are the CPU time of the measuring thread (`time.thread_time`), so
time spent waiting for a CPU on a busy machine does not count.

Run from the repository root, with quvo built:

    python bench/bench_mevark.py [--orders 10000] [--rounds 5]
"""
import argparse
import datetime
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from _common import FILL, REPLY, PlainBook, plain_copy, plain_message_record, replay  # noqa: E402
from quvo.core.common import Common  # noqa: E402
from quvo.trade.mevark import Mevark  # noqa: E402
from quvo.trade.vorlen import DMatchReply, DOrderReply  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402


class PyCommon:
    """The number parsers written in Python (for the all-Python variant)."""

    @staticmethod
    def parse_float(text):
        text = text.strip()
        return float(text) if text else 0.0

    @staticmethod
    def parse_number(text):
        text = text.strip()
        return int(text) if text else 0


class PyOrderReply:
    """DOrderReply written in Python (for the all-Python variant)."""

    def __init__(self):
        self.brokerid = self.investoracno = self.networkid = self.ordertime = ""
        self.orderno = self.subact = self.productkind = self.productid = self.bs = ""
        self.ordertype = ""
        self.price = 0.0
        self.orderqty = self.nomatchqty = self.matchqty = self.delqty = 0
        self.ordercondition = self.opencloseflag = self.ae = self.odrsrc = ""
        self.odrmedia = self.order_src = self.tradedate = self.note = self.aeflag = ""
        self.loginid = self.mdate = self.orderstatus = self.statuscode = self.seq = ""
        self.rawstatus = self.op = ""


class PyMatchReply:
    """DMatchReply written in Python (for the all-Python variant)."""

    def __init__(self):
        self.brokerid = self.investoracno = self.networkid = self.matchtime = ""
        self.orderno = self.subact = self.productkind = self.productid = self.bs = ""
        self.matchprice = 0.0
        self.matchqty = 0
        self.matchseq = ""
        self.matchpricefoot1 = self.matchpricefoot2 = 0.0
        self.note = self.mdate = ""


# Fields a reply or fill carries over to an order or fill record as they are.
copy_new_order = plain_copy("productkind brokerid investoracno subact productid bs")
copy_reply = plain_copy("orderno ordertime networkid ordertype ordercondition orderqty price ae"
                        " odrsrc odrmedia order_src tradedate op aeflag loginid")
copy_fill = plain_copy("brokerid investoracno networkid matchtime orderno subact productkind"
                       " productid bs matchprice matchqty")


class PyMevark(PlainBook):
    """The order logic as plain Python: dictionaries, a lock for the serial.
    It uses the library's records and number parsers."""

    DOrderReply = DOrderReply
    DMatchReply = DMatchReply
    Common = Common

    Response300 = plain_message_record(
        "Response300",
        "tradeseq networkid orinetworkid exectype ordertime orderno productkind brokerid"
        " investoracno subact productid bs ordertype price:f orderqty:n ordercondition"
        " opencloseflag befsqty:n leavesqty:n statuscode orderstatus ordernoserialno"
        " orderreplyserialno ae odrsrc odrmedia order_src flowgroup tradedate acccountdate"
        " note op aeflag loginid sourcecode oriseq:s")
    Response301 = plain_message_record(
        "Response301",
        "tradeseq networkid orinetworkid exectype matchtime orderno productkind brokerid"
        " investoracno subact productid bs matchprice:f matchqty:n opencloseflag befsqty:n"
        " leavesqty:n cumqty:n execid ae productid1 bs1 matchprice1:f matchqty1:n productid2"
        " bs2 matchprice2:f matchqty2:n cuttype flowgroup tradedate accountdate")

    def order_send(self, obj):
        seq = self.getseq()
        rec = self.DOrderReply()
        rec.seq = seq
        rec.ordertime = datetime.datetime.now().strftime("%H:%M:%S")
        rec.mdate = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        for name in ("orderno", "productkind", "brokerid", "investoracno", "subact",
                     "productid", "bs", "ordertype", "price", "orderqty", "ordercondition",
                     "opencloseflag"):
            setattr(rec, name, getattr(obj, name))
        rec.matchqty = rec.nomatchqty = rec.delqty = 0
        rec.statuscode = Mevark.START
        rec.orderstatus = Mevark.ORDERING
        rec.rawstatus = "1"
        self._SeqData[seq] = rec
        return seq

    def _status(self, rec, text, code):
        rec.orderstatus = text
        rec.statuscode = code

    def parse_reply(self, obj, seq):
        rec, _ = self._find(obj.oriseq, obj.orderno)
        ex = obj.exectype
        if rec is not None:
            if ex != Mevark.ERROR_REPLY:
                if ex == Mevark.CANCEL_ORDER or ex == Mevark.DELETE_ORDER:
                    if rec.orderqty > 0:
                        potential = (rec.orderqty - rec.matchqty) - (
                            rec.delqty + obj.befsqty - obj.leavesqty)
                        if potential >= 0:
                            rec.delqty = rec.delqty + (obj.befsqty - obj.leavesqty)
                        rec.nomatchqty = rec.orderqty - rec.matchqty - rec.delqty
                    else:
                        rec.delqty = rec.delqty + (obj.befsqty - obj.leavesqty)
                if ex == Mevark.NEW_ORDER and "e" not in rec.rawstatus:
                    rec.nomatchqty = obj.leavesqty
            if rec.statuscode != "9948":
                if "e" not in rec.rawstatus:
                    if ex == Mevark.NEW_ORDER:
                        self._status(rec, Mevark.ORDERED, Mevark.ORDERED_CODE)
                    elif ex == Mevark.CANCEL_ORDER:
                        self._status(rec, Mevark.ORDEREDCANCEL, Mevark.ORDEREDCANCEL_CODE)
                    elif ex == Mevark.DELETE_ORDER:
                        if rec.matchqty > 0:
                            if obj.ordercondition == "R":
                                self._status(rec, Mevark.ORDEREDDEL, Mevark.ORDEREDDEL_CODE)
                            else:
                                self._status(rec, Mevark.ORDEREDCANCEL,
                                             Mevark.ORDEREDCANCEL_CODE)
                        elif rec.nomatchqty == 0:
                            self._status(rec, Mevark.ORDEREDCANCEL, Mevark.ORDEREDCANCEL_CODE)
                        else:
                            self._status(rec, Mevark.ORDEREDDEL, Mevark.ORDEREDDEL_CODE)
                    elif ex == Mevark.CHANGE_ORDER:
                        if rec.matchqty > 0 and rec.orderqty - rec.matchqty <= 0:
                            self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
                        else:
                            self._status(rec, Mevark.ORDEREDCHANGE, Mevark.ORDEREDCHANGE_CODE)
                    elif ex == Mevark.ERROR_REPLY:
                        self._status(rec, obj.orderstatus, obj.statuscode)
                else:
                    if ex == Mevark.NEW_ORDER and obj.ordercondition == "R":
                        if rec.matchqty > 0:
                            if rec.orderqty - rec.matchqty > 0:
                                self._status(rec, Mevark.MATCHEDPART, Mevark.MATCHEDPART_CODE)
                            else:
                                self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
                        elif rec.delqty == 0:
                            self._status(rec, Mevark.ORDERED, Mevark.ORDERED_CODE)
                    elif ex == Mevark.NEW_ORDER and obj.ordercondition in ("I", "F"):
                        if rec.matchqty > 0 and rec.orderqty - rec.matchqty <= 0:
                            self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
                        else:
                            self._status(rec, Mevark.ORDEREDCANCEL, Mevark.ORDEREDCANCEL_CODE)
                    elif ex == Mevark.CANCEL_ORDER and obj.ordercondition in ("I", "F"):
                        self._status(rec, Mevark.ORDEREDCANCEL, Mevark.ORDEREDCANCEL_CODE)
                    elif ex == Mevark.CHANGE_ORDER and obj.ordercondition in ("I", "F"):
                        if rec.orderqty - rec.matchqty == 0:
                            self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
                        else:
                            self._status(rec, Mevark.ORDEREDCANCEL, Mevark.ORDEREDCANCEL_CODE)
                    elif ex == Mevark.CHANGE_ORDER and obj.ordercondition == "R":
                        if rec.matchqty > 0 and rec.orderqty - rec.matchqty == 0:
                            self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
                        else:
                            self._status(rec, Mevark.ORDEREDCHANGE, Mevark.ORDEREDCHANGE_CODE)
                if ex == Mevark.NEW_ORDER:
                    rec.rawstatus += "2"
                elif ex in (Mevark.CANCEL_ORDER, Mevark.DELETE_ORDER, Mevark.CHANGE_ORDER):
                    rec.rawstatus += "3"
                    if "2" not in rec.rawstatus:
                        rec.rawstatus += "E"
                elif ex == Mevark.ERROR_REPLY:
                    rec.rawstatus += "5"
            if ex == Mevark.NEW_ORDER:
                if obj.orinetworkid != "":
                    self._NetWorkidData[obj.orinetworkid] = rec
                self._ordernoData[obj.orderno] = rec
        else:
            rec = self.DOrderReply()
            copy_new_order(rec, obj)
            rec.seq = seq
            if ex != Mevark.ERROR_REPLY:
                rec.nomatchqty = obj.leavesqty
                rec.delqty = rec.delqty + (
                    obj.befsqty - obj.leavesqty
                    if ex in (Mevark.CANCEL_ORDER, Mevark.DELETE_ORDER) else 0)
            if ex == Mevark.NEW_ORDER:
                self._status(rec, Mevark.ORDERED, Mevark.ORDERED_CODE)
                rec.rawstatus += "2"
            if seq.strip() != "":
                self._SeqData[seq.strip()] = rec
            if obj.orinetworkid != "":
                self._NetWorkidData[obj.orinetworkid] = rec
            self._ordernoData[obj.orderno] = rec
        copy_reply(rec, obj)
        rec.opencloseflag = obj.opencloseflag.strip()
        rec.mdate = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        return rec

    def parse_match(self, obj, seq):
        if self._matchData.get(obj.execid) is not None:
            return None
        match = self.DMatchReply()
        copy_fill(match, obj)
        match.matchseq = obj.execid
        match.matchpricefoot1 = obj.matchprice1
        match.matchpricefoot2 = obj.matchprice2
        match.mdate = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
        self._matchData[obj.execid] = match
        rec, _ = self._find(seq.strip(), obj.orderno)
        if rec is not None:
            rec.orderno = obj.orderno
            rec.tradedate = obj.tradedate
            if rec.seq == "":
                rec.seq = seq
            rec.mdate = datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")
            rec.networkid = obj.networkid
            if obj.exectype != Mevark.ERROR_REPLY:
                rec.matchqty = rec.matchqty + obj.matchqty
                if rec.orderqty > 0:
                    left = rec.orderqty - rec.matchqty - rec.delqty
                    rec.nomatchqty = left if left > 0 else 0
            if rec.statuscode != "9948" and obj.exectype in (Mevark.PART_MATCH,
                                                             Mevark.FULL_MATCH):
                if rec.orderqty > 0 and rec.nomatchqty > 0:
                    self._status(rec, Mevark.MATCHEDPART, Mevark.MATCHEDPART_CODE)
                else:
                    self._status(rec, Mevark.MATCHED, Mevark.MATCHED_CODE)
            rec.rawstatus += "4"
            if "2" not in rec.rawstatus:
                rec.rawstatus += "e"
        else:
            raise AssertionError("the stream only fills booked orders")
        return rec, match


class AllPyMevark(PyMevark):
    """The same logic with records and number parsers written in Python too."""

    DOrderReply = PyOrderReply
    DMatchReply = PyMatchReply
    Common = PyCommon

    class Response300(PyMevark.Response300):
        Common = PyCommon

    class Response301(PyMevark.Response301):
        Common = PyCommon


def request(i):
    req = Mevark.Send200()
    req.exectype = Mevark.NEW_ORDER
    req.productkind, req.brokerid, req.investoracno = "1", "F002000", "1234567"
    req.productid, req.bs, req.ordertype = "TXFL6", "B" if i % 2 else "S", "2"
    req.price, req.orderqty, req.ordercondition, req.opencloseflag = 18000 + i % 50, 4, "R", "0"
    return req


def stream(seqs):
    """(kind, fields, header seq) of every message, in arrival order."""
    msgs = []
    for i, seq in enumerate(seqs):
        orderno = "A%05d" % i
        hseq = seq.ljust(10)
        msgs.append((REPLY, tf.reply300(oriseq=seq, orderno=orderno, orderqty=4, leavesqty=4,
                                    networkid="N%06d" % i, orinetworkid="N%06d" % i), hseq))
    for i, seq in enumerate(seqs):
        orderno, hseq = "A%05d" % i, seq.ljust(10)
        part = tf.fill301(orderno=orderno, execid="E%06da" % i, matchqty=1, leavesqty=3,
                          cumqty=1)
        msgs.append((FILL, part, hseq))
        if i % 100 == 0:
            msgs.append((FILL, part, hseq))  # a fill sent twice
        if i % 2:
            msgs.append((FILL, tf.fill301(orderno=orderno, execid="E%06db" % i, exectype="2",
                                       matchqty=3, leavesqty=0, cumqty=4), hseq))
        else:
            msgs.append((REPLY, tf.reply300(exectype="4", oriseq="", orderno=orderno, orderqty=4,
                                        befsqty=3, leavesqty=0), ""))
    return msgs


def run(logic_cls, book_orders, messages):
    logic = logic_cls()
    logic._beginseq = "ABCDE"
    for i in range(book_orders):
        r = logic.order_send(request(i))
    t0 = time.thread_time()
    replay(messages, logic.parse_reply, logic.parse_match, logic_cls.Response300,
           logic_cls.Response301)
    return time.thread_time() - t0, logic


def check_same(native, python):
    """The two end with the same order state."""
    keys = ("orderqty", "matchqty", "nomatchqty", "delqty", "orderstatus", "statuscode",
            "rawstatus", "orderno", "price")
    assert len(native._SeqData) == len(python._SeqData)
    for seq, rec in native._SeqData.items():
        other = python._SeqData[seq]
        assert [getattr(rec, k) for k in keys] == [getattr(other, k) for k in keys], seq
    assert len(native._matchData) == len(python._matchData)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    seqs = ["ABCDE%04d" % (i + 1) for i in range(args.orders)]
    messages = stream(seqs)
    ways = (("native", Mevark), ("python", PyMevark), ("all-python", AllPyMevark))
    best = {name: float("inf") for name, _ in ways}
    for _ in range(args.rounds):
        for name, cls in ways:
            elapsed, logic = run(cls, args.orders, messages)
            best[name] = min(best[name], elapsed)
            if name == "native":
                native_logic = logic
            else:
                check_same(native_logic, logic)
    n = len(messages)
    print("book of %d orders, %d messages (replies and fills), best of %d rounds, CPU time, load %.1f"
          % (args.orders, n, args.rounds, os.getloadavg()[0]))
    for name, _ in ways:
        print("%-10s %8.1f ms  %9.0f messages/s  %6.0f ns per message  %5.2fx"
              % (name, best[name] * 1e3, n / best[name], best[name] / n * 1e9,
                 best[name] / best["native"]))


if __name__ == "__main__":
    main()
