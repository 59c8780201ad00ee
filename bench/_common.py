"""What the benchmarks share: figures (percentiles, ranges, the load, CPU
time), for the two trading clients the server process, the three
measurements and their floors, and the pure-Python client of the same
design, and for the order-message benchmarks what their plain-Python order
logics share.

The trading server runs in a process of its own, so it never competes with
the client for the interpreter lock. Frames it sends are built before the
measured part starts (a reply frame costs the fake about 30 us to build,
more than the client takes to read it): a stream is built once per run and
written with one sendall, so the server always writes faster than a client
reads, and a paced frame is built ahead of its send time. Times are
`time.perf_counter_ns()` (CLOCK_MONOTONIC, the same clock in both
processes), but for a request's arrival, which the kernel stamps on the
wall clock (compared with `time.time_ns()` taken before the call).
"""
import multiprocessing as mp
import os
import resource
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quvo.core.common import Common  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402

HEADER_FORMAT = ">c9s10s3s3s7sc14sh"
LOGIN_FRAME = b"\x01" + b" " * 47 + b"\x00\x00\n"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)   # Linux; the socket module may lack it


# ---- figures ----

def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def us(ns):
    return f"{ns / 1000:,.1f} us"


def span(values, fmt="{:,.0f}"):
    """min-max of a figure over rounds."""
    lo, hi = min(values), max(values)
    return fmt.format(lo) if lo == hi else f"{fmt.format(lo)}-{fmt.format(hi)}"


def load():
    """The load averages over 1, 5 and 15 minutes."""
    return "/".join(f"{x:.1f}" for x in os.getloadavg())


def cpu_seconds():
    """User and system CPU time of this process (every thread)."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def wait(predicate, timeout=30):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            raise RuntimeError("timed out")
        time.sleep(0.0005)


# ---- pure-Python receivers ----

class LoopbackReader:
    """The socket side of a pure-Python receiver: a connection to the
    server on loopback, read by the subclass's `loop()` in a thread of its
    own until `stop` is set. TIMEOUT is the socket's (0.0: non-blocking)."""

    TIMEOUT = 0.0

    def start(self, port, hello=b""):
        """Connect to PORT, send HELLO (when given), start the thread."""
        self.sock = socket.socket()
        self.sock.connect(("127.0.0.1", port))
        if hello:
            self.sock.sendall(hello)
        self.sock.settimeout(self.TIMEOUT)
        self.stop = False
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()


# ---- the two trading channels ----

class Channel:
    """One client's codes and message builders."""

    def __init__(self, name, order_code, reply_code, fill_code, reply_fields, fill_fields):
        self.name, self.order_code = name, order_code
        self.reply_code, self.fill_code = reply_code, fill_code
        self.reply_fields, self.fill_fields = reply_fields, fill_fields

    def reply_frame(self, **fields):
        return tf.trading_frame(self.reply_code, tf.body_bytes(self.reply_fields(**fields)))

    def messages(self, pairs):
        """The fields of PAIRS replies (orders placed elsewhere), each
        followed by its fill."""
        for i in range(pairs):
            yield self.reply_code, self.reply_fields(orderno=f"S{i}", networkid=f"N{i}")
            yield self.fill_code, self.fill_fields(orderno=f"S{i}", execid=f"E{i}")

    def stream(self, pairs):
        """The same messages as frames, in one piece."""
        return b"".join(tf.trading_frame(code, tf.body_bytes(fields))
                        for code, fields in self.messages(pairs))

    def order_frame(self):
        """A request frame as the fake server expects one (for the floor)."""
        return tf.trading_frame(self.order_code, b"x\x01y")


DOMESTIC = Channel("kovrin", "200", "300", "301", tf.reply300, tf.fill301)
FOREIGN = Channel("sarnel", "210", "310", "311", tf.reply310, tf.fill311)


