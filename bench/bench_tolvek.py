"""Foreign replies and fills: `Tolvek` against a pure-Python implementation of
the same design, in the same run.

A book of 10,000 new orders is placed (`order_send`, not timed); then a
stream of 30,000 messages is processed: for every order a new-order reply
(310), a partial fill and a full fill (311), each built from its decoded
field list (`Response310(fields)` / `Response311(fields)`) and applied
(`parse_reply(record, seq)` / `parse_match(record, seq)`) with the sequence
field as the header carries it (padded to 10 characters). The Python side
does what the native side does: the number conversions of `Common`, the
book's dictionaries, the quantity rules, the status tables, the trail, the
time stamps of `datetime`, the padding removed from the sequence number and
the order filed under its order number.

Run from the repository root after building:

    PYTHONPATH=src python bench/bench_tolvek.py [--orders 10000] [--rounds 5]
"""
import argparse
import datetime
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from _common import FILL, REPLY, PlainBook, plain_message_record, replay  # noqa: E402
from quvo.core.common import Common  # noqa: E402
from quvo.core.holvane import ServiceSpec  # noqa: E402
import dataclasses  # noqa: E402
from quvo.trade.tolvek import Tolvek  # noqa: E402
from tests.fakes.trade_frames import fill311, reply310  # noqa: E402

REPLY_TEXT = ["tradeseq", "networkid", "exectype", "ordertime", "orderno", "productkind",
              "brokerid", "investoracno", "subact", "exchange", "symbol", "maturitymonthyear",
              "putorcall", "strikeprice", "side1", "symbol2", "maturitymonthyear2",
              "putorcall2", "strikeprice2", "side2", "bs", "ordertype"]


def py_record(name, fields):
    """A record class of the plain design: a data class, every field defaulted."""
    return dataclasses.make_dataclass(
        name, [(f, object, dataclasses.field(default=0.0 if f in ("price", "stopprice", "matchprice")
                                             else 0 if f.endswith("qty") or f == "pricebase"
                                             else "")) for f in fields])


FOrderReply = py_record("FOrderReply", list(vars(__import__(
    "quvo.trade.kaspel", fromlist=["FOrderReply"]).FOrderReply())))
FMatchReply = py_record("FMatchReply", list(vars(__import__(
    "quvo.trade.kaspel", fromlist=["FMatchReply"]).FMatchReply())))


class PyResponse310:
    def __init__(self, data):
        if type(data) is not list:
            raise TypeError("data")
        for i, name in enumerate(REPLY_TEXT):
            setattr(self, name, data[i])
        self.price = Common.parse_float(data[22])
        self.stopprice = Common.parse_float(data[23])
        self.orderqty = Common.parse_number(data[24])
        self.ordercondition = data[25]
        self.opencloseflag = data[26]
        self.befsqty = Common.parse_number(data[27])
        self.leavesqty = Common.parse_number(data[28])
        self.cumqty = Common.parse_number(data[29])
        self.statuscode = data[30]
        self.orderstatus = data[31]
        self.ae = data[32]
        self.odrsrc = data[33]
        self.odrmedia = data[34]
        self.order_src = data[35]
        self.tradedate = data[36]
        self.pricebase = Common.parse_number(data[37])
        self.note = data[38]
        self.op = data[39]
        self.aeflag = data[40]
        self.loginid = data[41]


PyResponse311 = plain_message_record(
    "PyResponse311",
    "tradeseq networkid exectype matchtime orderno productkind brokerid investoracno subact"
    " exchange symbol maturitymonthyear putorcall strikeprice side1 symbol2 maturitymonthyear2"
    " putorcall2 strikeprice2 side2 bs opencloseflag matchprice:f matchqty:n befsqty:n"
    " leavesqty:n cumqty:n ae exectranstype execid ordexecid tradedate pricebase:n",
    common="Common", type_error="data")


def now():
    return datetime.datetime.now().strftime("%Y-%m-%d %H:%M:%S")


