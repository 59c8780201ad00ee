"""The two trading clients as test data: for Kovrin (domestic) and Sarnel
(foreign) the module and class, the request layout, the frames the server
sends, the caller's order objects and the texts that differ; with the
helpers that drive either client (settings, a started client, an order the
server accepted, a write that fails) and the changes of a booked order."""

import importlib
from dataclasses import dataclass
from typing import Callable, Dict, Tuple

import pytest

from quvo.product.yorvast import Yorvasts
from tests.fakes import trade_frames as tf
from tests.fakes.links import Calls, wait_until
from tests.fakes.web_api import account_item, login_answer

USER = "A123456789"
ACCOUNTS = [account_item("1234567", company="F004000"), account_item("7654321", company="F004001")]


def positions(*names):
    """Positions of the request's attributes in its body."""
    return {name: i for i, name in enumerate(names)}


class Order:
    """The caller's new domestic order (the attributes Kovrin reads)."""

    def __init__(self, **values):
        self.note, self.actno, self.subactno = "n1", "1234567", ""
        self.productid, self.bs, self.ordertype = "TXFL6", "B", "L"
        self.price, self.orderqty, self.ordercondition = 17000, 2, "R"
        self.opencloseflag, self.kovrin = "0", "N"
        self.__dict__.update(values)

    def __str__(self):
        return f"Order({self.actno} {self.productid} {self.bs} {self.orderqty}@{self.price})"


class Change:
    """The caller's domestic change, reduction or cancellation."""

    def __init__(self, **values):
        self.note, self.actno, self.orderno, self.replacetype = "c1", "1234567", "A0001", "4"
        self.ordertype, self.price, self.orderqty, self.ordercondition = "M", 0, 0, "I"
        self.__dict__.update(values)

    def __str__(self):
        return f"Change({self.replacetype} {self.orderno})"


def order_object(**values):
    """A one-leg foreign limit order on CME ES for the first account."""
    from quvo.trade.kaspel import FOrderObject

    fields = dict(actno="1234567", exchange="CME", symbol="ES", maturitymonthyear="202612",
                  putorcall="F", bs="B", ordertype="2", price=4512.25, orderqty=2,
                  ordercondition="0", opencloseflag="0", kovrin="N", note="n1")
    fields.update(values)
    return FOrderObject(**fields)


def change_object(**values):
    """A foreign change of the order FA001."""
    from quvo.trade.kaspel import FReplaceObject

    fields = dict(actno="1234567", orderno="FA001", replacetype="4", ordertype="1", price=1.5,
                  stopprice=0.0, orderqty=1, ordercondition="1", note="c1")
    fields.update(values)
    return FReplaceObject(**fields)


def domestic_reply(seq="", **values):
    """A 300 frame; `oriseq` is empty unless given."""
    values.setdefault("oriseq", "")
    return tf.reply300_frame(seq, **values)


def message(function, fields, seq="", return_code="0000000", transformed=True):
    """A frame from the server: `fields` a list of texts (Big5) or bytes."""
    body = fields if isinstance(fields, bytes) else tf.body_bytes(fields)
    return tf.trading_frame(function, body, seq, return_code, encode=transformed)


def tradable(monkeypatch, *pairs):
    """Put (exchange, symbol) pairs into the foreign catalogue that the
    symbol right is checked against, for one test."""
    for exchange, symbol in pairs:
        monkeypatch.setitem(Yorvasts.Yorvasts, f"{exchange}|{symbol}", None)


def write_through(client, error, step, obj):
    """client.<step>(obj) while every write on the link's socket (the one the
    client logged in on) raises `error` before any byte goes out."""
    link_socket = client._holvane.socket
    cls = type(link_socket)
    real = cls.sendall

    def sendall(self, frame):
        if self is link_socket:
            raise error
        return real(self, frame)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(cls, "sendall", sendall)
        return getattr(client, step)(obj)