def logic_rate(channel, logic, pairs):
    """The order-message layer alone on the stream's messages, in-process:
    each message's record built from its split fields and applied, as the
    client does with the sequence field of the stream's header (messages
    per second)."""
    seq = " " * 10
    records = {code: getattr(logic, "Response" + code) for code in (channel.reply_code,
                                                                    channel.fill_code)}
    messages = list(channel.messages(pairs))
    t0 = time.perf_counter()
    for code, fields in messages:
        if code == channel.reply_code:
            logic.parse_reply(records[code](fields), seq)
        else:
            logic.parse_match(records[code](fields), seq)
    return len(messages) / (time.perf_counter() - t0)


# ---- plain-Python order logics ----
#
# The order-message benchmarks measure the library's order logic against
# the same rules written plainly in Python. What those plain logics share
# is here: the book's dictionaries and serial, the look-up of an order by
# its sequence number or order number, and message records and field
# copies written one statement a field (the statements are made from a
# list of names, so each list is written once and the code that runs is
# what a hand-written plain logic runs).

def plain_message_record(name, fields, common="self.Common",
                         type_error="Argument 'data' has incorrect type"):
    """A message-record class written the plain way: `__init__(data)` takes
    the split fields of one message and stores each with a statement of its
    own (`self.price = self.Common.parse_float(data[13])`), as such a record
    is written by hand; the statements are made from FIELDS so the list is
    written once. FIELDS names the fields in message order, separated by
    white space; "name:f" is parsed with COMMON's parse_float, "name:n" with
    its parse_number, "name:s" has its padding stripped. The class carries
    the library's `Common` as `Common`, so a subclass may swap the parsers."""
    value = {"": "data[{}]", "f": common + ".parse_float(data[{}])",
             "n": common + ".parse_number(data[{}])", "s": "data[{}].strip()"}
    lines = ["def __init__(self, data):",
             "    if type(data) is not list:",
             f"        raise TypeError({type_error!r})"]
    for i, item in enumerate(fields.split()):
        field, _, kind = item.partition(":")
        lines.append(f"    self.{field} = " + value[kind].format(i))
    return type(name, (), {"Common": Common, "__init__": _compiled(lines, "__init__")})


def plain_copy(fields):
    """`copy(to, source)`: each of FIELDS (names separated by white space)
    copied from `source` to `to` with a statement of its own."""
    return _compiled(["def copy(to, source):"] + [f"    to.{field} = source.{field}"
                                                 for field in fields.split()], "copy")


def _compiled(lines, name):
    """The function NAME defined by the source LINES. `Common` is imported
    in that source as in a module of its own, so calls through it compile
    as they do there."""
    namespace = {}
    exec("\n".join(["from quvo.core.common import Common"] + lines), namespace)
    return namespace[name]


REPLY, FILL = 0, 1


def replay(messages, parse_reply, parse_match, make_reply, make_fill):
    """Every (kind, fields, header seq) of MESSAGES, in order: its record
    built from the fields and applied, a REPLY with PARSE_REPLY, a FILL
    with PARSE_MATCH."""
    for kind, fields, seq in messages:
        if kind == REPLY:
            parse_reply(make_reply(fields), seq)
        else:
            parse_match(make_fill(fields), seq)


class PlainBook:
    """The book of a plain-Python order logic: orders by sequence number,
    by order number and by network id, fills by their id, and the order
    serial under a lock."""

    def __init__(self):
        self._SeqData = {}
        self._NewSeqData = {}
        self._ordernoData = {}
        self._matchData = {}
        self._NetWorkidData = {}
        self._order_current_serial = 0
        self._lock = threading.Lock()
        self._beginseq = ""

    def getseq(self):
        with self._lock:
            self._order_current_serial += 1
            serial = self._order_current_serial
        return self._beginseq + str(serial).zfill(4)

    def _find(self, key, orderno):
        """The order filed under sequence number KEY (when not empty), else
        under ORDERNO; and whether it was found by KEY."""
        rec = self._SeqData.get(key) if key != "" else None
        if rec is not None:
            return rec, True
        return self._ordernoData.get(orderno), False


# ---- the server process ----

