"""Quote clients: packages per second from the socket to the trade callback,
latency at 1,000 packages per second, and one query's round trip, against a
pure-Python client of the same design.

Run from the repository root:

    PYTHONPATH=src python bench/bench_quote.py [--client lomira|zentab] [--rounds 3]

A server process on loopback speaks the quote channel. The client under test
is the library's (Lomira or Zentab, started on UserSettings that point at the
server); the pure-Python client is written the way the design reads: a
non-blocking socket read 1,024 bytes at a time after select, the header
unpacked with struct, the body decoded, split at "|" into packages and at
"@" (and 0x01) into fields, one record object (a Python data class) per
package, the callback called with it.

1. Throughput: the server writes COUNT trade packages, PER_FRAME to a frame,
   as fast as it can; packages per second from the first byte to the last
   package at a callback that only counts. Best of ROUNDS alternating rounds,
   and the CPU time this process spent per package (getrusage).
2. Latency: one package per millisecond, stamped with the server's
   perf_counter_ns (shared clock); the callback takes the difference; p50 and
   p99 over 3,000 packages after a warm-up.
3. Query round trip: the server answers each query at once; median and p99 of
   2,000 trade queries.
"""
import argparse
import multiprocessing as mp
import select
import statistics
import struct
import sys
import threading
import time
from dataclasses import dataclass

sys.path.insert(0, ".")

from _common import LoopbackReader, accept_one, cpu_seconds, cut_frame, load  # noqa: E402
from tests.fakes.web_api import login_answer  # noqa: E402

COUNT = 400_000
PER_FRAME = 10
SPLIT = "\x01"


def frame(head, body):
    return head + b" " * 47 + struct.pack(">H", len(body)) + body + b"\n"


# ---- dialects: the bodies each client reads ----

class Domestic:
    name = "lomira"
    real, query = b"#", b"$"

    @staticmethod
    def package(i, stamp=0):
        return f"21TXFL6@{stamp}@18000.0@{i}@1@093000123@1000"

    @staticmethod
    def answers(data):
        return frame(b"$", Domestic.package(0).encode()) + frame(b"$", b"21")


class Foreign:
    name = "zentab"
    real, query = b"R", b"S"
    contract = SPLIT.join(["CME", "ES", "202612", "", "", "100", "1"])

    @staticmethod
    def package(i, stamp=0):
        return "PT" + Foreign.contract + "@" + SPLIT.join(["P1", str(i), "5000.25", "1", str(stamp)])

    @staticmethod
    def answers(data):
        return frame(b"S", ("|" + Foreign.package(0) + "|PT0").encode())


DIALECTS = {"lomira": Domestic, "zentab": Foreign}


# ---- server process ----

