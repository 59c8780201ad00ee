"""Helpers of the Sarnel tests: login settings for the foreign trading
server, a started client, the foreign catalogue, order objects and frames."""

from quvo.product.yorvast import Yorvasts
from quvo.trade.kaspel import FOrderObject, FReplaceObject
from tests.fakes import trade_frames as tf
from tests.fakes.web_api import login_answer
from tests.trade.conftest import ACCOUNTS, Calls, wait_until

# Positions of the request's attributes in the 210 body.
BODY = {name: i for i, name in enumerate((
    "exectype", "orderno", "productkind", "brokerid", "investoracno", "subact", "exchange",
    "symbol", "maturitymonthyear", "putorcall", "strikeprice", "side1", "symbol2",
    "maturitymonthyear2", "putorcall2", "strikeprice2", "side2", "bs", "ordertype", "price",
    "stopprice", "orderqty", "ordercondition", "opencloseflag", "ae", "odrsrc", "odrmedia",
    "order_src", "infor_src", "device", "pricebase", "tradedate", "ip", "id", "oridata",
    "signdata", "note", "op", "aeflag", "loginid"))}


def sarnel_settings(srv=None, api=None, **changes):
    """The login's UserSettings with the foreign trading right, the server of
    `srv` as default and in the server list, two accounts."""
    from quvo.quvo import UserSettings

    answer = login_answer(auth_sarnel=True, accounts=[dict(a) for a in ACCOUNTS])
    if srv is not None:
        answer.update(sarnel_default_serverip=srv.host, sarnel_default_serverport=srv.port,
                      sarnel_server_list=[{"name": "main", "ip": srv.host, "port": srv.port}])
    answer.update(changes)
    settings = UserSettings(answer)
    settings.url = (api.url if api else "http://127.0.0.1:9") + "/QUVO_webapi"
    settings.ca_path, settings.ca_password = "user.pfx", "pw"
    return settings


def tradable(monkeypatch, *pairs):
    """Put (exchange, symbol) pairs into the foreign catalogue that the
    symbol right is checked against, for one test."""
    for exchange, symbol in pairs:
        monkeypatch.setitem(Yorvasts.Yorvasts, f"{exchange}|{symbol}", None)


def order_object(**values):
    """A one-leg limit order on CME ES for the first account."""
    fields = dict(actno="1234567", exchange="CME", symbol="ES", maturitymonthyear="202612",
                  putorcall="F", bs="B", ordertype="2", price=4512.25, orderqty=2,
                  ordercondition="0", opencloseflag="0", kovrin="N", note="n1")
    fields.update(values)
    return FOrderObject(**fields)


def change_object(**values):
    fields = dict(actno="1234567", orderno="FA001", replacetype="4", ordertype="1", price=1.5,
                  stopprice=0.0, orderqty=1, ordercondition="1", note="c1")
    fields.update(values)
    return FReplaceObject(**fields)


def message(function, fields, seq="", return_code="0000000", transformed=True):
    """A frame from the server: `fields` a list of texts (Big5) or bytes."""
    body = fields if isinstance(fields, bytes) else tf.body_bytes(fields)
    return tf.trading_frame(function, body, seq, return_code, encode=transformed)


def start_linked(sarnel, srv, registrations=2, **settings):
    """Start `sarnel` against `srv` and wait until its accounts are registered."""
    sarnel._usersettings = sarnel_settings(srv, **settings)
    sarnel.on_reply, sarnel.on_match, sarnel.on_connected = Calls(), Calls(), Calls()
    before = len(srv.registrations)
    sarnel.start()
    srv.wait_registrations(before + registrations)
    wait_until(lambda: sarnel._holvane.connected, what="connected")
    return sarnel


def booked(sarnel, srv, orderno="FA001", **order_values):
    """Place an order and let the server accept it; returns the 210 frame."""
    n = len(srv.orders)
    response = sarnel.order(order_object(**order_values))
    assert response.issend is True, response.errormsg
    sent = srv.wait_orders(n + 1)[-1]
    replies = len(sarnel.on_reply)
    srv.send(tf.reply310_frame(sent.seq, orderno=orderno, orderqty=2, befsqty=2, leavesqty=2,
                               investoracno=order_values.get("actno", "1234567")))
    wait_until(lambda: len(sarnel.on_reply) > replies, what="the order's reply")
    return sent