def cut_frame(buf):
    """The first whole frame of `buf` (a bytearray), taken out, or None."""
    if len(buf) < 51:
        return None
    size = 51 + int.from_bytes(buf[48:50], "big")
    if len(buf) < size:
        return None
    frame = bytes(buf[:size])
    del buf[:size]
    return frame


def read_frame(conn, buf):
    while (frame := cut_frame(buf)) is None:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    return frame


def read_frame_stamped(conn, buf, stamp):
    """read_frame, and the time the kernel took in the bytes that completed
    the frame (SO_TIMESTAMPNS, wall clock, ns): when the frame was whole at
    the server, whatever the server process was doing then."""
    while (frame := cut_frame(buf)) is None:
        data, ancillary, _, _ = conn.recvmsg(65536, socket.CMSG_SPACE(16))
        if not data:
            return None, stamp
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = struct.unpack("qq", value[:16])
                stamp = seconds * 1_000_000_000 + nanoseconds
        buf += data
    return frame, stamp


def accept_one(port_queue):
    """Listen on a free loopback port, put the port on `port_queue`, take
    one connection (TCP_NODELAY); returns the listener and the connection."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(1)
    port_queue.put(srv.getsockname()[1])
    conn, _ = srv.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return srv, conn


def serve(port_queue, result_queue, channel, mode, payload):
    """The server end of one run. Modes:

    - "orders": PAYLOAD requests are read; the time each was whole in the
      server's socket buffer (wall clock, from the kernel) goes to the
      result queue.
    - "replies": PAYLOAD is a list of reply frames, sent one per
      millisecond after the client's ready byte; the send time of each
      (taken just before its write) goes to the result queue.
    - "stream": PAYLOAD (bytes) is written at once after the ready byte.
    Every mode ends at the client's end byte (or its close)."""
    srv, conn = accept_one(port_queue)
    buf = bytearray()
    read_frame(conn, buf)                                   # the login frame
    conn.sendall(tf.connect_answer("BENCH00000"))
    read_frame(conn, buf)                                   # one registration
    if mode == "orders":
        # The kernel's receive time, not the moment this process wakes up
        # to read: that wake-up is the fake's, not the client's.
        conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        arrivals, stamp = [], 0
        for _ in range(payload):
            frame, stamp = read_frame_stamped(conn, buf, stamp)
            arrivals.append(stamp)
            assert frame[20:23] == channel.order_code.encode(), frame[:50]
        result_queue.put(arrivals)
    elif mode == "replies":
        conn.recv(1)
        sent = []
        next_at = time.perf_counter()
        for frame in payload:
            next_at += 0.001
            while time.perf_counter() < next_at:
                pass
            sent.append(time.perf_counter_ns())
            conn.sendall(frame)
        result_queue.put(sent)
    else:
        conn.recv(1)
        conn.sendall(payload)
    try:
        conn.recv(1)
    except OSError:
        pass
    conn.close()
    srv.close()


class Server:
    """A server process for one run: `port`, and `results()` for what it
    measured."""

    def __init__(self, channel, mode, payload):
        self._ports, self._results = mp.Queue(), mp.Queue()
        self.proc = mp.Process(target=serve, args=(self._ports, self._results, channel, mode,
                                                   payload))
        self.proc.start()
        self.port = self._ports.get(timeout=30)

    def results(self, timeout=60):
        return self._results.get(timeout=timeout)

    def join(self):
        self.proc.join(30)


def end(sock):
    """The client's end byte; the server may be gone already."""
    try:
        sock.sendall(b"D")
    except OSError:
        pass


# ---- a trading client against the server ----

def client_settings(name, port, **changes):
    """Settings of a login whose `name` client ("kovrin") may trade on
    loopback at `port`, without a limit of requests per minute."""
    from quvo.quvo import UserSettings
    from tests.fakes.web_api import login_answer

    answer = login_answer(**{f"auth_{name}": True, f"{name}_default_serverip": "127.0.0.1",
                             f"{name}_default_serverport": port, f"{name}_limit_counts": 0})
    answer.update(changes)
    s = UserSettings(answer)
    s.url = "http://127.0.0.1:9/QUVO_webapi"
    return s


