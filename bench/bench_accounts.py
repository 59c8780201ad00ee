"""Account queries: what the client adds to one account function call.

A server process on loopback answers every call with the same envelope of
N position rows. Measured on the caller's thread, best of --rounds rounds:

  bare      Jarnou.query alone (the HTTP exchange and the JSON answer)
  records   Jarnou.query, then one DPosition per row (a plain loop)
  client    Rindal.get_position: guards, three log lines (the response line
            holds the whole answer), the call and the records

    python bench/bench_accounts.py [--rows 1 100 1000] [--count 200] [--rounds 5]
"""

import argparse
import json
import multiprocessing
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))


def position_row(i):
    row = {f"TAG{k}": str(k + i) for k in range(35)}
    row.update(TAG6="TXF", TAG7="202701", TAG8="", TAG9="0")
    return row


def serve(rows, port_queue, stop):
    from tests.fakes.http_server import FakeHttpServer

    body = {"ROOT": {"HEAD": {"RETURNCODE": "0"},
                     "BODY": {"DATA": [position_row(i) for i in range(rows)]}}}
    with FakeHttpServer() as srv:
        srv.answer("POST", "/WS_GetJson", json=body)
        srv.answer("HEAD", "/", status=200)
        port_queue.put(srv.url)
        stop.wait()


def best_ms(fns, count, rounds):
    """Best milliseconds per call of each function; the functions take turns
    within every round, so a busy spell of the machine hits all of them."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            start = time.perf_counter()
            for _ in range(count):
                fn()
            best[i] = min(best[i], (time.perf_counter() - start) / count * 1000)
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[1, 100, 1000])
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()

    from quvo.account.rindal import DPosition, Rindal
    from quvo.core.jarnou import Jarnou
    from quvo.quvo import UserSettings
    from tests.fakes.web_api import login_answer

    os.chdir(tempfile.mkdtemp(prefix="quvo-bench-"))
    print(f"{'rows':>6} {'bare ms':>9} {'records ms':>11} {'client ms':>10} {'client/bare':>12}")
    for rows in a.rows:
        ctx = multiprocessing.get_context("fork")
        urls, stop = ctx.Queue(), ctx.Event()
        server = ctx.Process(target=serve, args=(rows, urls, stop))
        server.start()
        url = urls.get(timeout=10)
        try:
            jarnou = Jarnou(url, "/WS_GetJson")
            body = {"TAG0": "1234567", "TAG1": "F004000", "TAG2": "", "TAG3": "", "TAG4": "",
                    "TAG5": ""}
            client = Rindal()
            client._usersettings = UserSettings(login_answer(
                auth_rindal=True, rindal_default_serverip=url, rindal_limit_counts=0))
            client.start()
            assert len(client.get_position("1234567").data) == rows
            count = max(5, a.count // max(1, rows // 20))
            bare, records, full = best_ms([
                lambda: jarnou.query("103", body),
                lambda: [DPosition(r) for r in jarnou.query("103", body).data],
                lambda: client.get_position("1234567"),
            ], count, a.rounds)
            client.close()
            print(f"{rows:>6} {bare:>9.3f} {records:>11.3f} {full:>10.3f} {full / bare:>11.2f}x")
        finally:
            stop.set()
            server.join(10)


if __name__ == "__main__":
    main()
