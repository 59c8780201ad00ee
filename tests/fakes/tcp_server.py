"""A scriptable fake TCP server on loopback, for the tests of the TCP link and
of the quote and trading clients built on it.

The server listens on 127.0.0.1 with an ephemeral port and serves every
connection from one thread of its own. It cuts what a client sends into
frames (50-byte header whose last two bytes give the body length, the body,
one terminator byte), records them, and sends what a test scripts: whole
frames, frames split across writes, several frames in one write, heartbeats.
It can stop reading (stall), close a connection cleanly, reset it, or stop
listening.

Basic use::

    from tests.fakes.tcp_server import FakeTcpServer, frame

    with FakeTcpServer() as srv:
        ...  # point the client at srv.host, srv.port
        conn = srv.wait_connection()           # the first connection
        conn.send(frame(b"#", b"body"))         # one whole frame
        conn.send(frame(b"#") + frame(b"$"))    # two frames in one write
        conn.send_split(frame(b"#", b"x" * 300), [1, 60, 200], delay=0.01)
        conn.heartbeat()                        # a heartbeat frame (head 0x13)
        got = conn.wait_frames(2)               # frames the client sent
        conn.stall(); conn.resume()             # stop / go on reading
        conn.close()                            # orderly close (FIN)
        conn.reset()                            # abortive close (RST)
        srv.stop_listening()                    # refuse new connections
        srv.limit_receive_buffer(4096)          # small buffers for later connections
        srv.hold_handshakes()                   # leave new connects in progress
        srv.release_handshakes()                # ... until now (+ a SYN retry, ~1 s)
        # valid frames, bytes that break the stream for the client, frames lost after them
        send_with_break(conn, frame(b"#"), stream_breaks(b"#")["random bytes"], frame(b"#") * 900)

Connections. `srv.connections` lists every accepted `Connection` in order;
`srv.wait_connection(n=1)` waits for the n-th and returns it; `srv.connection`
is the latest. Each Connection records `frames` (a list of bytes, one per
whole frame, in arrival order; `frames_before(head)` counts those that came
before the first frame with that head), `raw` (every byte received),
`bad_frames` (frames whose last byte is not the terminator) and
`peer_closed` (a threading.Event set when the client closed or reset its
side); `was_reset()` tells whether the client reset the connection, read
by the server or not. Once the server reads the client's end of stream it
shuts its own side, as a server does once it has read everything.

Held handshakes. `hold_handshakes()` makes the server leave new connection
attempts unanswered: a client's connect stays in progress, as towards a slow
server. The listener's accept queue is shrunk to one place and filled with a
connection of the server's own, so the kernel drops new SYNs. After
`release_handshakes()` a held attempt completes at the client's next SYN
retransmission (about one second later on Linux) and is accepted as usual;
the filler never shows in `connections`.

Scripted replies. `FakeTcpServer(on_frame=handler)`, or a subclass that
overrides `handle_frame(conn, frame)`, is called on the server thread for
every whole frame a client sends, after it is recorded; it may call
`conn.send(...)`. What it raises is kept in `srv.errors` (with the frame) and
the server goes on. Later fakes (quote and trading servers) build on this.

Waiting. Every wait takes a timeout (default 5 s, scaled for a slow run as
tests/fakes/links.py's `bound` says) and raises AssertionError when it
passes, so a test never hangs. `close()` (or leaving the `with` block)
closes every connection and the listener and joins the thread.
"""

from __future__ import annotations

import random
import selectors
import socket
import struct
import threading
import time

from tests.fakes.links import bound
from tests.fakes.links import wait_until as _wait

HEADER_LENGTH = 50
END = b"\n"
HEAD_ALIVE = b"\x13"
DEFAULT_TIMEOUT = 5.0
TCP_CLOSE = 7   # tcpi_state of a connection taken down (by a reset, while open here)


def frame(head: bytes, body: bytes = b"", header: bytes = b"") -> bytes:
    """A frame: `head`, the header bytes 1-47 (`header`, padded with spaces),
    the body length big-endian, the body and the terminator."""
    fill = header.ljust(HEADER_LENGTH - 3, b" ")[:HEADER_LENGTH - 3]
    return head + fill + struct.pack(">H", len(body)) + body + END