def started_client(cls, name, port, cert=None):
    """A client of class `cls`, started against the server at `port`, its
    link up and its accounts registered; signing with `cert` when given."""
    client = cls()
    client._usersettings = client_settings(name, port, checkmode="1" if cert else "0")
    if cert:
        client._usersettings.ca_path = cert.path
        client._usersettings.ca_password = cert.password
    client.start()
    wait(lambda: client._holvane.connected and client._replylogic._beginseq == "BENCH")
    time.sleep(0.05)
    return client


# ---- the measurements of a client ----
#
# `start(port, cert=None)` gives a started client whose link is up and
# whose accounts are registered.

def order_to_wire(channel, start, order, count, cert=None):
    """Per order: the order() call to its request whole at the server, and
    the call itself (ns)."""
    server = Server(channel, "orders", count)
    client = start(server.port, cert)
    starts, calls = [], []
    for _ in range(count):
        wall = time.time_ns()
        t0 = time.perf_counter_ns()
        r = client.order(order)
        t1 = time.perf_counter_ns()
        assert r.issend, r.errormsg
        starts.append(wall)
        calls.append(t1 - t0)
        time.sleep(0.001)
    arrivals = server.results()
    client.close()
    server.join()
    return [a - s for a, s in zip(arrivals, starts)], calls


