"""How soon a small frame reaches the server when it is written right after
one the server does not answer.

Run from the repository root, with quvo installed:

    python bench/bench_nodelay.py [--rounds 30] [--size 60]

A server process on loopback reads the link's frames one by one. It answers
a frame of head "#" with a frame carrying the time that frame arrived, as
the kernel stamped it (SO_TIMESTAMPNS, the wall clock), and answers nothing
else, as a server answers no login, heartbeat or register frame. Each round
the client writes a frame of head "S" (not answered) through the link's
socket, then at once a frame of head "#", and waits for its answer: the
figure is the time from just before the second write to that frame's
arrival at the server.

The first frame is not acknowledged at once (the server has nothing to send
back with the acknowledgement). A link that left Nagle's algorithm on holds
the second frame until that acknowledgement comes; with TCP_NODELAY it goes
out when it is written.
"""
import argparse
import multiprocessing as mp
import os
import queue
import socket
import statistics
import struct
import time

from _common import accept_one, load
from quvo.core.holvane import Holvane

ANSWERED = b"#"
SILENT = b"S"
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)   # Linux; the socket module may lack it
SCM_TIMESTAMPNS = SO_TIMESTAMPNS


def make_frame(head, size, body=None):
    body = body if body is not None else b"x" * (size - 51)
    return head + b" " * 47 + struct.pack(">H", len(body)) + body + b"\n"


# ---- server process ----

def read_exactly(conn, n):
    """n bytes from the connection and the kernel's arrival stamp of the
    last of them (ns, wall clock); None at the end of the stream."""
    data, stamp = b"", None
    while len(data) < n:
        chunk, ancdata, _, _ = conn.recvmsg(n - len(data), 64)
        if not chunk:
            return None, None
        data += chunk
        for level, kind, value in ancdata:
            if level == socket.SOL_SOCKET and kind == SCM_TIMESTAMPNS:
                seconds, nanos = struct.unpack("qq", value[:16])
                stamp = seconds * 1_000_000_000 + nanos
    return data, stamp


def serve(port_queue):
    srv, conn = accept_one(port_queue)
    conn.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    while True:
        header, _ = read_exactly(conn, 50)
        if header is None:
            break
        (length,) = struct.unpack(">H", header[48:50])
        rest, stamp = read_exactly(conn, length + 1)
        if rest is None:
            break
        if header[:1] == ANSWERED:
            conn.sendall(make_frame(ANSWERED, 0, struct.pack(">q", stamp or 0)))
    conn.close()
    srv.close()


# ---- the client ----

def measure(rounds, size):
    """Delays in ns, one per round, of a frame written right after one the
    server does not answer."""
    port_queue = mp.Queue()
    proc = mp.Process(target=serve, args=(port_queue,))
    proc.start()
    answers = queue.Queue()
    connected = queue.Queue()
    link = Holvane("127.0.0.1", port_queue.get(timeout=10), None, [ANSWERED], 300, 5,
                   on_connected=connected.put, on_message=answers.put)
    link.connect()
    try:
        connected.get(timeout=10)
        silent, answered = make_frame(SILENT, size), make_frame(ANSWERED, size)
        delays = []
        for _ in range(rounds):
            link.socket.sendall(silent)
            start = time.time_ns()
            link.socket.sendall(answered)
            frame = answers.get(timeout=10)
            delays.append(struct.unpack(">q", frame[50:58])[0] - start)
        return delays
    finally:
        link.close()
        proc.join(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--size", type=int, default=60, help="bytes per frame (at least 51)")
    args = parser.parse_args()
    print(f"load average {load()}; {args.rounds} rounds, {args.size}-byte frames, pid {os.getpid()}")
    delays = [d / 1e6 for d in measure(args.rounds, args.size)]
    over = sum(d > 10 for d in delays)
    print(f"frame after an unanswered one, write -> arrival at the server: "
          f"median {statistics.median(delays):.3f} ms, max {max(delays):.3f} ms, "
          f"min {min(delays):.3f} ms; {over} of {len(delays)} over 10 ms")
    print(f"load average {load()}")


if __name__ == "__main__":
    main()
