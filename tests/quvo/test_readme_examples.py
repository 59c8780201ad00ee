"""The README's trading examples, run as written against the fakes: the fake
web API (at "https://broker.example", with the certificate challenge and a
user.pfx in the working directory), a simulated broker on each fake trading
server, and the limiter's clock held still so that its lines read the same
every run. Each example runs on its own and prints what the README says;
and what the README says of the two order books, on each book."""

import contextlib
import importlib
import io
import itertools
import pathlib
import re
import types

import pytest
import requests

from tests.fakes import trade_frames as tf
from tests.fakes.certs import make_user_pkcs12
from tests.fakes.trading_server import FakeTradingServer
from tests.fakes.web_api import FakeWebApi
from tests.trade.clients import ACCOUNTS, KOVRIN, SARNEL

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BROKER_URL = "https://broker.example"
PASSWORD, PFX_PASSWORD = "pw", "pfx-pw"


def readme_block(marker):
    """The README's one python block holding the line `marker`."""
    blocks = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"),
                        re.S | re.M)
    found = [b for b in blocks if marker in b.splitlines()]
    assert len(found) == 1, f"{len(found)} README blocks hold {marker!r}"
    return found[0]


STORE = readme_block("class Replies:")
FOREIGN = readme_block("fo, replies, up = q.sarnel, Replies(), threading.Event()")
DOMESTIC = readme_block("kv, replies, up = q.kovrin, Replies(), threading.Event()")


# ---- a simulated broker on a fake trading server ----

def price_text(price):
    return f"{price:g}"


class SimulatedBroker:
    """Answers the client's requests as a broker would: a new order is
    accepted and given an order number; one at or beyond the far side of the
    market (buying at `ask` or more) is filled in full at once, its fill
    sent before its reply (in one write; the reply gives the order as it was
    accepted, all of it open); a price change within the day's limits is
    accepted, one beyond them rejected (a 200 frame naming the change's
    number), and one that brings a buy to the ask or above fills what is
    open after the change's reply; a cancellation takes off what is open."""

    REJECTED = ("0000516", "價格超過漲跌停")

    def __init__(self, client, orderno, instrument, ask, limits):
        self.client = client
        self.instrument = ("brokerid", "investoracno", "bs", "opencloseflag") + instrument
        self.orders = {}
        self.ordernos = map(orderno.format, itertools.count(1))
        self.fills = map("E{:07d}".format, itertools.count(1))
        self.ask, self.limits = ask, limits
        self.server = FakeTradingServer(seq_base="AB123", on_order=self.answer)

    def answer(self, conn, frame):
        values = frame.fields
        request = {name: values[i] for name, i in self.client.body.items()}
        kind = request["exectype"]
        if kind == "0":
            self.new_order(conn, frame.seq, request)
        elif kind in ("m", "M"):
            self.change(conn, frame.seq, self.orders[request["orderno"]], float(request["price"]))
        elif kind == "4":
            self.cancel(conn, frame.seq, self.orders[request["orderno"]])

    def new_order(self, conn, seq, request):
        order = dict(request, orderno=next(self.ordernos), seq=seq, qty=int(request["orderqty"]),
                     price=float(request["price"]), cum=0)
        self.orders[order["orderno"]] = order
        accepted = self.reply(seq, order, "0", before=order["qty"])   # as it stood then
        if order["bs"] == "B" and order["price"] >= self.ask:
            accepted = self.fill(order) + accepted
            order["cum"] = order["qty"]
        conn.send(accepted)

    def change(self, conn, seq, order, price):
        low, high = self.limits
        if not low <= price <= high:
            conn.send(tf.rejection_frame(seq, *self.REJECTED))
            return
        order["price"] = price
        changed = self.reply(seq, order, "m", before=self.open(order))
        if order["bs"] == "B" and price >= self.ask and self.open(order):
            changed += self.fill(order)
            order["cum"] = order["qty"]
        conn.send(changed)

    def cancel(self, conn, seq, order):
        before = self.open(order)
        order["qty"] = order["cum"]
        conn.send(self.reply(seq, order, "4", before=before))

    @staticmethod
    def open(order):
        return order["qty"] - order["cum"]

    def reply(self, seq, order, kind, before):
        values = {k: order[k] for k in self.instrument + ("orderno", "ordertype", "orderqty",
                                                          "ordercondition")}
        if self.client is SARNEL:             # the foreign reply also tells what was filled
            values["cumqty"] = order["cum"]
        return self.client.answer(seq, exectype=kind, price=price_text(order["price"]),
                                  befsqty=before, leavesqty=self.open(order), **values)

    def fill(self, order):
        """A fill of what is open, at the ask."""
        qty = self.open(order)
        return self.client.fill(order["seq"], orderno=order["orderno"], exectype="2",
                                matchprice=price_text(self.ask), matchqty=qty, befsqty=qty,
                                leavesqty=0, cumqty=order["qty"], execid=next(self.fills),
                                **{k: order[k] for k in self.instrument})

    def close(self):
        self.server.close()