class PyTolvek(PlainBook):
    """The order book and the reply and fill rules, written plainly."""

    def order_send(self, obj):
        seq = self.getseq()
        if obj.exectype == "0":
            rec = FOrderReply()
            rec.seq = seq
            rec.ordertime = datetime.datetime.now().strftime("%H:%M:%S")
            rec.mdate = now()
            rec.orderno = obj.orderno
            rec.productkind = "1" if obj.putorcall == "F" else "2"
            for name in ("brokerid", "investoracno", "subact", "exchange", "symbol",
                         "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
                         "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs",
                         "ordertype", "price", "stopprice", "orderqty"):
                setattr(rec, name, getattr(obj, name))
            rec.pricebase = 0
            rec.ordercondition = obj.ordercondition
            rec.opencloseflag = obj.opencloseflag
            rec.matchqty = 0
            rec.nomatchqty = obj.orderqty
            rec.delqty = 0
            rec.statuscode = "STAR"
            rec.orderstatus = "委託中"
            rec.rawstatus = "1"
            self._SeqData[seq] = rec
        body = b"".join(str(getattr(obj, n)).encode() + b"\x01" for n in vars(obj))
        msg, oridata = ServiceSpec.msg("210", seq.encode(), body)
        return seq, msg, oridata

    def _file_found(self, rec, by_seq, orderno, networkid):
        if by_seq:
            if networkid != "":
                self._NetWorkidData[networkid] = rec
            if orderno != "":
                self._ordernoData[orderno] = rec

    def parse_reply(self, obj, seq):
        key = seq.strip()
        rec, by_seq = self._find(key, obj.orderno)
        if rec is not None:
            rec.orderno = obj.orderno
            rec.tradedate = obj.tradedate
            rec.ordertime = obj.ordertime
            if obj.exectype != "8":
                if obj.exectype == "0" or rec.nomatchqty >= obj.leavesqty:
                    rec.nomatchqty = obj.leavesqty
                if rec.matchqty <= obj.cumqty:
                    rec.matchqty = obj.cumqty
                delqty = rec.orderqty - rec.nomatchqty - rec.matchqty
                rec.delqty = delqty if delqty > 0 else 0
                if obj.exectype == "m":
                    rec.price = obj.price
                    rec.opencloseflag = obj.opencloseflag
                    rec.stopprice = obj.stopprice
                    rec.ordertype = obj.ordertype
                    rec.ordercondition = obj.ordercondition
            rec.seq = key
            rec.mdate = now()
            rec.networkid = obj.networkid
            rec.pricebase = obj.pricebase
            if obj.exectype == "0":
                rec.orderstatus, rec.statuscode = "委託成功", "0000"
            elif obj.exectype == "4":
                rec.orderstatus, rec.statuscode = "刪單成功", "0002"
            elif obj.exectype == "5":
                rec.orderstatus, rec.statuscode = "減量成功", "0001"
            elif obj.exectype == "m":
                rec.orderstatus, rec.statuscode = "改價成功", "0006"
            elif obj.exectype == "8":
                rec.orderstatus, rec.statuscode = obj.orderstatus, obj.statuscode
            rec.rawstatus += "2"
            self._file_found(rec, by_seq, obj.orderno, obj.networkid)
            return rec
        raise LookupError("the stream only answers booked orders")

    def parse_match(self, obj, seq):
        if obj.execid in self._matchData:
            return None
        m = FMatchReply()
        for name in ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                     "productkind", "exchange", "symbol", "maturitymonthyear", "putorcall",
                     "strikeprice", "side1", "symbol2", "maturitymonthyear2", "putorcall2",
                     "strikeprice2", "side2", "bs", "matchprice", "matchqty"):
            setattr(m, name, getattr(obj, name))
        m.matchseq = obj.execid
        m.pricebase = obj.pricebase
        m.mdate = now()
        self._matchData[obj.execid] = m
        key = seq.strip()
        rec, by_seq = self._find(key, obj.orderno)
        if rec is None:
            raise LookupError("the stream only fills booked orders")
        rec.orderno = obj.orderno
        rec.tradedate = obj.tradedate
        if not rec.seq:
            rec.seq = key
        rec.mdate = now()
        rec.networkid = obj.networkid
        if obj.exectype != "8":
            if rec.nomatchqty >= obj.leavesqty:
                rec.nomatchqty = obj.leavesqty
            if rec.matchqty <= obj.cumqty:
                rec.matchqty = obj.cumqty
            delqty = rec.orderqty - rec.nomatchqty - rec.matchqty
            rec.delqty = delqty if delqty > 0 else 0
        rec.pricebase = obj.pricebase
        if obj.exectype == "2" or obj.exectype == "1":
            if rec.orderqty - rec.matchqty > 0:
                rec.orderstatus, rec.statuscode = "部份成交", "0003"
            else:
                rec.orderstatus, rec.statuscode = "完全成交", "0004"
        rec.rawstatus += "2"
        self._file_found(rec, by_seq, obj.orderno, obj.networkid)
        return rec, m


