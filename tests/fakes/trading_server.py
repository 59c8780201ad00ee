"""A fake trading server on the loopback TCP fake, for the tests of the
trading clients.

It speaks the trading channel as the broker's server does:

- the client's login frame (head 0x01, transformed) is answered with the
  connect answer (head 0x02) whose sequence field starts with the server's
  five-character sequence base; the user id of every login is recorded;
- every account registration ("SU1") is checked (header fields, transform,
  body company 0x01 account 0x01 0x01 "*") and recorded;
- every order request (function "200", or the foreign "210") is restored
  with the library's reverse transform and recorded with its fields;
- a test sends replies, fills and rejections with Big5 bodies, transformed
  or not, whole, split across writes or several in one write.

Frames to send come from `tests.fakes.trade_frames`. Use::

    from tests.fakes import trade_frames as tf

    with FakeTradingServer(seq_base="AB123") as srv:
        ...  # point the client at srv.host, srv.port
        srv.wait_registrations(2)
        order = srv.wait_orders(1)[0]                # a ClientFrame
        srv.send(tf.reply300_frame(order.seq, orderno="A0001"))
        srv.send(tf.fill301_frame(order.seq) + tf.fill301_frame(order.seq, execid="E2"))
        srv.connection.send_split(tf.reply300_frame(order.seq), [60, 7])

Whatever breaks the channel's rules lands in `srv.problems` (a list of
texts), which a test checks to be empty. `srv.on_order(conn, frame)` may be
set to answer orders automatically; `srv.answer_connect = False` keeps the
connect answer back.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional

from quvo.core.common import Common
from tests.fakes.tcp_server import DEFAULT_TIMEOUT, Connection, FakeTcpServer, _wait
from tests.fakes.trade_frames import connect_answer

HEADER_LENGTH = 50
HEAD_CONNECTING = b"\x01"
HEAD_VIPMSG = b"0"
HEAD_ALIVE = b"\x13"
SPLIT = "\x01"


@dataclass
class ClientFrame:
    """A frame the client sent, its header read and its body restored."""

    head: bytes
    seq: str          # the 10-byte field without its trailing blanks
    seq_field: bytes  # the field as sent
    function: str
    systemcode: bytes
    return_code: bytes
    encode: bytes
    data: bytes
    body: bytes       # restored when the frame was flagged "1"
    raw: bytes        # as received

    @property
    def fields(self) -> List[str]:
        return self.body.decode("utf-8").split(SPLIT)


def read_client_frame(raw: bytes) -> ClientFrame:
    encode = raw[33:34]
    plain = Common.bit_array_to_shift_right(HEADER_LENGTH, raw) if encode == b"1" else raw
    return ClientFrame(head=raw[:1], seq=raw[10:20].decode("utf-8").rstrip(" "),
                       seq_field=raw[10:20], function=raw[20:23].decode("utf-8"),
                       systemcode=raw[23:26], return_code=raw[26:33], encode=encode,
                       data=raw[34:48], body=plain[HEADER_LENGTH:-1], raw=raw)


@dataclass
class Registration:
    seq: str
    company: str
    actno: str


class FakeTradingServer(FakeTcpServer):
    """The trading channel's server on loopback; see the module text."""

    def __init__(self, seq_base: str = "AB123",
                 on_order: Optional[Callable[[Connection, ClientFrame], None]] = None):
        self.seq_base = seq_base
        self.answer_connect = True
        self.on_order = on_order
        self.logins: List[str] = []
        self.registrations: List[Registration] = []
        self.orders: List[ClientFrame] = []
        self.heartbeats = 0
        self.problems: List[str] = []
        self._records = threading.Lock()
        super().__init__()

    # ---- what the client sent ----

    def handle_frame(self, conn: Connection, data: bytes) -> None:
        head = data[:1]
        if head == HEAD_ALIVE:
            self.heartbeats += 1
        elif head == HEAD_CONNECTING:
            self._login(conn, data)
        elif head == HEAD_VIPMSG:
            self._message(conn, read_client_frame(data))
        else:
            self.problems.append(f"unexpected head {head!r}")

    def _login(self, conn: Connection, data: bytes) -> None:
        frame = read_client_frame(data)
        if frame.encode != b"1":
            self.problems.append(f"login frame flagged {frame.encode!r}")
        with self._records:
            self.logins.append(frame.body.decode("utf-8"))
        if self.answer_connect:
            conn.send(connect_answer(self.seq_base.ljust(10)))

    def _message(self, conn: Connection, frame: ClientFrame) -> None:
        if frame.encode != b"1":
            self.problems.append(f"{frame.function} frame not transformed")
        if (frame.systemcode, frame.return_code, frame.data) != (b"API", b"0000000", b" " * 14):
            self.problems.append(f"{frame.function} header {frame.raw[:HEADER_LENGTH]!r}")
        if frame.function == "SU1":
            self._registration(frame)
        elif frame.function in ("200", "210"):
            with self._records:
                self.orders.append(frame)
            if self.on_order is not None:
                self.on_order(conn, frame)
        else:
            self.problems.append(f"unexpected function {frame.function!r}")

    def _registration(self, frame: ClientFrame) -> None:
        fields = frame.fields
        if len(fields) != 4 or fields[2:] != ["", "*"]:
            self.problems.append(f"registration body {frame.body!r}")
            return
        with self._records:
            self.registrations.append(Registration(frame.seq, fields[0], fields[1]))

    # ---- sending ----

    def send(self, data: bytes, conn: Optional[Connection] = None) -> None:
        """Write `data` in one write to `conn` (the latest connection)."""
        (conn or self.wait_connection(len(self.connections) or 1)).send(data)

    # ---- waiting ----

    def wait_logins(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> List[str]:
        _wait(lambda: len(self.logins) >= n, timeout, f"{n} logins")
        return list(self.logins)

    def wait_registrations(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> List[Registration]:
        _wait(lambda: len(self.registrations) >= n, timeout, f"{n} registrations")
        return list(self.registrations)

    def wait_orders(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> List[ClientFrame]:
        _wait(lambda: len(self.orders) >= n, timeout, f"{n} orders")
        return list(self.orders)

    def quiet(self, seconds: float = 0.1) -> None:
        """Let frames in flight arrive."""
        time.sleep(seconds)