@dataclass(frozen=True)
class TradingClient:
    """One trading client, as the tests see it."""

    name: str                  # log file, settings keys and facade attribute
    module_name: str
    class_name: str
    logic_name: str            # the order logic's class, shown by the module
    request: str               # function code of the order request
    reply_code: str
    fill_code: str
    body: Dict[str, int]       # positions of the request's attributes
    reply_fields: Callable     # (**values) -> body fields of a reply
    fill_fields: Callable
    reply: Callable            # (seq="", **values) -> a reply frame
    fill: Callable             # (seq="", **values) -> a fill frame
    answer: Callable           # (seq, **values) -> the reply to the request numbered seq
    order: Callable            # (**values) -> the caller's new order
    change: Callable           # (**values) -> the caller's change of `orderno`
    orderno: str               # the number the server gives the booked order
    accepted: Dict[str, object]  # the reply values that accept an order
    records: str               # record class prefix: "D", "F"
    order_title: str           # order's documentation starts with it
    order_report: str          # on_error prefix of an order's refusal
    order_failure_report: str  # prefix of an order's failed signing or send
    change_send_failure: str   # text prefix of a change's failed send
    repeat_fill_reported: bool  # a fill seen before is reported as a failure
    reply_note: bool           # the record of an order placed elsewhere shows the reply's note
    class_instance: bool       # the facade's class carries one more
    tradable: Tuple[Tuple[str, str], ...] = ()  # symbols the symbol right needs

    def __str__(self):
        return self.name

    @property
    def module(self):
        return importlib.import_module(self.module_name)

    @property
    def cls(self):
        return getattr(self.module, self.class_name)

    @property
    def logic(self):
        return getattr(self.module, self.logic_name)

    @property
    def log(self):
        return f"{self.name}.txt"

    def settings(self, srv=None, api=None, **changes):
        """The login's UserSettings with this client's right, the server of
        `srv` as default and in the server list, two accounts."""
        from quvo.quvo import UserSettings

        answer = login_answer(**{f"auth_{self.name}": True},
                              accounts=[dict(a) for a in ACCOUNTS])
        if srv is not None:
            answer.update({f"{self.name}_default_serverip": srv.host,
                           f"{self.name}_default_serverport": srv.port,
                           f"{self.name}_server_list": [
                               {"name": "main", "ip": srv.host, "port": srv.port}]})
        answer.update(changes)
        settings = UserSettings(answer)
        settings.url = (api.url if api else "http://127.0.0.1:9") + "/QUVO_webapi"
        settings.ca_path, settings.ca_password = "user.pfx", "pw"
        return settings

    def start_linked(self, client, srv, registrations=2, **settings):
        """Start `client` against `srv` and return once its session has
        begun (its on_connected, a Calls, has run) and the server has read
        its accounts' registrations."""
        client._usersettings = self.settings(srv, **settings)
        client.on_reply, client.on_match, client.on_connected = Calls(), Calls(), Calls()
        before = len(srv.registrations)
        client.start()
        client.on_connected.wait(1)
        srv.wait_registrations(before + registrations)
        return client

    def booked(self, client, srv, orderno=None, **order_values):
        """Place an order and let the server accept it; returns the request
        frame."""
        n = len(srv.orders)
        response = client.order(self.order(**order_values))
        assert response.issend is True, response.errormsg
        sent = srv.wait_orders(n + 1)[-1]
        replies = len(client.on_reply)
        srv.send(self.answer(sent.seq, orderno=orderno or self.orderno,
                             investoracno=order_values.get("actno", "1234567"), **self.accepted))
        wait_until(lambda: len(client.on_reply) > replies, what="the order's reply")
        return sent