# ---- the world the examples run in ----

@pytest.fixture
def brokers():
    made = {"kovrin": SimulatedBroker(KOVRIN, "A{:04d}", ("productid",), ask=18010.0,
                                      limits=(16200.0, 19800.0)),
            "sarnel": SimulatedBroker(SARNEL, "FA{:03d}", ("exchange", "symbol",
                                                           "maturitymonthyear", "putorcall"),
                                      ask=4520.0, limits=(4050.0, 4950.0))}
    yield made
    for broker in made.values():
        broker.close()
    for broker in made.values():
        assert broker.server.problems == []


@pytest.fixture
def web_api(workdir, brokers, monkeypatch):
    """The fake web API answering for BROKER_URL: a login that grants both
    trading clients (their servers the simulated brokers, two accounts) and
    asks for the certificate challenge signed with ./user.pfx."""
    cert = make_user_pkcs12(workdir, "A123456789", password=PFX_PASSWORD, name="user.pfx")
    with FakeWebApi(certificate=cert.certificate) as api:
        api.login.update(checkmode="1", auth_lomira=False, accounts=[dict(a) for a in ACCOUNTS])
        for name, broker in brokers.items():
            api.login.update({f"auth_{name}": True,
                              f"{name}_default_serverip": broker.server.host,
                              f"{name}_default_serverport": broker.server.port})
        for verb in ("post", "head"):
            real = getattr(requests, verb)
            monkeypatch.setattr(requests, verb, lambda url, *a, _real=real, **k:
                                _real(url.replace(BROKER_URL, api.url, 1), *a, **k))
        # The limiter's lines give the milliseconds since its window began:
        # a clock that stands still makes them the same every run.
        monkeypatch.setattr("quvo.core.limiter.time", types.SimpleNamespace(time=lambda: 1.8e9))
        yield api
    assert api.va_failures == []


def run_example(*blocks):
    """Run the blocks in one fresh namespace as a program would; what they
    printed, and the namespace."""
    namespace = {"__name__": "__readme__", "password": PASSWORD, "pfx_password": PFX_PASSWORD}
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        for block in blocks:
            exec(compile(block, str(README), "exec"), namespace)
    return out.getvalue().splitlines(), namespace


FOREIGN_OUTPUT = [
    "The package version is 1.0.0",
    "ms : 0 count = 1",
    "FA001 委託成功",
    "ms : 0.0 count = 2",
    "0006 改價成功 4510.0",
    "ms : 0.0 count = 3",
    "9999 中台回覆錯誤:0000516 價格超過漲跌停 3000.0",
    "ms : 0.0 count = 4",
    "ms : 0.0 count = 5",
    "FA002 filled 2 of 2",
    "ms : 0.0 count = 6",
    "True 2",
]

DOMESTIC_OUTPUT = [
    "The package version is 1.0.0",
    "ms : 0 count = 1",
    "A0001 委託成功",
    "ms : 0.0 count = 2",
    "0006 改價成功 17990.0",
    "ms : 0.0 count = 3",
    "9999 中台回覆錯誤:0000516 價格超過漲跌停 25000",
    "ms : 0.0 count = 4",
    "0002 刪單成功 17990.0",
]


def foreign_book_as_the_readme_says(book, broker):
    """The refused change left its price on the record while the broker
    kept the order at the last accepted one."""
    rec = book._ordernoData["FA001"]
    assert (rec.statuscode, rec.price, broker.orders["FA001"]["price"]) == ("9999", 3000.0, 4510.0)


def domestic_book_as_the_readme_says(book, broker):
    """The cancellation's reply brought the broker's price back."""
    rec = book._ordernoData["A0001"]
    assert (rec.orderstatus, rec.price) == ("刪單成功", 17990.0)