class PySend210:
    def __init__(self):
        for name, value in vars(Tolvek.Send210()).items():
            setattr(self, name, value)


def request(cls):
    req = cls()
    req.exectype, req.brokerid, req.investoracno = "0", "F004000", "1234567"
    req.exchange, req.symbol, req.maturitymonthyear, req.putorcall = "CME", "ES", "202612", "F"
    req.bs, req.ordertype, req.price, req.orderqty = "B", "2", 4512.25, 10
    return req


def stream_for(seqs):
    """(kind, fields, seq) for every order: reply, partial fill, full fill."""
    out = []
    for i, seq in enumerate(seqs):
        header_seq = seq.ljust(10)
        orderno, networkid = f"F{i:06d}", f"N{i:07d}"
        out.append((REPLY, reply310(orderno=orderno, networkid=networkid, leavesqty=10),
                    header_seq))
        out.append((FILL, fill311(orderno=orderno, networkid=networkid, execid=f"E{i}a",
                               exectype="1", leavesqty=6, cumqty=4, matchqty=4), header_seq))
        out.append((FILL, fill311(orderno=orderno, networkid=networkid, execid=f"E{i}b",
                               exectype="2", leavesqty=0, cumqty=10, matchqty=6), header_seq))
    return out


def run(make_logic, reply_cls, fill_cls, req_cls, orders):
    logic = make_logic()
    seqs = [logic.order_send(request(req_cls))[0] for _ in range(orders)]
    stream = stream_for(seqs)
    gc.collect()
    gc.freeze()  # the book and the stream made above are not the work measured
    start = time.perf_counter()
    replay(stream, logic.parse_reply, logic.parse_match, reply_cls, fill_cls)
    elapsed = time.perf_counter() - start
    gc.unfreeze()
    last = logic._SeqData[seqs[-1]]
    assert (last.statuscode, last.rawstatus, last.matchqty) == ("0004", "1222", 10), vars(last)
    assert len(logic._ordernoData) == orders
    return len(stream) / elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, default=10000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    native, python = [], []
    for _ in range(args.rounds):
        native.append(run(Tolvek, Tolvek.Response310, Tolvek.Response311, Tolvek.Send210,
                          args.orders))
        python.append(run(PyTolvek, PyResponse310, PyResponse311, PySend210, args.orders))
    best_n, best_p = max(native), max(python)
    print(f"book of {args.orders} orders, {3 * args.orders} messages per round, "
          f"best of {args.rounds} alternating rounds; load average {os.getloadavg()[0]:.1f}")
    print(f"Tolvek        {best_n:12,.0f} messages/s  ({1e6 / best_n:.2f} us each)")
    print(f"pure Python   {best_p:12,.0f} messages/s  ({1e6 / best_p:.2f} us each)")
    print(f"ratio         {best_n / best_p:.1f}x  (rounds: native "
          + ", ".join(f"{x:,.0f}" for x in native) + "; python "
          + ", ".join(f"{x:,.0f}" for x in python) + ")")


if __name__ == "__main__":
    main()