KOVRIN = TradingClient(
    name="kovrin", module_name="quvo.trade.kovrin", class_name="Kovrin", logic_name="Mevark",
    request="200", reply_code="300", fill_code="301",
    body=positions(
        "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid",
        "bs", "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc",
        "odrmedia", "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id",
        "oridata", "signdata", "note", "op", "aeflag", "loginid"),
    reply_fields=tf.reply300, fill_fields=tf.fill301,
    reply=domestic_reply, fill=lambda seq="", **values: tf.fill301_frame(seq, **values),
    answer=tf.reply300_frame,
    order=Order, change=Change, orderno="A0001",
    accepted=dict(brokerid="F004000", orderqty=2, price=17000, ordertype="L", befsqty=2,
                  leavesqty=2),
    records="D", order_title="下單", order_report="order - ", order_failure_report="order - ",
    change_send_failure="replace_order -Exception ", repeat_fill_reported=True,
    reply_note=False,
    class_instance=False)

SARNEL = TradingClient(
    name="sarnel", module_name="quvo.trade.sarnel", class_name="Sarnel", logic_name="Tolvek",
    request="210", reply_code="310", fill_code="311",
    body=positions(
        "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "exchange",
        "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
        "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "ordertype", "price",
        "stopprice", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
        "order_src", "infor_src", "device", "pricebase", "tradedate", "ip", "id", "oridata",
        "signdata", "note", "op", "aeflag", "loginid"),
    reply_fields=tf.reply310, fill_fields=tf.fill311,
    reply=lambda seq="", **values: tf.reply310_frame(seq, **values),
    fill=lambda seq="", **values: tf.fill311_frame(seq, **values),
    answer=tf.reply310_frame,
    order=order_object, change=change_object, orderno="FA001",
    accepted=dict(orderqty=2, befsqty=2, leavesqty=2),
    records="F", order_title="   下單   ", order_report="order ", order_failure_report="",
    change_send_failure="orderSend -Exception ", repeat_fill_reported=False,
    reply_note=True,
    class_instance=True, tradable=(("CME", "ES"), ("CBOT", "YM")))

CLIENTS = (KOVRIN, SARNEL)


CHANGES = [
    # (client, kind, caller's values, expected body terms, status after the request,
    #  values of the reply that settles it, status after the reply)
    (KOVRIN, "4", {},
     {"ordertype": "L", "price": "17000.0", "orderqty": "2", "ordercondition": "R"}, "取消中",
     {"oriseq": "AB1230004", "exectype": "4", "befsqty": "2", "leavesqty": "0"}, "刪單成功"),
    (KOVRIN, "m", {"ordertype": "M", "price": 17100, "ordercondition": "I", "orderqty": 9},
     {"ordertype": "M", "price": "17100", "orderqty": "2", "ordercondition": "I"}, "改價中",
     {"oriseq": "AB1230004", "exectype": "m"}, "改價成功"),
    (KOVRIN, "5", {"orderqty": 1, "price": 1},
     {"ordertype": "L", "price": "17000.0", "orderqty": "1", "ordercondition": "R"}, "減量中",
     {"oriseq": "AB1230004", "exectype": "5", "befsqty": "2", "leavesqty": "1"}, "減量成功"),
    (SARNEL, "4", {"stopprice": 9.5},
     {"ordertype": "2", "price": "4512.25", "orderqty": "2", "ordercondition": "0",
      "stopprice": "9.5"}, "取消中",
     {"orderno": "FA001", "exectype": "4", "orderqty": 2, "befsqty": 2, "leavesqty": 0},
     "刪單成功"),
    (SARNEL, "m", {"ordertype": "1", "price": 4520.5, "ordercondition": "1", "orderqty": 9},
     {"ordertype": "1", "price": "4520.5", "orderqty": "2", "ordercondition": "1"}, "改價中",
     {"orderno": "FA001", "exectype": "m", "orderqty": 2, "price": "4520.5"}, "改價成功"),
    (SARNEL, "5", {"orderqty": 1, "price": 1.0},
     {"ordertype": "2", "price": "4512.25", "orderqty": "1", "ordercondition": "0"}, "減量中",
     {"orderno": "FA001", "exectype": "5", "orderqty": 2, "befsqty": 2, "leavesqty": 1},
     "減量成功"),
]
KIND_NAMES = {"4": "cancel", "m": "price change", "5": "reduction"}
