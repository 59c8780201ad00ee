"""The facade with the real foreign trading client: login starts it against
the fake trading server, one foreign order goes through, logout closes it."""

import pytest

from quvo.product.yorvast import Yorvasts
from quvo.trade.sarnel import Sarnel
from tests.fakes import trade_frames as tf
from tests.fakes.trading_server import FakeTradingServer
from tests.quvo.conftest import Calls, log_lines
from tests.trade.conftest import wait_until
from tests.trade.sarnel_helpers import order_object


@pytest.fixture
def trading_server():
    with FakeTradingServer(seq_base="FX001") as srv:
        yield srv
    assert srv.problems == []


def sarnel_reports(errors):
    return [e for e in errors if e.startswith("sarnel_on_error")]


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def test_each_facade_has_its_own_sarnel_and_the_class_one_more(quvo):
    from quvo.quvo import Quvo

    assert isinstance(quvo.sarnel, Sarnel) and Quvo().sarnel is not quvo.sarnel
    assert isinstance(vars(Quvo)["sarnel"], Sarnel) and vars(Quvo)["sarnel"] is not quvo.sarnel
    assert Quvo.sarnel._usersettings is None and Quvo.sarnel._enabled is False


def test_login_foreign_order_reply_logout(quvo, api, errors, workdir, trading_server,
                                          monkeypatch):
    monkeypatch.setitem(Yorvasts.Yorvasts, "CME|ES", None)
    api.login.update(auth_sarnel=True, sarnel_default_serverip=trading_server.host,
                     sarnel_default_serverport=trading_server.port)
    s = quvo.sarnel
    s.on_reply = Calls()
    assert login(quvo, api).ok
    assert s._usersettings is quvo._usersettings and s.on_error == quvo.sarnel_on_error
    trading_server.wait_registrations(1)
    wait_until(lambda: s._holvane.connected)
    response = s.order(order_object())
    assert response.issend is True and response.seq == "FX0010002"
    sent = trading_server.wait_orders(1)[0]
    assert sent.function == "210"
    trading_server.send(tf.reply310_frame(sent.seq, orderno="FA001"))
    wait_until(lambda: len(s.on_reply) > 0)
    assert s.on_reply[0].orderstatus == "委託成功"

    quvo.logout()
    trading_server.connection.wait_peer_closed()
    assert (s._usersettings, s._enabled) == (None, False)
    assert s.order(order_object()).errorcode == "MSG011"
    assert sarnel_reports(errors) == ["sarnel_on_error order 不允許操作!"]
    assert "sarnel_on_error order 不允許操作!" not in log_lines(workdir)  # logged out: no log


def test_sarnel_reports_reach_the_callers_on_error(quvo, api, errors, workdir):
    api.login.update(auth_sarnel=True)              # the right, but no server address
    assert login(quvo, api).ok
    assert sarnel_reports(errors) == ["sarnel_on_error 不允許連線"]
    quvo.logout()
    assert "sarnel_on_error 不允許連線" in log_lines(workdir)