def send_floor(channel, count):
    """The same wire path without a client: a ready request frame written
    from Python to the same server, 1 ms apart (ns, write to arrival, and
    the sendall call itself)."""
    server = Server(channel, "orders", count)
    sock = socket.create_connection(("127.0.0.1", server.port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.sendall(LOGIN_FRAME)
    read_frame(sock, bytearray())
    sock.sendall(tf.trading_frame("SU1", b"registration"))
    frame, starts, calls = channel.order_frame(), [], []
    for _ in range(count):
        starts.append(time.time_ns())
        t0 = time.perf_counter_ns()
        sock.sendall(frame)
        calls.append(time.perf_counter_ns() - t0)
        time.sleep(0.001)
    arrivals = server.results()
    end(sock)
    sock.close()
    server.join()
    return [a - s for a, s in zip(arrivals, starts)], calls


def reply_frames(channel, count):
    return [channel.reply_frame(orderno=f"R{i}") for i in range(count)]


def reply_to_callback(channel, start, count):
    """Per reply frame: the server's write to on_reply (ns); the first
    tenth warms up."""
    server = Server(channel, "replies", reply_frames(channel, count))
    client = start(server.port)
    got, done = {}, threading.Event()

    def on_reply(r):
        got[r.orderno] = time.perf_counter_ns()
        if len(got) == count:
            done.set()

    client.on_reply = on_reply
    client._holvane.socket.sendall(b"R")
    done.wait(count / 100 + 60)
    sent = server.results()
    end(client._holvane.socket)
    client.close()
    server.join()
    return [got[f"R{i}"] - sent[i] for i in range(count // 10, count)]


def stream_rate(channel, start, blob, pairs):
    """Replies + fills per second delivered to the callbacks, from the ready
    byte to the last callback (a reply calls on_reply, a fill on_reply and
    on_match), and the CPU time of this process per message (ns)."""
    server = Server(channel, "stream", blob)
    client = start(server.port)
    total, got, done = 3 * pairs, [0], threading.Event()
    finish = [0.0]

    def count(_):
        got[0] += 1
        if got[0] == total:
            finish[0] = time.perf_counter()
            done.set()

    client.on_reply = client.on_match = count
    cpu = cpu_seconds()
    t0 = time.perf_counter()
    client._holvane.socket.sendall(b"R")
    if not done.wait(300):
        raise RuntimeError(f"{got[0]} of {total} callbacks")
    cpu = cpu_seconds() - cpu
    end(client._holvane.socket)
    client.close()
    server.join()
    return 2 * pairs / (finish[0] - t0), cpu / (2 * pairs) * 1e9


def link_floor_rate(channel, blob, pairs):
    """The link alone on the same stream: Holvane handing each frame to a
    native handler that only counts it (no interpreter work per frame)."""
    from quvo.core._linkprobe import Probe
    from quvo.core.holvane import Holvane

    server = Server(channel, "stream", blob)
    probe = Probe()
    link = Holvane("127.0.0.1", server.port, None, {b"0", b"\x02"}, 300, 5,
                   on_message=probe._holvane_on_message)
    link.connect()
    wait(lambda: link.connected)
    link.socket.sendall(LOGIN_FRAME)
    wait(lambda: probe.count >= 1)                          # the connect answer
    link.socket.sendall(tf.trading_frame("SU1", b"registration"))
    time.sleep(0.05)
    total = 2 * pairs + 1
    cpu = cpu_seconds()
    t0 = time.perf_counter()
    link.socket.sendall(b"R")
    while probe.count < total:
        time.sleep(0.0002)
    elapsed = time.perf_counter() - t0
    cpu = cpu_seconds() - cpu
    end(link.socket)
    link.close()
    server.join()
    return (total - 1) / elapsed, cpu / (total - 1) * 1e9


# ---- the pure-Python client ----

class PlainClient:
    """The receive side of a trading client written plainly in Python:
    blocking recv, a bytes buffer cut into frames, the header unpacked with
    struct, Common's reverse transform, Big5 decode and split, the log
    line, the order logic's records and rules, the account check, the
    callbacks."""

    def __init__(self, channel, port, logger, accounts, logic):
        self.logger, self.accounts, self._replylogic = logger, accounts, logic
        self.reply_code, self.fill_code = channel.reply_code, channel.fill_code
        self.on_reply = self.on_match = None
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(LOGIN_FRAME)

    def run(self, until):
        buf = bytearray()
        while not until():
            data = self.sock.recv(65536)
            if not data:
                return
            buf += data
            while (frame := cut_frame(buf)) is not None:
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
            logic = self._replylogic
            if code == self.reply_code:
                rec = logic.parse_reply(getattr(logic, "Response" + code)(dataarraly),
                                        seq.decode("utf-8"))
                if self.accounts.get(rec.investoracno) is None:
                    return
                if self.on_reply is not None:
                    self.on_reply(rec)
            elif code == self.fill_code:
                pair = logic.parse_match(getattr(logic, "Response" + code)(dataarraly),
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


def plain_stream_rate(channel, blob, pairs, logger, accounts, logic):
    """The pure-Python client on the same stream, measured the same way."""
    server = Server(channel, "stream", blob)
    client = PlainClient(channel, server.port, logger, accounts, logic)
    total, got = 3 * pairs, [0]

    def count(_):
        got[0] += 1

    client.on_reply = client.on_match = count
    client.run(lambda: logic.__dict__.get("_beginseq") is not None)
    cpu = cpu_seconds()
    t0 = time.perf_counter()
    client.sock.sendall(b"R")
    client.run(lambda: got[0] >= total)
    elapsed = time.perf_counter() - t0
    cpu = cpu_seconds() - cpu
    end(client.sock)
    client.sock.close()
    server.join()
    return 2 * pairs / elapsed, cpu / (2 * pairs) * 1e9


def plain_reply_latency(channel, count, logger, accounts, logic):
    """The pure-Python client's server write to on_reply (ns), paced as
    reply_to_callback paces it."""
    server = Server(channel, "replies", reply_frames(channel, count))
    client = PlainClient(channel, server.port, logger, accounts, logic)
    got = {}
    client.on_reply = lambda r: got.__setitem__(r.orderno, time.perf_counter_ns())
    client.run(lambda: logic.__dict__.get("_beginseq") is not None)
    client.sock.sendall(b"R")
    client.run(lambda: len(got) >= count)
    sent = server.results()
    end(client.sock)
    client.sock.close()
    server.join()
    return [got[f"R{i}"] - sent[i] for i in range(count // 10, count)]


# ---- a whole run ----

def run_trading(args, channel, client_class, order, plain_logic, native_logic):
    """Every figure of one trading client, ROUNDS times, each round printed
    with the load average beside it, then min-max over the rounds.

    plain_logic() makes a pure-Python order logic and native_logic() the
    library's, for the floor."""
    from quvo.core.logger import BackgroundLogger
    from tests.fakes.certs import make_user_pkcs12

    def start(port, cert=None):
        return started_client(client_class, channel.name, port, cert)

    def accounts():
        return client_settings(channel.name, 0).accounts

    cert = make_user_pkcs12(".", "A123456789")
    blob = channel.stream(args.pairs)
    logger = BackgroundLogger(os.getcwd() + "/logs", log_file_name="plain.txt")
    name = channel.name.capitalize()
    rows = {}

    def note(key, value):
        rows.setdefault(key, []).append(value)

    print(f"{name}, {os.cpu_count()} CPUs; times in us, rates in messages/s; "
          f"load average 1/5/15 min beside each round")
    for r in range(args.rounds):
        before = load()
        wire, calls = order_to_wire(channel, start, order, args.orders)
        signed, signed_calls = order_to_wire(channel, start, order, max(1, args.orders // 4), cert)
        floor, floor_calls = send_floor(channel, args.orders)
        delays = reply_to_callback(channel, start, args.replies)
        plain_delays = plain_reply_latency(channel, args.replies, logger, accounts(),
                                           plain_logic())
        rate, cpu = stream_rate(channel, start, blob, args.pairs)
        prate, pcpu = plain_stream_rate(channel, blob, args.pairs, logger, accounts(),
                                        plain_logic())
        lrate, lcpu = link_floor_rate(channel, blob, args.pairs)
        mrate = logic_rate(channel, native_logic(), args.pairs)
        figures = {
            f"order -> {channel.order_code} at server, unsigned p50": pct(wire, .5) / 1e3,
            f"order -> {channel.order_code} at server, unsigned p99": pct(wire, .99) / 1e3,
            "order() call, unsigned p50": pct(calls, .5) / 1e3,
            f"order -> {channel.order_code} at server, signed p50": pct(signed, .5) / 1e3,
            f"order -> {channel.order_code} at server, signed p99": pct(signed, .99) / 1e3,
            "floor: ready frame written from Python -> server p50": pct(floor, .5) / 1e3,
            "floor: its sendall call p50": pct(floor_calls, .5) / 1e3,
            f"{channel.reply_code} written -> on_reply p50": pct(delays, .5) / 1e3,
            f"{channel.reply_code} written -> on_reply p99": pct(delays, .99) / 1e3,
            "pure Python client: written -> on_reply p50": pct(plain_delays, .5) / 1e3,
            "pure Python client: written -> on_reply p99": pct(plain_delays, .99) / 1e3,
            f"{name} replies+fills/s": rate,
            "pure Python client replies+fills/s": prate,
            "ratio to pure Python": rate / prate,
            f"{name} CPU ns per message": cpu,
            "pure Python CPU ns per message": pcpu,
            "floor: link alone, frames/s": lrate,
            "floor: link alone, CPU ns per frame": lcpu,
            "floor: order-message layer alone, messages/s": mrate,
        }
        for key, value in figures.items():
            note(key, value)
        print(f"round {r + 1}: load {before} -> {load()}")
        for key, value in figures.items():
            print(f"  {key:<55} {value:>12,.1f}")
    logger.close()
    print(f"\nover {args.rounds} rounds (min-max):")
    for key, values in rows.items():
        print(f"  {key:<55} {span(values, '{:,.1f}'):>24}")


def trading_main(channel, client_class, order, plain_logic, native_logic):
    """The command line of a trading client's benchmark."""
    import argparse
    import tempfile

    parser = argparse.ArgumentParser()
    parser.add_argument("--orders", type=int, default=2000)
    parser.add_argument("--replies", type=int, default=1000)
    parser.add_argument("--pairs", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    os.chdir(tempfile.mkdtemp(prefix=f"bench_{channel.name}_"))
    run_trading(args, channel, client_class, order, plain_logic, native_logic)
