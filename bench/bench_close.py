"""How long Holvane.close() takes in the ordinary case: the server reads
everything, nothing is left to send or to read; and right after a frame the
server does not answer.

Run from the repository root, with quvo installed:

    python bench/bench_close.py [--rounds 200]

A server process on loopback takes one connection after another, echoes
every frame of head "#" it reads (and no other) and, at the end of the
client's stream, either closes its side (as a server does when its client
leaves) or keeps it open (the client's close then ends once the server has
acknowledged everything). Each round the client opens a link, waits for its
on_connected, writes a frame and waits for the echo, then times close():
from the call to its return, which includes joining the link's threads. In
the last mode the client writes one more frame, which the server reads and
does not answer, just before close(): its acknowledgement is what close()
waits for, and a server's kernel delays it when it has nothing to send back.
"""
import argparse
import multiprocessing as mp
import socket
import statistics
import struct
import threading
import time

from _common import load, pct
from quvo.core.holvane import Holvane

HEAD = b"#"
UNANSWERED = b"S"
MODES = ("server closes", "server keeps it open", "a frame just before")


def make_frame(body):
    return HEAD + b" " * 47 + struct.pack(">H", len(body)) + body + b"\n"


# ---- server process ----

def serve(port_queue, mode, rounds):
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    port_queue.put(srv.getsockname()[1])
    kept = []
    for _ in range(rounds):
        conn, _ = srv.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = conn.recv(65536)
            if not data:
                break
            if data[:1] == HEAD:
                conn.sendall(data)   # the frames come one at a time: an echo of each
        if mode == MODES[0]:
            conn.close()
        else:
            kept.append(conn)        # left open until the run ends
    for conn in kept:
        conn.close()
    srv.close()


# ---- the client ----

def one_close(port, mode):
    """Open a link, one frame there and back, then close(); ns of close()."""
    up, echoed = threading.Event(), threading.Event()
    link = Holvane("127.0.0.1", port, None, {HEAD}, 30, 5,
                   on_connected=lambda _: up.set(), on_message=lambda _: echoed.set())
    link.connect()
    if not up.wait(10):
        raise RuntimeError("no connection")
    link.socket.sendall(make_frame(b"x" * 100))
    if not echoed.wait(10):
        raise RuntimeError("no echo")
    if mode == MODES[2]:
        link.socket.sendall(UNANSWERED + make_frame(b"y" * 100)[1:])
    t0 = time.perf_counter_ns()
    link.close()
    return time.perf_counter_ns() - t0


def run(mode, rounds):
    ctx = mp.get_context("spawn")
    port_queue = ctx.Queue()
    server = ctx.Process(target=serve, args=(port_queue, mode, rounds))
    server.start()
    port = port_queue.get(timeout=30)
    times = [one_close(port, mode) for _ in range(rounds)]
    server.join(30)
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    print(f"close() of a link whose server read everything, {args.rounds} rounds; "
          f"load average {load()}")
    print(f"  {'server':<22} {'median':>10} {'p99':>10} {'max':>10}")
    for mode in MODES:
        times = run(mode, args.rounds)
        print(f"  {mode:<22} {statistics.median(times) / 1e3:>7.1f} us "
              f"{pct(times, .99) / 1e3:>7.1f} us {max(times) / 1e3:>7.1f} us")
    print(f"load average {load()}")


if __name__ == "__main__":
    main()