@pytest.mark.parametrize("block, name, output, book_check", [
    (FOREIGN, "sarnel", FOREIGN_OUTPUT, foreign_book_as_the_readme_says),
    (DOMESTIC, "kovrin", DOMESTIC_OUTPUT, domestic_book_as_the_readme_says),
], ids=["foreign", "domestic"])
def test_example_runs_on_its_own_and_prints_what_the_readme_says(web_api, brokers, block, name,
                                                                 output, book_check):
    printed, namespace = run_example(STORE, block)
    assert printed == output
    q = namespace["q"]
    assert q.login_status_flag is False                  # logged out in its finally
    for client in (q.kovrin, q.sarnel):
        assert not any(t and t.is_alive() for t in (client._holvane.thread,
                                                    client._holvane.receive_thread))
    book_check(getattr(q, name)._replylogic, brokers[name])


# The order logic of each book: its class, request class, reply and fill
# records with the builders of their fields, and what a domestic reply
# carries besides (the request it answers).
BOOKS = {
    "foreign": ("quvo.trade.tolvek", "Tolvek", "Send210", "Response310", tf.reply310,
                "Response311", tf.fill311, lambda seq: {}),
    "domestic": ("quvo.trade.mevark", "Mevark", "Send200", "Response300", tf.reply300,
                 "Response301", tf.fill301, lambda seq: {"oriseq": seq}),
}
ACCEPTED = ("reply", dict(exectype="0", befsqty=5, leavesqty=5))
REDUCED = ("reduce", dict(exectype="5", befsqty=5, leavesqty=3))


def fill_of(qty):
    return ("fill", dict(exectype="2", matchqty=qty, befsqty=qty, leavesqty=0, cumqty=qty))


@pytest.mark.parametrize("book, steps, status, open_, filled, taken", [
    ("foreign", [fill_of(5), ACCEPTED], "委託成功", 5, 5, 0),
    ("foreign", [ACCEPTED, REDUCED, fill_of(3)], "部份成交", 0, 3, 2),
    ("domestic", [fill_of(5), ACCEPTED], "完全成交", 0, 5, 0),
    ("domestic", [ACCEPTED, REDUCED, fill_of(3)], "完全成交", 0, 3, 2),
], ids=["foreign reply after the fills", "foreign reduced then filled",
        "domestic reply after the fills", "domestic reduced then filled"])
def test_status_rule_of_each_book_and_the_quantities_that_hold_on_both(book, steps, status, open_,
                                                                        filled, taken):
    """What the README says: a foreign status is the last message's, a
    domestic one follows the fills counted; matchqty counts the fills on
    both, and matchqty + delqty reaches orderqty once nothing is open."""
    module, name, request, reply, reply_fields, fill, fill_fields, answers = BOOKS[book]
    logic = getattr(importlib.import_module(module), name)
    orders = logic()

    def send(**values):
        req = getattr(logic, request)()
        for key, value in values.items():
            setattr(req, key, value)
        return orders.order_send(req)[0]

    seq = send(exectype="0", orderqty=5, price=18000, bs="B")
    for step, values in steps:
        if step == "fill":
            fields = tf.fields_of(tf.body_bytes(fill_fields(orderno="X0001", **values)))
            orders.parse_match(getattr(logic, fill)(fields), seq.ljust(10))
            continue
        answered = send(exectype="5", orderno="X0001", orderqty=2) if step == "reduce" else seq
        fields = tf.fields_of(tf.body_bytes(reply_fields(orderno="X0001", orderqty=5, **values,
                                                         **answers(answered))))
        orders.parse_reply(getattr(logic, reply)(fields), answered.ljust(10))
    rec = orders._SeqData[seq]
    assert (rec.orderstatus, rec.nomatchqty, rec.matchqty, rec.delqty) == (status, open_, filled,
                                                                           taken)
    assert rec.matchqty + rec.delqty == rec.orderqty


@pytest.mark.parametrize("book, open_", [("foreign", 11), ("domestic", 0)])
def test_a_refused_order_stays_open_on_the_foreign_book_only(book, open_):
    """What the README says: the server's refusal of a new order changes
    only its status, and the foreign book opened it with its whole
    quantity, the domestic one with none."""
    module, name, request, *_ = BOOKS[book]
    logic = getattr(importlib.import_module(module), name)
    orders = logic()
    req = getattr(logic, request)()
    for key, value in dict(exectype="0", orderqty=11, price=18000, bs="B").items():
        setattr(req, key, value)
    seq = orders.order_send(req)[0]
    rec = orders.parse_error("0000516", "價格超過漲跌停", seq)
    assert rec is orders._SeqData[seq]
    assert (rec.statuscode, rec.orderstatus) == ("9999", "中台回覆錯誤:0000516 價格超過漲跌停")
    assert (rec.nomatchqty, rec.matchqty, rec.delqty) == (open_, 0, 0)