def serve(port_queue, dialect_name, mode, count):
    dialect = DIALECTS[dialect_name]
    srv, conn = accept_one(port_queue)
    conn.recv(51)  # the connect frame (or nothing for the plain client)
    if mode == "blast":
        body = ("lead" + "".join("|" + dialect.package(i) for i in range(PER_FRAME))).encode()
        blob = frame(dialect.real, body) * 100
        for _ in range(count // (PER_FRAME * 100)):
            conn.sendall(blob)
    elif mode == "paced":
        next_at = time.perf_counter()
        for i in range(count):
            next_at += 0.001
            while time.perf_counter() < next_at:
                pass
            conn.sendall(frame(dialect.real, ("|" + dialect.package(i, time.perf_counter_ns())).encode()))
    else:  # "query": answer every query frame at once
        buf, ended = bytearray(), False
        while not ended:
            data = conn.recv(65536)
            if not data:
                break
            buf += data
            while not ended and (got := cut_frame(buf)) is not None:
                if got[:1] == dialect.query:
                    conn.sendall(dialect.answers(got))
                ended = got[:1] == b"x"
        conn.close()
        srv.close()
        return
    try:
        conn.recv(1)  # wait until the client is done
    except OSError:
        pass
    conn.close()
    srv.close()


def start_server(dialect, mode, count):
    q = mp.Queue()
    proc = mp.Process(target=serve, args=(q, dialect, mode, count), daemon=True)
    proc.start()
    return proc, q.get(timeout=10)


# ---- the pure-Python client ----

@dataclass
class PyTrade:
    fields: list


@dataclass
class PyContract:
    exchage: str
    symbol: str
    ym: str
    strike: str
    cp: str
    display_denominator: str
    display_multiply: str


@dataclass
class PyForeignTrade:
    contract: PyContract
    total: int
    lastprice: float
    lastvolume: int
    time: str


class PlainClient(LoopbackReader):
    HEADER_FORMAT = "c9s9s9s20s2s"

    def __init__(self, dialect, port, on_trade):
        self.dialect = dialect
        self.on_trade = on_trade
        self.start(port, hello=frame(b"\x01", b""))

    def loop(self):
        buffer = b""
        while not self.stop:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data = self.sock.recv(1024)
            except BlockingIOError:
                continue
            if not data:
                return
            buffer += data
            while len(buffer) >= 51:
                size = 51 + struct.unpack(">H", buffer[48:50])[0]
                if len(buffer) < size:
                    break
                self.on_message(buffer[:size])
                buffer = buffer[size:]

    def on_message(self, message):
        header = struct.unpack(self.HEADER_FORMAT, message[:50])
        body = message[50:].decode("utf-8")
        if header[0] != self.dialect.real:
            return
        packages = body.split("|")
        if len(packages) < 2:
            return
        for package in packages[1:]:
            if self.dialect is Domestic:
                code = package[:4] if package[0] == "X" else package[:2]
                detail = package[len(code):]
                if detail == "\n":
                    continue
                data = detail.split("@")
                if code in ("21", "51", "X020"):
                    self.on_trade(PyTrade(data))
            else:
                if package[:2] != "PT":
                    continue
                detail = package[2:]
                if detail == "\n":
                    continue
                elements = detail.split("@")
                c = elements[0].split(SPLIT)
                contract = PyContract(*c[:7])
                for element in elements:
                    f = element.split(SPLIT)
                    if f[0] == "P1":
                        self.on_trade(PyForeignTrade(contract, int(f[1]), float(f[2]), int(f[3]),
                                                     f[4]))

    def close(self):
        self.stop = True
        try:
            self.sock.sendall(b"x")
        except OSError:
            pass
        self.thread.join()
        self.sock.close()


# ---- the library's client ----

class LibraryClient:
    def __init__(self, dialect, port, on_trade):
        if dialect is Domestic:
            from quvo.quote.lomira import Lomira as cls
        else:
            from quvo.quote.zentab import Zentab as cls
        from quvo.quvo import UserSettings
        answer = login_answer(**{f"auth_{dialect.name}": True,
                                 f"{dialect.name}_default_serverip": "127.0.0.1",
                                 f"{dialect.name}_default_serverport": port,
                                 "zetnab_max_reg_counts": 100})
        if dialect is Foreign:   # the symbol check reads the foreign catalogue
            from quvo.product.yorvast import Yorvasts
            Yorvasts.Yorvasts["CME|ES"] = object()
        self.client = cls()
        self.client._usersettings = UserSettings(answer)
        self.client.on_tick_data_trade = on_trade
        self.client.start()

    def close(self):
        try:
            self.client._holvane.socket.sendall(b"x")
        except Exception:
            pass
        self.client.close()


def throughput(dialect, kind, count):
    proc, port = start_server(dialect.name, "blast", count)
    done = threading.Event()
    seen = [0]

    def on_trade(record):
        seen[0] += 1
        if seen[0] == count:
            done.set()

    cpu = cpu_seconds()
    start = time.perf_counter()
    client = kind(dialect, port, on_trade)
    done.wait(300)
    elapsed = time.perf_counter() - start
    cpu = cpu_seconds() - cpu
    client.close()
    proc.join(10)
    return count / elapsed, cpu / count * 1e9


def stamp_of(dialect, record):
    if dialect is Domestic:
        return int(record.fields[1])
    return int(record.time.strip())


def latency(dialect, kind, count=3000):
    proc, port = start_server(dialect.name, "paced", count)
    done = threading.Event()
    lat = []

    def on_trade(record):
        lat.append(time.perf_counter_ns() - stamp_of(dialect, record))
        if len(lat) == count:
            done.set()

    client = kind(dialect, port, on_trade)
    done.wait(60)
    client.close()
    proc.join(10)
    lat = sorted(lat[200:])
    return lat[len(lat) // 2] / 1000, lat[int(len(lat) * 0.99)] / 1000


def query_round_trip(dialect, count=2000):
    proc, port = start_server(dialect.name, "query", count)
    client = LibraryClient(dialect, port, None).client
    deadline = time.monotonic() + 5
    while not client._holvane.connected and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)
    times = []
    for _ in range(count):
        t = time.perf_counter_ns()
        if dialect is Domestic:
            r = client.query_tick_data_trade("TXFL6")
        else:
            r = client.query_tick_data_trade("CME", "ES", "202612", "", "")
        times.append(time.perf_counter_ns() - t)
        assert r.ok, r
    client._holvane.socket.sendall(frame(b"x", b""))
    client.close()
    proc.join(10)
    times.sort()
    return statistics.median(times) / 1000, times[int(len(times) * 0.99)] / 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--client", choices=sorted(DIALECTS), default="lomira")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    dialect = DIALECTS[args.client]
    print(f"{args.client}: Python {sys.version.split()[0]}, {mp.cpu_count()} CPUs, "
          f"load average {load()}")
    best = {LibraryClient: (0.0, float("inf")), PlainClient: (0.0, float("inf"))}
    for _ in range(args.rounds):
        for kind in best:
            pps, ns = throughput(dialect, kind, COUNT)
            best[kind] = (max(best[kind][0], pps), min(best[kind][1], ns))
    (fast, fast_ns), (slow, slow_ns) = best[LibraryClient], best[PlainClient]
    print(f"\nThroughput, trade packages per second ({PER_FRAME} per frame, counting callback, "
          f"best of {args.rounds})")
    print(f"  library {fast:>12,.0f}/s  {fast_ns:>8,.0f} CPU ns/package")
    print(f"  python  {slow:>12,.0f}/s  {slow_ns:>8,.0f} CPU ns/package")
    print(f"  ratio   {fast / slow:>12.1f}x  {slow_ns / fast_ns:>8.1f}x CPU")
    print("\nLatency, server send to callback, 1,000 packages per second")
    for name, kind in (("library", LibraryClient), ("python", PlainClient)):
        p50, p99 = latency(dialect, kind)
        print(f"  {name:<8} p50 {p50:>7.1f} us   p99 {p99:>7.1f} us")
    p50, p99 = query_round_trip(dialect)
    print(f"\nQuery round trip (library): median {p50:.1f} us, p99 {p99:.1f} us")
    print(f"load average after: {load()}")


if __name__ == "__main__":
    main()
