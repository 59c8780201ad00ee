"""Kovrin, the domestic trading client: order to wire, reply to callback,
replies and fills per second.

Run from the repository root (PYTHONPATH=src after tools/dev-build, or with
quvo installed):

    python bench/bench_kovrin.py [--orders 2000] [--replies 1000] [--pairs 20000] [--rounds 3]

A trading server process on loopback answers the client's login frame with
a connect answer, takes the account registrations, and then:

1. Order to wire: the client places orders one at a time (1 ms apart);
   the server takes the time (CLOCK_MONOTONIC, shared by both processes)
   when each 200 frame is whole in its buffer. p50/p99 of order() call to
   arrival, and of the order() call itself, unsigned and signed
   (checkmode "1", a PKCS#12 file made for the run).
2. Reply to callback: the server sends one 300 frame per millisecond with
   its send time in the order-time field; on_reply takes the difference.
3. Replies and fills per second: the server writes PAIRS pairs of a reply
   (an order placed elsewhere) and its fill, as fast as it can; the rate is
   callbacks (on_reply + on_match) per second from the first byte to the
   last callback. Against a pure-Python client written the plain way:
   the trading client and its order logic (blocking recv, struct header,
   Common's transform, Big5 decode, split, log line, reply and fill records,
   order book, account check, callbacks), reading the same stream through
   the same logger. The two take turns; each keeps its best of ROUNDS.
"""
import argparse
import multiprocessing as mp
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quvo.core.common import Common  # noqa: E402
from quvo.core.logger import BackgroundLogger  # noqa: E402
from quvo.quvo import UserSettings  # noqa: E402
from quvo.trade.kovrin import Kovrin  # noqa: E402
from quvo.trade.vorlen import DMatchReply, DOrderReply  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402
from tests.fakes.web_api import login_answer  # noqa: E402

HEADER_FORMAT = ">c9s10s3s3s7sc14sh"


# ---- the server process ----

def read_frame(conn, buf):
    while True:
        if len(buf) >= 51:
            size = 51 + int.from_bytes(buf[48:50], "big")
            if len(buf) >= size:
                frame = bytes(buf[:size])
                del buf[:size]
                return frame
        data = conn.recv(65536)
        if not data:
            return None
        buf += data


def serve(port_queue, result_queue, mode, count):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port_queue.put(srv.getsockname()[1])
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = bytearray()
    read_frame(conn, buf)                                   # the login frame
    conn.sendall(tf.connect_answer("BENCH00000"))
    read_frame(conn, buf)                                   # one registration
    if mode == "orders":
        arrivals = []
        for _ in range(count):
            frame = read_frame(conn, buf)
            arrivals.append(time.perf_counter_ns())
            assert frame[20:23] == b"200"
        result_queue.put(arrivals)
    elif mode == "replies":
        conn.recv(1)                                        # the client is ready
        next_at = time.perf_counter()
        for i in range(count):
            next_at += 0.001
            while time.perf_counter() < next_at:
                pass
            conn.sendall(tf.reply300_frame("", orderno=f"R{i}", ordertime=str(time.perf_counter_ns())))
        conn.recv(1)
    else:  # "stream"
        blob = b"".join(tf.reply300_frame("", orderno=f"S{i}", networkid=f"N{i}")
                        + tf.fill301_frame("", orderno=f"S{i}", execid=f"E{i}")
                        for i in range(count))
        conn.recv(1)                                        # the client is ready
        conn.sendall(blob)
        conn.recv(1)
    conn.close()
    srv.close()


def start_server(mode, count):
    ports, results = mp.Queue(), mp.Queue()
    proc = mp.Process(target=serve, args=(ports, results, mode, count))
    proc.start()
    return proc, ports.get(timeout=10), results


def settings(port, **changes):
    answer = login_answer(auth_kovrin=True, kovrin_default_serverip="127.0.0.1",
                          kovrin_default_serverport=port, kovrin_limit_counts=0)
    answer.update(changes)
    s = UserSettings(answer)
    s.url = "http://127.0.0.1:9/QUVO_webapi"
    return s


class Order:
    note, actno, subactno, productid, bs, ordertype = "", "1234567", "", "TXFL6", "B", "L"
    price, orderqty, ordercondition, opencloseflag, kovrin = 17000, 1, "R", "0", "N"


def wait(predicate, timeout=30):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("timed out")
        time.sleep(0.0005)


def started_kovrin(port, cert=None):
    k = Kovrin()
    k._usersettings = settings(port, checkmode="1" if cert else "0")
    if cert:
        k._usersettings.ca_path, k._usersettings.ca_password = cert.path, cert.password
    k.start()
    wait(lambda: k._holvane.connected and k._replylogic._beginseq == "BENCH")
    time.sleep(0.05)
    return k


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def us(ns):
    return f"{ns / 1000:,.1f} us"


# ---- 1. order to wire ----

def order_to_wire(count, cert=None):
    proc, port, results = start_server("orders", count)
    k = started_kovrin(port, cert)
    starts, calls = [], []
    order = Order()
    for _ in range(count):
        t0 = time.perf_counter_ns()
        r = k.order(order)
        t1 = time.perf_counter_ns()
        assert r.issend, r.errormsg
        starts.append(t0)
        calls.append(t1 - t0)
        time.sleep(0.001)
    arrivals = results.get(timeout=30)
    k.close()
    proc.join()
    wire = [a - s for a, s in zip(arrivals, starts)]
    return wire, calls