def heartbeat_frame() -> bytes:
    return frame(HEAD_ALIVE)


def with_body_length(data: bytes, body_length: int) -> bytes:
    """Frame `data` with the body length in its header replaced."""
    return data[:HEADER_LENGTH - 2] + struct.pack(">H", body_length) + data[HEADER_LENGTH:]


def stream_breaks(head: bytes) -> dict:
    """Bytes that break a stream of frames of `head` for its receiver, by
    name: (the bytes, the sizes of the writes they are split into; none for
    one write). Followed by enough valid frames, each makes the receiver cut
    a frame whose last byte is not the terminator."""
    return {
        "length too long": (with_body_length(frame(head, b"tick" * 10), 80), []),
        "length too short": (with_body_length(frame(head, b"y" * 30), 20), []),
        "truncated header": (frame(head, b"cut")[:20], []),
        "random bytes": (random.Random(20261214).getrandbits(800).to_bytes(100, "big"), []),
        "split, wrong terminator": (frame(head, b"s" * 3000)[:-1] + b"X", [1, 49, 1, 1000]),
    }


def send_with_break(conn: "Connection", lead: bytes, breaking, after: bytes = b"") -> None:
    """Write the valid frames `lead`, then a break of `stream_breaks`, the
    first write holding `lead` and the break's first part, then the valid
    frames `after` on the same connection: they complete the broken frame,
    and the rest is lost with the connection. A client that has found the
    break may have dropped the connection before they are all written: their
    write then fails, and that is no failure."""
    data, sizes = breaking
    conn.send_split(lead + data, [len(lead) + n for n in sizes[:1]] + sizes[1:])
    if after:
        try:
            conn.send(after)
        except (BrokenPipeError, ConnectionResetError):
            pass




class Connection:
    """One accepted client connection."""

    def __init__(self, server: "FakeTcpServer", sock: socket.socket, address):
        self.server = server
        self.sock = sock
        self.address = address
        self.frames: list[bytes] = []
        self.bad_frames: list[bytes] = []
        self.raw = bytearray()
        self.peer_closed = threading.Event()
        self._reset = False
        self.closed = False
        self._buffer = bytearray()
        self._send_lock = threading.Lock()
        self._stalled = False
        self._ended_after_client = False  # our side was shut once the client's end was read
        # Shut our side once the client's end is read; a test that looks for
        # the client's reset after its end turns it off (a reset that comes
        # after both ends is never seen).
        self.ends_after_client = True

    # ---- sending (from any thread) ----

    def send(self, data: bytes) -> None:
        """Write `data` in one write call; dropped once both ends are shut
        (the client has gone, and the server with it)."""
        with self._send_lock:
            try:
                if not self._ended_after_client:
                    self.sock.sendall(data)
            except OSError:
                if not self._ended_after_client:
                    raise

    def send_split(self, data: bytes, sizes, delay: float = 0.01) -> None:
        """Write `data` in chunks of the given sizes (the rest last), pausing
        `delay` seconds between chunks."""
        pos = 0
        for size in list(sizes) + [len(data)]:
            chunk = data[pos:pos + size]
            if not chunk:
                break
            self.send(chunk)
            pos += len(chunk)
            if pos < len(data):
                time.sleep(delay)

    def heartbeat(self) -> None:
        self.send(heartbeat_frame())

    # ---- flow and ending ----

    def stall(self) -> None:
        """Stop reading: what the client writes stays in the socket buffers."""
        self._stalled = True
        self.server._update(self)

    def resume(self) -> None:
        self._stalled = False
        self.server._update(self)

    def close(self) -> None:
        """Close cleanly: the client reads the end of the stream."""
        self.server._drop(self, reset=False)

    def reset(self) -> None:
        """Close abortively: the client's next read fails with a reset."""
        self.server._drop(self, reset=True)

    # ---- records ----

    def wait_frames(self, n: int, timeout: float = DEFAULT_TIMEOUT) -> list[bytes]:
        """Wait until `n` frames have arrived; return a copy of all of them."""
        _wait(lambda: len(self.frames) >= n, timeout, f"{n} frames")
        return list(self.frames)

    def frames_before(self, head: bytes) -> int:
        """How many frames arrived before the first one with `head` (all of
        them when none has it)."""
        frames = list(self.frames)
        return next((i for i, f in enumerate(frames) if f[:1] == head), len(frames))

    def was_reset(self) -> bool:
        """True once the client has reset the connection: the server read
        the reset, or its kernel took the connection down for it (a reset
        after the client's end of stream is never read)."""
        if self._reset:
            return True
        try:
            error = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            info = self.sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)
        except OSError:                  # closed here
            return False
        if error:                        # the reset's error, kept until read
            self._reset = True
            return True
        # Shut here after the client's end, the connection ends in that state cleanly too.
        return not self._ended_after_client and info[0] == TCP_CLOSE

    def wait_peer_closed(self, timeout: float = DEFAULT_TIMEOUT) -> None:
        _wait(self.peer_closed.is_set, timeout, "the client to close")

    def _received(self, data: bytes) -> list[bytes]:
        self.raw += data
        self._buffer += data
        whole = []
        while len(self._buffer) >= HEADER_LENGTH + 1:
            size = HEADER_LENGTH + int.from_bytes(self._buffer[48:50], "big") + 1
            if len(self._buffer) < size:
                break
            got = bytes(self._buffer[:size])
            del self._buffer[:size]
            (self.frames if got.endswith(END) else self.bad_frames).append(got)
            whole.append(got)
        return whole


