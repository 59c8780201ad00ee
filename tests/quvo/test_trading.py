"""The facade with the real domestic trading client: login starts it against
the fake trading server, an order goes through, logout closes it."""

import pytest

from quvo.trade.kovrin import Kovrin
from tests.fakes.trading_server import FakeTradingServer
from tests.quvo.conftest import Calls, log_lines
from tests.trade.conftest import wait_until
from tests.trade.kovrin_helpers import Order, reply


@pytest.fixture
def trading_server():
    with FakeTradingServer() as srv:
        yield srv
    assert srv.problems == []


def kovrin_reports(errors):
    return [e for e in errors if e.startswith("kovrin_on_error")]


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def test_each_facade_has_its_own_kovrin(quvo):
    from quvo.quvo import Quvo

    assert isinstance(quvo.kovrin, Kovrin) and Quvo().kovrin is not quvo.kovrin
    assert "kovrin" not in vars(Quvo)


def test_login_order_reply_logout_and_login_again(quvo, api, errors, workdir, trading_server):
    api.login.update(auth_kovrin=True, kovrin_default_serverip=trading_server.host,
                     kovrin_default_serverport=trading_server.port)
    k = quvo.kovrin
    k.on_reply = Calls()
    assert login(quvo, api).ok
    assert k._usersettings is quvo._usersettings and k.on_error == quvo.kovrin_on_error
    trading_server.wait_registrations(1)
    wait_until(lambda: k._holvane.connected)
    response = k.order(Order())
    assert response.issend is True and response.seq == "AB1230002"
    sent = trading_server.wait_orders(1)[0]
    trading_server.send(reply(seq=sent.seq, oriseq=sent.seq))
    wait_until(lambda: len(k.on_reply) > 0)
    assert k.on_reply[0].orderstatus == "委託成功"

    quvo.logout()
    trading_server.connection.wait_peer_closed()
    assert (k._usersettings, k._enabled) == (None, False)
    assert k.order(Order()).errorcode == "MSG011"

    assert login(quvo, api).ok                      # the same client, its book kept
    trading_server.wait_registrations(2)
    assert k._replylogic._ordernoData["A0001"] is k.on_reply[0]
    assert kovrin_reports(errors) == ["kovrin_on_error order - 不允許操作!"]


def test_kovrin_reports_reach_the_callers_on_error(quvo, api, errors, workdir):
    api.login.update(auth_kovrin=True)              # the right, but no server address
    assert login(quvo, api).ok
    assert kovrin_reports(errors) == ["kovrin_on_error 不允許連線"]
    quvo.logout()
    assert "kovrin_on_error 不允許連線" in log_lines(workdir)
