"""Receive throughput and latency of Holvane against pure-Python receivers,
with the floors measured in the same run.

Run from the repository root, with quvo installed:

    python bench/bench_holvane.py [--rounds 3]

A server process on loopback sends frames; the receiver under test hands
each to a Python callback. Four receivers:

- Holvane: the link, each frame a bytes object to a Python on_message;
- native floor: the same link with a native frame handler that only counts
  (the client base's fast path, no GIL, no bytes object, no callback): what
  the link itself costs;
- plain Python: the way the design describes it: a non-blocking socket,
  recv(1024), a 1 ms sleep when nothing came, a bytes buffer cut into frames
  with Raw.get_body_len;
- blocking Python: a blocking recv(65536) and the same cutting, no sleep:
  the floor of a pure-Python receiver's latency.

The machine's load average is printed before and after; figures from a busy
machine are not comparable with those of a quiet one.

1. Throughput: the server writes COUNT frames as fast as it can; frames per
   second from the connect to the end marker (a heartbeat frame after the
   last one), for 100- and 1,000-byte frames; on_message does nothing. The
   two receivers take turns for ROUNDS rounds and each keeps its best round,
   so a burst of load from other processes does not decide the ratio. Beside
   the rate, the CPU time the receiving process spent per frame (user and
   system, from getrusage), which waiting for a CPU does not inflate.
2. Latency: the server sends one frame every millisecond with its send time
   (CLOCK_MONOTONIC, shared by both processes) in the body; the callback
   takes the difference. p50 and p99.
"""
import argparse
import multiprocessing as mp
import socket
import statistics
import struct
import sys
import threading
import time

from _common import LoopbackReader, accept_one, cpu_seconds, load
from quvo.core.holvane import Holvane, Raw

HEAD = b"#"
ALIVE = Raw.HEAD_ALIVE + b" " * 47 + b"\x00\x00\n"


def make_frame(size, body=None):
    body = body if body is not None else b"x" * (size - 51)
    return HEAD + b" " * 47 + struct.pack(">H", len(body)) + body + b"\n"


# ---- server process ----