class FakeTcpServer:
    """A loopback TCP server with its own thread; see the module help."""

    def __init__(self, on_frame=None, host: str = "127.0.0.1"):
        self.on_frame = on_frame
        self.errors: list[tuple[bytes, BaseException]] = []
        self.connections: list[Connection] = []
        self._lock = threading.Lock()
        self._calls = []
        self._selector = selectors.DefaultSelector()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind((host, 0))
        self._listener.listen(16)
        self._listener.setblocking(False)
        self.host, self.port = self._listener.getsockname()
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._selector.register(self._wake_r, selectors.EVENT_READ, None)
        self._selector.register(self._listener, selectors.EVENT_READ, "listen")
        self._filler: socket.socket | None = None   # fills the accept queue while held
        self._running = True
        self._thread = threading.Thread(target=self._serve, name="fake-tcp-server", daemon=True)
        self._thread.start()

    # ---- public ----

    @property
    def address(self):
        return (self.host, self.port)

    @property
    def connection(self) -> Connection | None:
        with self._lock:
            return self.connections[-1] if self.connections else None

    def wait_connection(self, n: int = 1, timeout: float = DEFAULT_TIMEOUT) -> Connection:
        """Wait for the n-th accepted connection (counting from 1) and return it."""
        _wait(lambda: len(self.connections) >= n, timeout, f"connection {n}")
        return self.connections[n - 1]

    def handle_frame(self, conn: Connection, data: bytes) -> None:
        """Called on the server thread for every whole frame; override or pass on_frame."""
        if self.on_frame is not None:
            self.on_frame(conn, data)

    def limit_receive_buffer(self, size: int) -> None:
        """Give connections accepted from now on a receive buffer of about
        `size` bytes: once the server stops reading, a client's writes soon
        queue up on the client's side."""
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, size)

    def stop_listening(self) -> None:
        """Close the listening socket: new connection attempts are refused."""
        self._call(self._close_listener)

    def hold_handshakes(self) -> None:
        """Leave new connection attempts in progress until release_handshakes()."""
        self._call(self._hold)

    def release_handshakes(self) -> None:
        """Answer connection attempts again; a held one completes at its next SYN."""
        self._call(self._release)

    def close(self) -> None:
        if not self._running:
            return
        self._running = False
        self._wake()
        self._thread.join(timeout=bound(DEFAULT_TIMEOUT))
        for conn in list(self.connections):
            self._close_socket(conn, reset=False)
        if self._filler is not None:
            self._filler.close()
        self._close_listener()
        self._selector.close()
        self._wake_r.close()
        self._wake_w.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- server thread ----

    def _serve(self):
        while self._running:
            for key, _ in self._selector.select(timeout=0.1):
                if key.data is None:
                    self._drain_wake()
                elif key.data == "listen":
                    self._accept()
                else:
                    self._read(key.data)
            self._run_calls()

    def _accept(self):
        try:
            sock, address = self._listener.accept()
        except (BlockingIOError, OSError):
            return
        self._serve_connection(sock, address)

    def _serve_connection(self, sock, address):
        sock.setblocking(True)
        conn = Connection(self, sock, address)
        with self._lock:
            self.connections.append(conn)
        self._selector.register(sock, selectors.EVENT_READ, conn)

    def _read(self, conn: Connection):
        try:
            data = conn.sock.recv(65536)
        except ConnectionResetError:
            conn._reset = True
            data = b""
        except OSError:
            data = b""
        if not data:
            self._unregister(conn)
            conn.peer_closed.set()
            if conn.closed:  # our side was closed first: finish the close
                conn.sock.close()
            else:
                self._end_after_client(conn)
            return
        for got in conn._received(data):
            try:
                self.handle_frame(conn, got)
            except Exception as exc:  # kept for the test to inspect
                self.errors.append((got, exc))

    # ---- changes made from the test's thread run on the server thread ----

    def _call(self, fn):
        done = threading.Event()
        with self._lock:
            self._calls.append((fn, done))
        self._wake()
        if threading.current_thread() is self._thread:
            self._run_calls()
        if not done.wait(bound(DEFAULT_TIMEOUT)):
            raise AssertionError("fake server did not run the call")

    def _run_calls(self):
        with self._lock:
            calls, self._calls = self._calls, []
        for fn, done in calls:
            try:
                fn()
            finally:
                done.set()

    def _wake(self):
        try:
            self._wake_w.send(b"x")
        except OSError:
            pass

    def _drain_wake(self):
        try:
            while self._wake_r.recv(4096):
                pass
        except BlockingIOError:
            pass

    def _update(self, conn: Connection):
        def apply():
            if conn.sock.fileno() < 0:
                return
            registered = conn.sock in self._selector.get_map()
            if conn._stalled and registered:
                self._selector.unregister(conn.sock)
            elif not conn._stalled and not registered and not conn.peer_closed.is_set():
                self._selector.register(conn.sock, selectors.EVENT_READ, conn)
        self._call(apply)

    def _drop(self, conn: Connection, reset: bool):
        self._call(lambda: self._close_socket(conn, reset))

    def _unregister(self, conn: Connection):
        try:
            self._selector.unregister(conn.sock)
        except (KeyError, ValueError):
            pass

    def _close_socket(self, conn: Connection, reset: bool):
        # A clean close sends the end of the stream and goes on reading until
        # the client closes too (closing with unread bytes would reset).
        if conn.sock.fileno() < 0:
            return
        conn.closed = True
        if reset or not self._running or conn.peer_closed.is_set():
            self._unregister(conn)
            if reset:
                conn.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.sock.close()
            return
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        conn._stalled = False
        if conn.sock not in self._selector.get_map():
            self._selector.register(conn.sock, selectors.EVENT_READ, conn)

    def _end_after_client(self, conn: Connection):
        # The client's end of stream is read, so is everything before it:
        # the server closes its side, as servers do (a client may keep its
        # connection open until then).
        if not conn.ends_after_client or conn.was_reset():
            return
        conn._ended_after_client = True
        try:
            conn.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def _hold(self):
        # A listener whose accept queue is full drops new SYNs: one place,
        # taken by a connection of our own, and nobody accepting.
        if self._filler is not None or self._listener.fileno() < 0:
            return
        self._selector.unregister(self._listener)
        self._listener.listen(0)
        self._filler = socket.create_connection(self.address, timeout=DEFAULT_TIMEOUT)

    def _release(self):
        if self._filler is None:
            return
        filler, self._filler = self._filler, None
        own = filler.getsockname()
        while True:                       # take the filler off the queue
            try:
                sock, address = self._listener.accept()
            except (BlockingIOError, OSError):
                break
            if address == own:
                sock.close()
                break
            self._serve_connection(sock, address)
        filler.close()
        self._listener.listen(16)
        self._selector.register(self._listener, selectors.EVENT_READ, "listen")

    def _close_listener(self):
        if self._listener.fileno() < 0:
            return
        try:
            self._selector.unregister(self._listener)
        except (KeyError, ValueError):
            pass
        self._listener.close()
