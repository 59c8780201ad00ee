"""What the order book's histories cost: the order logic used alone, with
changes the caller wrote and the server has not answered yet.

Three measurements per order logic (`Mevark`, `Tolvek`), in one run:

- reply beside unanswered changes: the accepted-order reply
  (`parse_reply`) of a fresh order, beside 0, 5,000 and 20,000 other orders
  each holding one change booked with `order_send` and never answered; the
  figure is the CPU time per reply and its ratio to the cost beside none.
  One book grows through the three counts; each round books REPLIES fresh
  orders (not timed) and times their replies.
- settling a later change of an order whose older change is unsettled:
  the order's history holds HISTORY fills after that older change; a later
  change is booked as the trading client books it and told written whole
  (the C table's `written`, through ctypes, about 1 us of it the call
  itself); the time of that call, at 0, 100 and 10,000 fills.
- a take-back after an answered change and many fills: change A is
  booked and answered by the server, then FILLS fills arrive, then change B
  is booked and marked failed (`mark_failed`); the time of that call, at 0
  and 10,000 fills (20,000 with --long).

Times are the CPU time of the measuring thread (`time.thread_time`), best of
the rounds; the garbage collector is off while timing.

Run from the repository root, with quvo built:

    PYTHONPATH=src python bench/bench_order_histories.py [--rounds 5] [--replies 1000]
"""
import argparse
import gc
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from quvo.trade.mevark import Mevark  # noqa: E402
from quvo.trade.tolvek import Tolvek  # noqa: E402
from tests.fakes import trade_frames as tf  # noqa: E402
from tests.trade.client_table import ClientTable  # noqa: E402

CHANGED = (0, 5000, 20000)
HISTORY = (0, 100, 10000)


class Domestic:
    name = "Mevark"
    cls = Mevark

    @staticmethod
    def request(**values):
        req = Mevark.Send200()
        fields = dict(exectype="0", productkind="1", brokerid="F002000", investoracno="1234567",
                      productid="TXFL6", bs="B", ordertype="L", price=17000, orderqty=5,
                      ordercondition="R", opencloseflag="0")
        fields.update(values)
        for name, value in fields.items():
            setattr(req, name, value)
        return req

    def change(self, orderno, i):
        return self.request(exectype="m", orderno=orderno, price=17001 + i % 50, ordertype="L",
                            ordercondition="R", orderqty=1, note="c%d" % i)

    @staticmethod
    def accepted(seq, orderno):
        return Mevark.Response300(tf.reply300(oriseq=seq, orderno=orderno, orderqty="5",
                                              leavesqty="5", price="17000"))

    @staticmethod
    def answer(seq, orderno):
        return Mevark.Response300(tf.reply300(oriseq=seq, orderno=orderno, exectype="m"))

    @staticmethod
    def fill(orderno, execid):
        return Mevark.Response301(tf.fill301(orderno=orderno, execid=execid, matchqty="1",
                                             leavesqty="4", cumqty="1"))


class Foreign:
    name = "Tolvek"
    cls = Tolvek

    @staticmethod
    def request(**values):
        req = Tolvek.Send210()
        fields = dict(exectype="0", brokerid="F004000", investoracno="1234567", exchange="CME",
                      symbol="ES", maturitymonthyear="202612", putorcall="F", bs="B",
                      ordertype="2", price=4512.25, orderqty=10, ordercondition="0",
                      opencloseflag="0", pricebase=0)
        fields.update(values)
        for name, value in fields.items():
            setattr(req, name, value)
        return req

    def change(self, orderno, i):
        req = Tolvek.Send210()
        req.exectype, req.orderno, req.ordertype, req.ordercondition = "m", orderno, "2", "0"
        req.price, req.orderqty, req.note = 4513.0 + i % 50, 1, "c%d" % i
        return req

    @staticmethod
    def accepted(seq, orderno):
        return Tolvek.Response310(tf.reply310(orderno=orderno))

    @staticmethod
    def answer(seq, orderno):
        return Tolvek.Response310(tf.reply310(orderno=orderno, exectype="m"))

    @staticmethod
    def fill(orderno, execid):
        return Tolvek.Response311(tf.fill311(orderno=orderno, execid=execid, matchqty="2",
                                             leavesqty="8", cumqty="2"))