def serve(port_queue, mode, size, count):
    srv, conn = accept_one(port_queue)
    if mode == "blast":
        blob = make_frame(size) * 1000
        for _ in range(count // 1000):
            conn.sendall(blob)
        conn.sendall(ALIVE)  # the end marker
    else:  # "paced": one frame per millisecond, stamped
        next_at = time.perf_counter()
        for _ in range(count):
            next_at += 0.001
            while time.perf_counter() < next_at:
                pass
            stamp = struct.pack(">q", time.perf_counter_ns())
            conn.sendall(make_frame(size, stamp + b"x" * (size - 59)))
    conn.recv(1)  # wait until the client is done
    conn.close()
    srv.close()


def start_server(mode, size, count):
    q = mp.Queue()
    proc = mp.Process(target=serve, args=(q, mode, size, count))
    proc.start()
    return proc, q.get(timeout=10)


# ---- the pure-Python receiver ----

class PlainReceiver(LoopbackReader):
    def __init__(self, port, on_message, accepthead, on_alive=None):
        self.on_message, self.accepthead, self.on_alive = on_message, accepthead, on_alive
        self.start(port)

    def loop(self):
        buffer = b""
        while not self.stop:
            try:
                data = self.sock.recv(1024)
            except BlockingIOError:
                time.sleep(0.001)
                continue
            if not data:
                time.sleep(0.001)
                continue
            buffer = self.cut(buffer + data)

    def cut(self, buffer):
        """Hand every whole frame of `buffer` on; returns the rest."""
        while len(buffer) >= Raw.HEADER_LENGTH + Raw.END_LENGTH:
            raw_len = Raw.HEADER_LENGTH + Raw.get_body_len(buffer) + Raw.END_LENGTH
            if len(buffer) < raw_len:
                break
            head = buffer[0:1]
            if head == Raw.HEAD_ALIVE:
                if self.on_alive:
                    self.on_alive("recv alive")
            elif head in self.accepthead:
                self.on_message(buffer[:raw_len])
            buffer = buffer[raw_len:]
        return buffer

    def close(self):
        self.stop = True
        self.thread.join()
        self.sock.close()


class BlockingReceiver(PlainReceiver):
    """A blocking recv, no sleep: the pure-Python latency floor."""

    TIMEOUT = 0.2   # so that `stop` is seen

    def loop(self):
        buffer = b""
        while not self.stop:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                return
            buffer = self.cut(buffer + data)


class NativeFloor:
    """Holvane handing frames to a native handler that counts them (and,
    for the latency run, notes each frame's delay), without the GIL."""

    def __init__(self, port, on_message, accepthead, on_alive=None, stamps=False):
        from quvo.core._linkprobe import Probe
        self.probe = Probe()
        self.probe.stamps = stamps
        self.link = Holvane("127.0.0.1", port, None, accepthead, 300, 5,
                            on_message=self.probe._holvane_on_message, on_alive=on_alive)
        self.link.connect()

    def close(self):
        self.link.close()


class HolvaneReceiver:
    def __init__(self, port, on_message, accepthead, on_alive=None):
        self.link = Holvane("127.0.0.1", port, None, accepthead, 300, 5, on_message=on_message,
                            on_alive=on_alive)
        self.link.connect()

    def close(self):
        self.link.close()


# ---- measurements ----

def on_message(frame):
    pass


def throughput(kind, size, count):
    """Frames per second and CPU nanoseconds per frame of this process."""
    proc, port = start_server("blast", size, count)
    done = threading.Event()
    cpu = cpu_seconds()
    start = time.perf_counter()
    rx = kind(port, on_message, {HEAD}, on_alive=lambda text: done.set())
    done.wait(300)
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds() - cpu
    _finish(rx, proc)
    return count / elapsed, cpu / count * 1e9


def latency(kind, size=100, count=3000):
    proc, port = start_server("paced", size, count)
    done = threading.Event()
    lat = []

    def on_message(frame):
        lat.append(time.perf_counter_ns() - struct.unpack(">q", frame[50:58])[0])
        if len(lat) == count:
            done.set()

    rx = kind(port, on_message, {HEAD}, **({"stamps": True} if kind is NativeFloor else {}))
    if kind is NativeFloor:
        deadline = time.monotonic() + 60
        while rx.probe.count < count and time.monotonic() < deadline:
            time.sleep(0.01)
        lat = rx.probe.latencies()
    else:
        done.wait(60)
    _finish(rx, proc)
    lat = sorted(lat[200:])  # skip the start-up
    return lat[len(lat) // 2] / 1000, lat[int(len(lat) * 0.99)] / 1000


def _finish(rx, proc):
    sock = rx.sock if isinstance(rx, PlainReceiver) else rx.link.socket
    try:
        sock.sendall(b"x")
    except OSError:
        pass
    rx.close()
    proc.join(10)


RECEIVERS = (("Holvane", HolvaneReceiver), ("native floor", NativeFloor),
             ("plain Python", PlainReceiver), ("blocking Python", BlockingReceiver))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3,
                        help="throughput rounds per receiver; the best one counts")
    rounds = parser.parse_args().rounds
    print(f"Python {sys.version.split()[0]}, {mp.cpu_count()} CPUs, load average {load()}")
    print(f"\nThroughput (loopback, empty Python callback, best of {rounds} rounds):"
          f" frames/s and CPU ns per frame")
    print(f"{'frame':>8} " + " ".join(f"{name:>24}" for name, _ in RECEIVERS))
    for size, count in ((100, 500_000), (1000, 200_000)):
        best = {kind: (0.0, float("inf")) for _, kind in RECEIVERS}
        for _ in range(rounds):
            for kind in best:
                fps, ns = throughput(kind, size, count)
                best[kind] = (max(best[kind][0], fps), min(best[kind][1], ns))
        print(f"{size:>6} B " + " ".join(f"{fps:>13,.0f} {ns:>7,.0f} ns" for fps, ns in best.values()))
        fast, plain = best[HolvaneReceiver], best[PlainReceiver]
        print(f"{'':>8} Holvane / plain Python: {fast[0] / plain[0]:.1f}x frames/s, "
              f"{plain[1] / fast[1]:.1f}x CPU")
    print("\nLatency, server send to callback, 1,000 frames per second (100-byte frames)")
    print(f"{'receiver':>16} {'p50 us':>9} {'p99 us':>9}")
    for name, kind in RECEIVERS:
        p50, p99 = latency(kind)
        print(f"{name:>16} {p50:>9.1f} {p99:>9.1f}")
    print(f"\nload average after: {load()}")


if __name__ == "__main__":
    main()
