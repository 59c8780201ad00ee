"""Fake domestic and foreign quote servers on the shared fake TCP server.

Both record what a quote client sends (connect frames, register and
unregister frames, queries), answer queries and stream real-time frames.

    from tests.fakes.quote_server import DomesticQuoteServer, ForeignQuoteServer

    with DomesticQuoteServer() as srv:
        ...                                     # client connects to srv.host, srv.port
        conn = srv.wait_connection()
        srv.wait_items(2)                        # two register/unregister frames seen
        srv.items                                # [Item(head, type, kind, productid), ...]
        conn.send(srv.real_frame([srv.package("21", ["TXFL6", "1"])]))
        srv.query_mode = "late"                  # answer, never, empty, late, twice
        srv.answer_fields["TXFL6"] = ["TXFL6", "18000"]
        srv.answer_fields["MXFA7"] = None       # no data: the end only, in every mode

Domestic bodies: a package is a format code and its fields joined by "@"; a
real-time body is any leading text then "|" before each package; a query
answer is one package per frame, and a frame holding the format code alone
ends the answer. Foreign bodies: packages "PT" + contract element and record
elements joined by "@", fields joined by 0x01; a package "PT0" ends a query
answer.

Query modes: "answer" (record then end, at once), "empty" (the end only),
"never" (no reply), "late" (the reply after `late_delay` seconds; "late:S"
after S seconds; `sent` keeps when each of these replies went out), "twice"
(the reply sent two times), "held" (the reply kept in `held` until
`release_held()` sends every kept reply, in order, `release_next(delay)`
sends the oldest one `delay` seconds later, or `lose_held()` drops the oldest
one unsent). `plan`, when not empty, gives the mode of each next query in
turn ("answer", "held", ...) before `query_mode` does. `drop_after_query`
closes the connection instead of answering.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass

from tests.fakes.links import wait_until
from tests.fakes.tcp_server import FakeTcpServer, frame

SPLIT = "\x01"

# Domestic query code -> the format code of its answer.
DOMESTIC_ANSWER_CODES = {"20": "21", "21": "25", "22": "27", "23": "26", "60": "15",
                         "80": "22", "82": "28", "X020": "X020", "X021": "X021",
                         "X060": "X060", "X080": "X080"}

FOREIGN_CODES = ("P1", "P2", "P3", "P4", "P5", "P6", "P7")
FOREIGN_FIELD_COUNTS = {"P1": 4, "P2": 20, "P3": 20, "P4": 4, "P5": 2, "P6": 2, "P7": 2}


@dataclass(frozen=True)
class Item:
    """One register, unregister or query frame as the server read it."""
    head: bytes
    fields: tuple          # domestic: (type, kind, productid); foreign: the six texts
    x: bool = False        # domestic: built by the X builder (0x01-joined body)

    @property
    def type(self):
        return self.fields[0] if not self.x else self.fields[1]


def parse_domestic(head: bytes, body: bytes) -> Item:
    text = body.decode("utf-8")
    if SPLIT in text:
        return Item(head, tuple(text.split(SPLIT)), x=True)
    return Item(head, (text[0:2].strip(), text[2:3].strip(), text[3:].strip()))


def parse_foreign(head: bytes, body: bytes) -> Item:
    return Item(head, tuple(body.decode("utf-8").split(SPLIT)))


class _QuoteServer(FakeTcpServer):
    query_head = b""
    item_heads = (b"",)

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.items: list[Item] = []          # register and unregister frames, in order
        self.queries: list[Item] = []        # query frames, in order
        self.connects: list[bytes] = []      # connect frames (head 0x01)
        self.query_mode = "answer"
        self.late_delay = 0.3
        self.drop_after_query = False
        self._timers: list[threading.Timer] = []
        self.held: list = []                 # (conn, data) of replies kept back
        self.plan: list[str] = []            # modes of the next queries, in turn
        self.sent: dict = {}                 # query Item -> time.monotonic() its reply went out
        self.lock = threading.Lock()         # guards `held` and `plan`

    # ---- records ----

    def wait_items(self, n, timeout=5.0):
        wait_until(lambda: len(self.items) >= n, timeout, f"{n} register frames")
        return list(self.items)

    def wait_queries(self, n, timeout=5.0):
        wait_until(lambda: len(self.queries) >= n, timeout, f"{n} queries")
        return list(self.queries)

    def wait_connects(self, n, timeout=5.0):
        wait_until(lambda: len(self.connects) >= n, timeout, f"{n} connect frames")
        return list(self.connects)

    # ---- replies ----

    def handle_frame(self, conn, data):
        head, body = data[:1], data[50:-1]
        if head == b"\x01":
            self.connects.append(data)
        elif head in self.item_heads:
            self.items.append(self.parse(head, body))
        elif head == self.query_head:
            item = self.parse(head, body)
            self.queries.append(item)
            self.reply(conn, item)
        super().handle_frame(conn, data)

    def reply(self, conn, item):
        if self.drop_after_query:
            conn.reset()
            return
        with self.lock:
            mode = self.plan.pop(0) if self.plan else self.query_mode
        if mode == "never":
            return
        frames = self.answer_frames(item, empty=(mode == "empty"))
        data = b"".join(frames) * (2 if mode == "twice" else 1)
        if mode == "held":
            with self.lock:
                self.held.append((conn, data))
        elif mode.startswith("late"):     # "late" after late_delay, "late:0.25" after 0.25 s
            delay = float(mode[5:]) if mode.startswith("late:") else self.late_delay
            self._later(delay, self._send_sent, conn, data, item)
        else:
            conn.send(data)
            self.sent[item] = time.monotonic()

    def _send_sent(self, conn, data, item):
        self._send_quietly(conn, data)
        self.sent[item] = time.monotonic()

    def _later(self, delay, f, *args):
        t = threading.Timer(delay, f, args)
        t.daemon = True
        self._timers.append(t)
        t.start()

    def release_held(self):
        with self.lock:
            held, self.held = self.held, []
        for conn, data in held:
            self._send_quietly(conn, data)

    def _take_held(self):
        with self.lock:
            return self.held.pop(0) if self.held else None

    def release_next(self, delay=0.0):
        """Send the oldest held reply `delay` seconds from now (on a timer;
        at once for 0)."""
        def send():
            taken = self._take_held()
            if taken:
                self._send_quietly(*taken)
        if delay > 0:
            self._later(delay, send)
        else:
            send()

    def lose_held(self):
        """Drop the oldest held reply: it is never sent."""
        assert self._take_held() is not None, "no reply held"

    @staticmethod
    def _send_quietly(conn, data):
        try:
            conn.send(data)
        except OSError:
            pass

    def close(self):
        for t in self._timers:
            t.cancel()
        super().close()


class DomesticQuoteServer(_QuoteServer):
    """Register 0x20, unregister 0x21, query "$", real-time "#"."""

    query_head = b"$"
    item_heads = (b" ", b"!")

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.answer_fields: dict[str, list] = {}   # product id -> fields of its answer (None: no record)

    parse = staticmethod(parse_domestic)

    @staticmethod
    def package(code: str, fields) -> str:
        return code + "@".join(fields)

    @staticmethod
    def real_frame(packages, lead: str = "") -> bytes:
        return frame(b"#", (lead + "".join("|" + p for p in packages)).encode("utf-8"))

    def fields_for(self, productid):
        return self.answer_fields.get(productid, [productid, "18000", "5", "093000"])

    def answer_frames(self, item, empty=False):
        code = DOMESTIC_ANSWER_CODES.get(item.type, item.type)
        fields = self.fields_for(item.fields[-1])
        out = [] if empty or fields is None else [frame(b"$", self.package(code, fields).encode())]
        return out + [frame(b"$", code.encode())]


class ForeignQuoteServer(_QuoteServer):
    """Register "P", unregister "Q", query "S", real-time "R"."""

    query_head = b"S"
    item_heads = (b"P", b"Q")

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.answer_codes = ["P1"]                # kinds an answer carries
        self.record_fields: dict[str, list] = {}  # code -> fields of its records (default 1, 2, ...)
        self.stray_contracts = []                 # answered first, for another contract

    parse = staticmethod(parse_foreign)

    @staticmethod
    def contract_element(exchange, symbol, ym, strike, cp, denominator="1", multiply="1"):
        return SPLIT.join([exchange, symbol, ym, strike, cp, denominator, multiply])

    @staticmethod
    def record_element(code, fields=None):
        if fields is None:
            fields = [str(i + 1) for i in range(FOREIGN_FIELD_COUNTS[code])]
        return SPLIT.join([code] + list(fields))

    @classmethod
    def package(cls, contract: str, records, fmt="PT") -> str:
        return fmt + "@".join([contract] + list(records))

    @staticmethod
    def real_frame(packages, lead: str = "") -> bytes:
        return frame(b"R", (lead + "".join("|" + p for p in packages)).encode("utf-8"))

    def answer_frames(self, item, empty=False):
        _, exchange, symbol, ym, cp, strike = item.fields
        out = []
        for other in self.stray_contracts:    # (exchange, symbol, ym, strike, cp)
            stray = self.package(self.contract_element(*other),
                                 [self.record_element(c) for c in self.answer_codes])
            out.append(frame(b"S", ("|" + stray + "|PT0").encode("utf-8")))
        contract = self.contract_element(exchange, symbol, ym, strike, cp)
        packages = [] if empty else [self.package(contract, [
            self.record_element(c, self.record_fields.get(c)) for c in self.answer_codes])]
        body = "".join("|" + p for p in packages) + "|PT0"
        return out + [frame(b"S", body.encode("utf-8"))]


__all__ = ["DomesticQuoteServer", "ForeignQuoteServer", "Item", "frame", "SPLIT", "time"]