class Book:
    """One order logic with its orders numbered as it books them."""

    def __init__(self, kind):
        self.kind, self.logic, self.orders, self.fills = kind(), kind.cls(), 0, 0

    def accepted_orders(self, count):
        """Books `count` new orders: (seq, orderno) of each, not yet answered."""
        out = []
        for _ in range(count):
            seq = self.logic.order_send(self.kind.request())[0]
            self.orders += 1
            out.append((seq, "N%07d" % self.orders))
        return out

    def accept(self, orders):
        for seq, orderno in orders:
            self.logic.parse_reply(self.kind.accepted(seq, orderno), seq.ljust(10))

    def fill(self, orderno, count):
        for _ in range(count):
            self.fills += 1
            self.logic.parse_match(self.kind.fill(orderno, "E%08d" % self.fills), "")


def timed(work):
    gc.disable()
    try:
        t0 = time.thread_time()
        work()
        return time.thread_time() - t0
    finally:
        gc.enable()


def replies_beside_changes(kind, rounds, replies):
    """{changed orders: CPU seconds per reply}."""
    book, changed, costs = Book(kind), 0, {}
    for count in CHANGED:
        for seq, orderno in book.accepted_orders(count - changed):
            book.accept([(seq, orderno)])
            book.logic.order_send(book.kind.change(orderno, book.orders))
        changed = count
        best = float("inf")
        for _ in range(rounds):
            fresh = book.accepted_orders(replies)
            best = min(best, timed(lambda: book.accept(fresh)))
        costs[count] = best / replies
    return costs


def settle_beside_history(kind, rounds):
    """{fills in the history: CPU seconds to settle a later change}."""
    costs = {}
    for count in HISTORY:
        book = Book(kind)
        ((seq, orderno),) = book.accepted_orders(1)
        book.accept([(seq, orderno)])
        book.logic.order_send(book.kind.change(orderno, 0))   # never answered
        book.fill(orderno, count)
        table, best = ClientTable(book.logic), float("inf")
        for i in range(rounds):
            watch, later = table.book(book.kind.change(orderno, i + 1))
            best = min(best, timed(lambda: table.written(watch, later)))
            table.end(watch)
        costs[count] = best
    return costs


def take_back_after_fills(kind, rounds, fill_counts):
    """{fills after the answered change: CPU seconds of the take-back}."""
    costs = {}
    for count in fill_counts:
        best = float("inf")
        for _ in range(rounds):
            book = Book(kind)
            ((seq, orderno),) = book.accepted_orders(1)
            book.accept([(seq, orderno)])
            answered = book.logic.order_send(book.kind.change(orderno, 0))[0]
            book.logic.parse_reply(book.kind.answer(answered, orderno), answered.ljust(10))
            book.fill(orderno, count)
            later = book.logic.order_send(book.kind.change(orderno, 1))[0]
            best = min(best, timed(lambda: book.logic.mark_failed(later)))
        costs[count] = best
    return costs


def show(title, costs, unit_label):
    base = costs[min(costs)]
    print("  " + title)
    for count, cost in costs.items():
        print("    %-7s %9.1f us  %6.1fx" % (unit_label(count), cost * 1e6, cost / base))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--replies", type=int, default=1000)
    ap.add_argument("--long", action="store_true", help="a take-back after 20,000 fills too")
    args = ap.parse_args()
    fill_counts = (0, 10000, 20000) if args.long else (0, 10000)
    print("best of %d rounds, CPU time, load %.1f" % (args.rounds, os.getloadavg()[0]))
    for kind in (Domestic, Foreign):
        print(kind.name)
        show("a reply beside N orders with an unanswered change (per reply)",
             replies_beside_changes(kind, args.rounds, args.replies), lambda n: "%d" % n)
        show("settling a later change, N fills after the order's unsettled change",
             settle_beside_history(kind, args.rounds), lambda n: "%d" % n)
        show("a take-back after an answered change and N fills",
             take_back_after_fills(kind, args.rounds, fill_counts), lambda n: "%d" % n)
    print("load %.1f" % os.getloadavg()[0])


if __name__ == "__main__":
    main()
