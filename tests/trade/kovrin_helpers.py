"""Helpers of the Kovrin tests: a started client, reply and fill bodies, the
caller's order objects."""

from tests.fakes import trade_frames as tf
from tests.fakes.trade_frames import fill301 as fill_fields  # noqa: F401 (for the tests)
from tests.fakes.trade_frames import reply300 as reply_fields  # noqa: F401
from tests.trade.conftest import Calls, make_settings, wait_until

# Field 13 of the 200 body is the price, 10 the quantity and so on: the
# positions of the request's attributes in the body.
BODY = {name: i for i, name in enumerate((
    "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "productid", "bs",
    "ordertype", "price", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc",
    "odrmedia", "order_src", "infor_src", "device", "flowgroup", "tradedate", "ip", "id",
    "oridata", "signdata", "note", "op", "aeflag", "loginid"))}


def message(function, fields, seq="", return_code="0000000", transformed=True):
    """A frame from the server: `fields` a list of texts (Big5) or bytes."""
    body = fields if isinstance(fields, bytes) else tf.body_bytes(fields)
    return tf.trading_frame(function, body, seq, return_code, encode=transformed)


def reply(seq="", **values):
    """A 300 frame; `oriseq` is empty unless given."""
    values.setdefault("oriseq", "")
    return tf.reply300_frame(seq, **values)


def fill(seq="", **values):
    return tf.fill301_frame(seq, **values)


class Order:
    """The caller's new order (the attributes Kovrin reads)."""

    def __init__(self, **values):
        self.note, self.actno, self.subactno = "n1", "1234567", ""
        self.productid, self.bs, self.ordertype = "TXFL6", "B", "L"
        self.price, self.orderqty, self.ordercondition = 17000, 2, "R"
        self.opencloseflag, self.kovrin = "0", "N"
        self.__dict__.update(values)

    def __str__(self):
        return f"Order({self.actno} {self.productid} {self.bs} {self.orderqty}@{self.price})"


class Change:
    """The caller's change, reduction or cancellation."""

    def __init__(self, **values):
        self.note, self.actno, self.orderno, self.replacetype = "c1", "1234567", "A0001", "4"
        self.ordertype, self.price, self.orderqty, self.ordercondition = "M", 0, 0, "I"
        self.__dict__.update(values)

    def __str__(self):
        return f"Change({self.replacetype} {self.orderno})"


def start_linked(kovrin, srv, registrations=2, **settings):
    """Start `kovrin` against `srv` and wait until its accounts are registered."""
    kovrin._usersettings = make_settings(srv, **settings)
    kovrin.on_reply, kovrin.on_match, kovrin.on_connected = Calls(), Calls(), Calls()
    before = len(srv.registrations)
    kovrin.start()
    srv.wait_registrations(before + registrations)
    wait_until(lambda: kovrin._holvane.connected, what="connected")
    return kovrin


def booked(kovrin, srv, orderno="A0001", **order_values):
    """Place an order and let the server accept it; returns the 200 frame."""
    n = len(srv.orders)
    response = kovrin.order(Order(**order_values))
    assert response.issend is True, response.errormsg
    sent = srv.wait_orders(n + 1)[-1]
    replies = len(kovrin.on_reply)
    srv.send(tf.reply300_frame(sent.seq, orderno=orderno, brokerid="F004000", orderqty=2,
                               price=17000, ordertype="L", befsqty=2, leavesqty=2,
                               investoracno=order_values.get("actno", "1234567")))
    wait_until(lambda: len(kovrin.on_reply) > replies, what="the order's reply")
    return sent
