"""Sarnel, the foreign trading client: order to wire, reply to callback,
replies and fills per second.

Run from the repository root (PYTHONPATH=src after tools/dev-build, or with
quvo installed):

    python bench/bench_sarnel.py [--orders 2000] [--replies 1000] [--pairs 20000] [--rounds 3]

The same three measurements as bench_kovrin.py, on the foreign codes: a
server process answers the login frame and the registration, then

1. Order to wire: orders placed one at a time (1 ms apart); p50/p99 of the
   order() call to the 210 frame whole at the server (CLOCK_MONOTONIC, shared
   by both processes), and of the call itself, unsigned and signed.
2. Reply to callback: one 310 frame per millisecond with its send time in the
   order-time field; on_reply takes the difference.
3. Replies and fills per second: PAIRS pairs of a 310 reply (an order placed
   elsewhere) and its 311 fill as fast as the server can write them; callbacks
   per second, against a pure-Python client written the plain way, the
   foreign client and its order logic, reading the same stream through the
   same logger. The two take turns; each keeps its best of ROUNDS.
"""
import argparse
import multiprocessing as mp
import os
import socket
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from bench_kovrin import HEADER_FORMAT, pct, read_frame, us, wait  # noqa: E402
from quvo.core.common import Common  # noqa: E402
from quvo.core.logger import BackgroundLogger  # noqa: E402
from quvo.product.yorvast import Yorvasts  # noqa: E402
from quvo.quvo import UserSettings  # noqa: E402
from quvo.trade.kaspel import FMatchReply, FOrderObject, FOrderReply  # noqa: E402
from quvo.trade.sarnel import Sarnel  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402
from tests.fakes.web_api import login_answer  # noqa: E402


# ---- the server process ----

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
            assert frame[20:23] == b"210"
        result_queue.put(arrivals)
    elif mode == "replies":
        next_at = time.perf_counter()
        for i in range(count):
            next_at += 0.001
            while time.perf_counter() < next_at:
                pass
            conn.sendall(tf.reply310_frame("", orderno=f"R{i}",
                                           ordertime=str(time.perf_counter_ns())))
        conn.recv(1)
    else:  # "stream"
        blob = b"".join(tf.reply310_frame("", orderno=f"S{i}", networkid=f"N{i}")
                        + tf.fill311_frame("", orderno=f"S{i}", execid=f"E{i}")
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
    answer = login_answer(auth_sarnel=True, sarnel_default_serverip="127.0.0.1",
                          sarnel_default_serverport=port, sarnel_limit_counts=0)
    answer.update(changes)
    s = UserSettings(answer)
    s.url = "http://127.0.0.1:9/QUVO_webapi"
    return s


def started_sarnel(port, cert=None, on_reply=None):
    s = Sarnel()
    s.on_reply = on_reply
    s._usersettings = settings(port, checkmode="1" if cert else "0")
    if cert:
        s._usersettings.ca_path, s._usersettings.ca_password = cert.path, cert.password
    s.start()
    wait(lambda: s._holvane.connected and s._replylogic._beginseq == "BENCH")
    time.sleep(0.05)
    return s


# ---- 1. order to wire ----

def order_to_wire(count, cert=None):
    proc, port, results = start_server("orders", count)
    s = started_sarnel(port, cert)
    starts, calls = [], []
    order = FOrderObject(actno="1234567", exchange="CME", symbol="ES", maturitymonthyear="202612",
                         putorcall="F", bs="B", ordertype="2", price=4512.25, orderqty=1,
                         ordercondition="0", opencloseflag="0", kovrin="N")
    for _ in range(count):
        t0 = time.perf_counter_ns()
        r = s.order(order)
        t1 = time.perf_counter_ns()
        assert r.issend, r.errormsg
        starts.append(t0)
        calls.append(t1 - t0)
        time.sleep(0.001)
    arrivals = results.get(timeout=30)
    s.close()
    proc.join()
    return [a - b for a, b in zip(arrivals, starts)], calls


# ---- 2. reply to callback ----

def reply_to_callback(count):
    proc, port, _ = start_server("replies", count)
    delays = []
    s = started_sarnel(port,
                       on_reply=lambda r: delays.append(time.perf_counter_ns() - int(r.ordertime)))
    wait(lambda: len(delays) >= count, timeout=count / 100 + 30)
    s._holvane.socket.sendall(b"D")
    s.close()
    proc.join()
    return delays[count // 10:]     # the first tenth warms up


# ---- 3. replies and fills per second ----

def sarnel_stream(pairs):
    proc, port, _ = start_server("stream", pairs)
    s = started_sarnel(port)
    got = [0]

    def count(_):
        got[0] += 1

    s.on_reply = s.on_match = count
    t0 = time.perf_counter()
    s._holvane.socket.sendall(b"R")
    wait(lambda: got[0] >= 2 * pairs, timeout=120)
    elapsed = time.perf_counter() - t0
    s._holvane.socket.sendall(b"D")
    s.close()
    proc.join()
    return 2 * pairs / elapsed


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


class PlainClient:
    """The receive side of the foreign trading client written plainly in Python."""

    def __init__(self, port, logger, accounts):
        self.logger, self.accounts = logger, accounts
        self._replylogic = PlainTolvek()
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
            head, _, seq, function, _, _, encode, _, _ = struct.unpack(HEADER_FORMAT, message[:50])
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
            if code == "310":
                rec = self._replylogic.parse_reply(self._replylogic.Response310(dataarraly),
                                                   seq.decode("utf-8"))
                if self.accounts.get(rec.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(rec)
            elif code == "311":
                pair = self._replylogic.parse_match(self._replylogic.Response311(dataarraly),
                                                    seq.decode("utf-8"))
                if pair is None:
                    return
                rec, m = pair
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
    os.chdir(tempfile.mkdtemp(prefix="bench_sarnel_"))
    print(f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} CPUs")
    Yorvasts.Yorvasts["CME|ES"] = None      # the symbol right of the orders

    from tests.fakes.certs import make_user_pkcs12
    cert = make_user_pkcs12(".", "A123456789")
    for label, signer in (("unsigned", None), ("signed", cert)):
        wire, calls = order_to_wire(args.orders if signer is None else args.orders // 4, signer)
        print(f"order -> 210 frame at the server, {label}: p50 {us(pct(wire, .5))}, "
              f"p99 {us(pct(wire, .99))}; order() call p50 {us(pct(calls, .5))}, "
              f"p99 {us(pct(calls, .99))}")
    delays = reply_to_callback(args.replies)
    print(f"310 frame -> on_reply: p50 {us(pct(delays, .5))}, p99 {us(pct(delays, .99))}")

    logger = BackgroundLogger(os.getcwd() + "/logs", log_file_name="plain.txt")
    best_s, best_p = 0.0, 0.0
    for _ in range(args.rounds):
        best_s = max(best_s, sarnel_stream(args.pairs))
        best_p = max(best_p, plain_stream(args.pairs, logger))
    logger.close()
    print(f"replies+fills/s: Sarnel {best_s:,.0f}, pure Python {best_p:,.0f}, "
          f"ratio {best_s / best_p:.1f}x")


if __name__ == "__main__":
    main()