# ---- 2. reply to callback ----

def reply_to_callback(count):
    proc, port, _ = start_server("replies", count)
    k = started_kovrin(port)
    delays = []
    k.on_reply = lambda r: delays.append(time.perf_counter_ns() - int(r.ordertime))
    k._holvane.socket.sendall(b"R")
    wait(lambda: len(delays) >= count, timeout=count / 100 + 30)
    k._holvane.socket.sendall(b"D")
    k.close()
    proc.join()
    return delays[count // 10:]     # the first tenth warms up


# ---- 3. replies and fills per second ----

def kovrin_stream(pairs):
    proc, port, _ = start_server("stream", pairs)
    k = started_kovrin(port)
    got = [0]

    def count(_):
        got[0] += 1

    k.on_reply = k.on_match = count
    t0 = time.perf_counter()
    k._holvane.socket.sendall(b"R")
    wait(lambda: got[0] >= 2 * pairs, timeout=120)
    elapsed = time.perf_counter() - t0
    k._holvane.socket.sendall(b"D")
    k.close()
    proc.join()
    return 2 * pairs / elapsed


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


class PlainClient:
    """The receive side of the trading client written plainly in Python."""

    def __init__(self, port, logger, accounts):
        self.logger, self.accounts = logger, accounts
        self._replylogic = PlainMevark()
        self.on_reply = self.on_match = None
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"\x01" + b" " * 47 + b"\x00\x00\n")

    def run(self, until):
        buf = b""
        while not until():
            data = self.sock.recv(65536)
            if not data:
                return
            buf += data
            while len(buf) >= 51:
                size = 51 + int.from_bytes(buf[48:50], "big")
                if len(buf) < size:
                    break
                frame, buf = buf[:size], buf[size:]
                if frame[:1] in (b"\x02", b"0"):
                    self._holvane_on_message(frame)

    def _holvane_on_message(self, message):
        try:
            head, _, seq, function, _, returncode, encode, _, _ = struct.unpack(HEADER_FORMAT,
                                                                                message[:50])
            if head == b"\x02":
                self._replylogic._beginseq = seq[:5].decode("utf-8")
                self.sock.sendall(b"0" + b" " * 47 + b"\x00\x00\n")
                return
            if encode.decode("utf-8") == "1":
                message = Common.bit_array_to_shift_right(50, message)
            dataarraly = message[50:-1].decode("big5").split("\x01")
            self.logger.log("holvane_on_message -function " + str(function) + " reply "
                            + str(dataarraly))
            code = function.decode("utf-8")
            if code == "300":
                rec = self._replylogic.parse_reply(self._replylogic.Response300(dataarraly),
                                                   seq.decode("utf-8"))
                if self.accounts.get(rec.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(rec)
            elif code == "301":
                rec, m = self._replylogic.parse_match(self._replylogic.Response301(dataarraly),
                                                      seq.decode("utf-8"))
                if self.accounts.get(rec.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(rec)
                if self.on_match is not None:
                    self.on_match(m)
        except Exception as e:
            self.logger.log("holvane_on_message -Exception " + str(e))


def plain_stream(pairs, logger):
    proc, port, _ = start_server("stream", pairs)
    client = PlainClient(port, logger, settings(port).accounts)
    got = [0]

    def count(_):
        got[0] += 1

    client.on_reply = client.on_match = count
    client.run(lambda: client._replylogic.__dict__.get("_beginseq") is not None)
    t0 = time.perf_counter()
    client.sock.sendall(b"R")
    client.run(lambda: got[0] >= 2 * pairs)
    elapsed = time.perf_counter() - t0
    client.sock.sendall(b"x")
    client.sock.close()
    proc.join()
    return 2 * pairs / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, default=2000)
    ap.add_argument("--replies", type=int, default=1000)
    ap.add_argument("--pairs", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    os.chdir(tempfile.mkdtemp(prefix="bench_kovrin_"))
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")

    from tests.fakes.certs import make_user_pkcs12
    cert = make_user_pkcs12(".", "A123456789")
    for label, signer in (("unsigned", None), ("signed", cert)):
        wire, calls = order_to_wire(args.orders if signer is None else args.orders // 4, signer)
        print(f"order -> 200 frame at the server, {label}: p50 {us(pct(wire, .5))}, "
              f"p99 {us(pct(wire, .99))}; order() call p50 {us(pct(calls, .5))}, "
              f"p99 {us(pct(calls, .99))}")
    delays = reply_to_callback(args.replies)
    print(f"300 frame -> on_reply: p50 {us(pct(delays, .5))}, p99 {us(pct(delays, .99))}")

    logger = BackgroundLogger(os.getcwd() + "/logs", log_file_name="plain.txt")
    best_k, best_p = 0.0, 0.0
    for _ in range(args.rounds):
        best_k = max(best_k, kovrin_stream(args.pairs))
        best_p = max(best_p, plain_stream(args.pairs, logger))
    logger.close()
    print(f"replies+fills/s: Kovrin {best_k:,.0f}, pure Python {best_p:,.0f}, "
          f"ratio {best_k / best_p:.1f}x")


if __name__ == "__main__":
    main()
