"""The facade with the real trading clients (Kovrin, Sarnel; once per
`twin`): login starts the client against the fake trading server, an order
goes through, logout closes it, a new login starts it again."""

import pytest

from tests.fakes.links import Calls, sessions, wait_until
from tests.fakes.trading_server import FakeTradingServer
from tests.quvo.conftest import log_lines
from tests.trade.clients import CLIENTS, tradable


@pytest.fixture(params=CLIENTS, ids=str)
def twin(request, monkeypatch):
    tradable(monkeypatch, *request.param.tradable)
    return request.param


@pytest.fixture
def trading_server():
    with FakeTradingServer(seq_base="FX001") as srv:
        yield srv
    assert srv.problems == []


def reports(twin, errors):
    return [e for e in errors if e.startswith(f"{twin.name}_on_error")]


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def test_each_facade_has_its_own_client(twin, quvo):
    from quvo.quvo import Quvo

    mine = getattr(quvo, twin.name)
    assert isinstance(mine, twin.cls) and getattr(Quvo(), twin.name) is not mine
    if twin.class_instance:  # the class carries one more, never started
        on_class = vars(Quvo)[twin.name]
        assert isinstance(on_class, twin.cls) and on_class is not mine
        assert on_class._usersettings is None and on_class._enabled is False
    else:
        assert twin.name not in vars(Quvo)


def test_login_order_reply_logout_and_login_again(twin, quvo, api, errors, workdir,
                                                  trading_server):
    api.login.update({f"auth_{twin.name}": True,
                      f"{twin.name}_default_serverip": trading_server.host,
                      f"{twin.name}_default_serverport": trading_server.port})
    c = getattr(quvo, twin.name)
    c.on_reply = Calls()
    watch = sessions(c)
    assert login(quvo, api).ok
    assert c._usersettings is quvo._usersettings
    assert c.on_error == getattr(quvo, f"{twin.name}_on_error")
    watch.wait(1)
    trading_server.wait_registrations(1)
    response = c.order(twin.order())
    assert response.issend is True and response.seq == "FX0010002"
    sent = trading_server.wait_orders(1)[0]
    assert sent.function == twin.request
    trading_server.send(twin.answer(sent.seq, orderno=twin.orderno))
    wait_until(lambda: len(c.on_reply) > 0)
    assert c.on_reply[0].orderstatus == "委託成功"

    quvo.logout()
    trading_server.connection.wait_peer_closed()
    assert (c._usersettings, c._enabled) == (None, False)
    assert c.order(twin.order()).errorcode == "MSG011"
    refused = f"{twin.name}_on_error {twin.order_report}不允許操作!"
    assert refused not in log_lines(workdir)  # logged out: no log

    assert login(quvo, api).ok                      # the same client, its book kept
    watch.wait(2)
    trading_server.wait_registrations(2)
    assert c._replylogic._ordernoData[twin.orderno] is c.on_reply[0]
    assert reports(twin, errors) == [refused]


def test_client_reports_reach_the_callers_on_error(twin, quvo, api, errors, workdir):
    api.login.update({f"auth_{twin.name}": True})   # the right, but no server address
    assert login(quvo, api).ok
    assert reports(twin, errors) == [f"{twin.name}_on_error 不允許連線"]
    quvo.logout()
    assert f"{twin.name}_on_error 不允許連線" in log_lines(workdir)
