"""Zentab, the foreign quote client, against the fake foreign quote server."""
import pytest

from quvo.core.error import Error
from quvo.quote.kaspel import (FContract, FTickDataBid, FTickDataHighLow, FTickDataImplied,
                               FTickDataOffer, FTickDataOpenclose, FTickDataSettle, FTickDataTrade)
from quvo.quote.zentab import Format, Zentab
from tests.fakes.links import Calls, log_lines, wait_until
from tests.fakes.quote_server import SPLIT, ForeignQuoteServer, Item
from tests.fakes.tcp_server import frame
from tests.quote.conftest import ES, FOREIGN_CONTRACT as CONTRACT
from tests.quote.conftest import foreign_contract as contract

pytestmark = pytest.mark.usefixtures("catalogue")

NQ = ("CME", "NQ", "202612", "", "")
CALLBACKS = ["on_error", "on_connected", "on_disonnected", "on_tick_data_trade",
             "on_tick_data_bid", "on_tick_data_offer", "on_tick_data_implied",
             "on_tick_data_high_low", "on_tick_data_open_close", "on_tick_data_settle"]


@pytest.fixture
def client(make_client, foreign_server):
    return make_client(Zentab, "zentab", foreign_server)


def round_trip(*clients):
    """A query answered on each client's link: the server has read all the
    client wrote before it, and the client has handled all the server sent
    before the answer."""
    for c in clients:
        assert c.query_tick_data_trade("CME", "ES", "202612", "5000", "C").ok


def item(head, contract):
    exchange, symbol, ym, cp, strike = contract
    return Item(head, ("PT", exchange, symbol, ym, cp, strike))


# ---- module and state ----

def test_format_and_class_declarations():
    assert [getattr(Format, n) for n in ("TICKDATATRADE", "TICKDATABID", "TICKDATAOFFER",
                                         "TICKDATAIMPLIED", "TICKDATAHIGHLOW",
                                         "TICKDATAOPENCLOSE", "TICKDATASETTLE")] == [
        "P1", "P2", "P3", "P4", "P5", "P6", "P7"]
    assert list(Zentab.__annotations__) == CALLBACKS
    assert Zentab.__doc__ is None
    for name in CALLBACKS[1:]:
        with pytest.raises(AttributeError):
            getattr(Zentab, name)
    assert Zentab.subscribe.__doc__.startswith("註冊")
    assert Zentab.query_tick_data_offer.__doc__.startswith("最佳賣出報價")


def test_a_new_client():
    a, b = Zentab(), Zentab()
    assert all(getattr(a, name) is None for name in CALLBACKS)
    assert (a._usersettings, a._holvane, a.logger, a._enabled) == (None, None, None, False)
    assert (a.subscribes, a.timeoutinterval, a.last_disconnect_seconds,
            a.last_disconnect_status) == ([], 30, 0, False)
    for stem in ("tickdatatrade", "tickdatabid", "tickdataoffer", "tickdataimplied",
                 "tickdatahighlow", "tickdataopenclose", "tickdatasettle"):
        assert getattr(a, stem + "_queue").empty() and getattr(a, stem + "_temp") is None
        assert getattr(a, stem + "_queue") is not getattr(b, stem + "_queue")
    assert a.subscribes is not b.subscribes


# ---- subscriptions ----

def test_subscribe_and_unsubscribe_frames(client, foreign_server):
    assert client.subscribe(*ES) == (True, "")
    assert client.subscribe(*ES) == (True, "")          # sent again, kept once
    assert client.subscribe(*NQ) == (True, "")
    assert client.subscribe("CME", "es", "202612", "C", "5000")[0] is False  # not in the catalogue
    assert client.subscribes == [contract(ES), contract(NQ)]
    assert client.unsubscribe(*ES) == (True, "")
    assert client.unsubscribe("SGX", "CN", "202701", "", "") == (True, "")  # never subscribed
    items = foreign_server.wait_items(5)
    assert items == [item(b"P", ES), item(b"P", ES), item(b"P", NQ), item(b"Q", ES),
                     item(b"Q", ("SGX", "CN", "202701", "", ""))]
    raw = foreign_server.connection.frames[-3]      # NQ: empty cp and strike end the body
    assert raw[50:-1] == b"PT\x01CME\x01NQ\x01202612\x01\x01"
    assert client.get_subscribe() is client.subscribes and client.subscribes == [contract(NQ)]


def test_subscription_refusals(make_client, foreign_server, workdir):
    c = make_client(Zentab, "zentab", foreign_server, zetnab_max_reg_counts=1)
    assert c.subscribe(*ES) == (True, "")
    assert c.subscribe(*ES) == (False, Error.MSG013)     # full: a known contract too
    assert c.subscribe("XXX", "ZZ", "202612", "", "") == (False, Error.MSG013)
    assert c.errors == [Error.MSG013, Error.MSG013]
    zero = make_client(Zentab, "zentab", foreign_server, zetnab_max_reg_counts=0)
    assert zero.subscribe(*NQ) == (False, Error.MSG013)
    other = make_client(Zentab, "zentab", foreign_server)
    assert other.subscribe("XXX", "ZZ", "202612", "", "") == (False, "商品不存在")
    assert other.errors == []
    with pytest.raises(TypeError, match="strike"):
        other.subscribe("CME", "ES", "202612", "C", 5000)
    with pytest.raises(TypeError, match="exchange"):
        other.unsubscribe(None, "ES", "202612", "C", "1")
    round_trip(c, zero, other)
    assert len(foreign_server.items) == 1


@pytest.mark.parametrize("state", ["new", "without the right", "closed"])
def test_a_disabled_client_refuses(make_client, foreign_server, state):
    if state == "new":
        c = make_client(Zentab, "zentab", foreign_server, start=False)
    elif state == "without the right":
        c = make_client(Zentab, "zentab", foreign_server, auth_zentab=0, connected=False)
    else:
        c = make_client(Zentab, "zentab", foreign_server)
        c.close()
    c.errors.clear()
    assert c.subscribe(*ES) == (False, Error.MSG011)
    assert c.unsubscribe(*ES) == (False, Error.MSG011)
    assert c.get_subscribe() is None
    assert c.query_tick_data_settle("CME", "ES", "202612", "5000", "C").error == Error.MSG011
    assert c.errors == [Error.MSG011] * 3
    if state != "new":
        assert c.set_sever_by_name("x") is None
        # the server getters refuse whether or not on_error is set
        c.on_error = None
        assert c.get_current_server() == (False, Error.MSG011)
        assert c.get_server_list() == (False, Error.MSG011)


# ---- real-time data ----

KINDS = [  # code, record class, callback, fields, what the record shows
    ("P1", FTickDataTrade, "on_tick_data_trade", ["120", "5000.25", "3", "093000"],
     {"total": 120, "lastprice": 5000.25, "lastvolume": 3, "time": "093000"}),
    ("P2", FTickDataBid, "on_tick_data_bid", [str(i) for i in range(1, 21)],
     {"BidDOM1Price": 1.0, "BidDOM1Volume": 2, "BidDOM10Volume": 20}),
    ("P3", FTickDataOffer, "on_tick_data_offer", [str(i) for i in range(1, 21)],
     {"OfferDOM1Price": 1.0, "OfferDOM10Price": 19.0, "OfferDOM10Volume": 20}),
    ("P4", FTickDataImplied, "on_tick_data_implied", ["1.5", "2", "1.75", "4"],
     {"ImpliedBidPrice": 1.5, "ImpliedOfferVolume": 4}),
    ("P5", FTickDataHighLow, "on_tick_data_high_low", ["10.5", "9"], {"High": 10.5, "Low": 9.0}),
    ("P6", FTickDataOpenclose, "on_tick_data_open_close", ["1", "2"], {"Opening": 1.0, "Closing": 2.0}),
    ("P7", FTickDataSettle, "on_tick_data_settle", ["3", "4"], {"CurrStl": 3.0, "NewStl": 4.0}),
]


@pytest.mark.parametrize("code, record, callback, fields, shows", KINDS)
def test_each_kind_reaches_its_callback(client, foreign_server, code, record, callback, fields, shows):
    got = {k[2]: Calls() for k in KINDS}
    for name, calls in got.items():
        setattr(client, name, calls)
    element = ForeignQuoteServer.record_element(code, fields)
    # last in the frame: its last field comes without the frame's line feed
    foreign_server.connection.send(ForeignQuoteServer.real_frame(
        [ForeignQuoteServer.package(CONTRACT, [element, "P9" + SPLIT + "1"])], lead="PT|"))
    rec = got[callback].wait(1)[0]
    assert type(rec) is record
    assert (rec.exchage, rec.symbol, rec.ym, rec.strike, rec.cp) == ("CME", "ES", "202612", "5000", "C")
    assert (rec.display_denominator, rec.display_multiply) == (100.0, 2.0)
    for name, value in shows.items():
        assert getattr(rec, name) == value, name
    assert all(calls == [] for name, calls in got.items() if name != callback)
    assert client.errors == []


def test_packages_and_elements_in_order(client, foreign_server):
    trades, bids = Calls(), Calls()
    client.on_tick_data_trade, client.on_tick_data_bid = trades, bids
    bid = ForeignQuoteServer.record_element("P2")
    packages = [ForeignQuoteServer.package(CONTRACT, [ForeignQuoteServer.record_element(
        "P1", [str(i), "1", "1", f"t{i}"]), bid]) for i in range(50)]
    data = b"".join(ForeignQuoteServer.real_frame(packages[i:i + 5] + ["XX0", "PT"])
                    for i in range(0, 50, 5))
    foreign_server.connection.send_split(data, range(3, len(data), 61), delay=0)
    trades.wait(50)
    bids.wait(50)
    assert [t.total for t in trades] == list(range(50)) and trades[-1].time == "t49"
    assert client.errors == []


@pytest.mark.parametrize("body, text", [
    (b"|PT" + "\x01".join(["CME", "ES", "1", "2", "3", "4"]).encode() + b"@P1\x011\x011\x011\x01t",
     "list index out of range"),                          # six contract fields
    (b"|PT" + CONTRACT.encode() + b"@P1\x01x\x011\x011\x01t", "x"),      # not a number
    (b"|PT" + CONTRACT.encode() + b"@P1\x011\x01\xff", "decode"),
])
def test_malformed_real_time_frames_are_reported(client, foreign_server, body, text):
    trades = Calls()
    client.on_tick_data_trade = trades
    good = ForeignQuoteServer.real_frame([ForeignQuoteServer.package(
        CONTRACT, [ForeignQuoteServer.record_element("P1")])])
    foreign_server.connection.send(frame(b"R", body) + good)
    trades.wait(1)
    assert len(client.errors) == 1
    assert client.errors[0].startswith("holvane_on_message -Exception ") and text in client.errors[0]


def test_unset_callbacks_build_nothing_and_a_raising_callback_loses_its_frame(client, foreign_server):
    bad_trade = ForeignQuoteServer.record_element("P1", ["x", "y"])   # no callback: not built
    seen = []

    def bid(record):
        seen.append(record.BidDOM1Price)
        raise RuntimeError("no")

    client.on_tick_data_bid = bid
    pkg = ForeignQuoteServer.package(CONTRACT, [bad_trade, ForeignQuoteServer.record_element("P2"),
                                                ForeignQuoteServer.record_element("P2")])
    foreign_server.connection.send(ForeignQuoteServer.real_frame([pkg, pkg]))
    wait_until(lambda: client.errors)
    round_trip(client)                   # the rest of the frame, had it been handled, is in
    assert seen == [1.0] and client.errors == ["holvane_on_message -Exception no"]


# ---- queries ----

QUERIES = [("query_tick_data_trade", "P1", FTickDataTrade), ("query_tick_data_bid", "P2", FTickDataBid),
           ("query_tick_data_offer", "P3", FTickDataOffer),
           ("query_tick_data_implied", "P4", FTickDataImplied),
           ("query_tick_data_open_close", "P6", FTickDataOpenclose),
           ("query_tick_data_high_low", "P5", FTickDataHighLow),
           ("query_tick_data_settle", "P7", FTickDataSettle)]


@pytest.mark.parametrize("method, code, record", QUERIES)
def test_each_query(client, foreign_server, method, code, record):
    foreign_server.answer_codes = [code]
    result = getattr(client, method)("CME", "ES", "202612", "5000", "C")
    assert foreign_server.queries[-1] == Item(b"S", ("PT", "CME", "ES", "202612", "C", "5000"))
    assert result.ok is True and result.error == "" and type(result.data) is record
    assert (result.data.symbol, result.data.strike, result.data.cp) == ("ES", "5000", "C")
    # an answer without a record of this kind leaves the query waiting
    client.timeoutinterval = 0.1
    foreign_server.query_mode = "empty"
    result = getattr(client, method)("CME", "ES", "202612", "5000", "C")
    assert (result.ok, result.error, result.data) == (False, "timeout", None)
    assert client.errors == [f"query_tickdata{method[16:].replace('_', '')} -timeout"]


def test_query_refusals_and_failures(make_client, foreign_server, workdir):
    down = make_client(Zentab, "zentab", None)
    down.errors.clear()
    assert down.query_tick_data_trade(*NQ[:3], "", "").error == Error.MSG014
    assert down.errors == [Error.MSG014]
    up = make_client(Zentab, "zentab", foreign_server)
    result = up.query_tick_data_trade("XXX", "ZZ", "202612", "", "")
    assert (result.ok, result.error, result.data) == (False, "無此商品權限", None)
    result = up.query_tick_data_bid("CME", "ES", "202612", 100, "C")
    assert result.ok is False and isinstance(result.error, AttributeError)   # the frame builder
    assert up.errors == ["query_tickdatabid -Exception " + str(result.error)]
    assert foreign_server.queries == []
    up.close()
    down.close()
    lines = log_lines(workdir, "zentab.txt")
    assert "query_tickdatabid exchangeCME symbolES ym202612 cpC strike100begin" in lines


def test_an_answer_collects_every_kind_until_its_end(client, foreign_server):
    conn = foreign_server.connection
    p = ForeignQuoteServer.package(CONTRACT, [ForeignQuoteServer.record_element(c) for c in ("P1", "P2", "P1")])
    conn.send(frame(b"S", ("|" + p).encode()))
    wait_until(lambda: client.tickdatabid_temp is not None)
    assert client.tickdatatrade_queue.empty()
    conn.send(frame(b"S", b"|PT0|" + ("PT" + CONTRACT + "@P5\x011\x012").encode()))
    wait_until(lambda: client.tickdatahighlow_temp is not None)
    assert client.tickdatatrade_queue.qsize() == 1 and client.tickdatabid_queue.qsize() == 1
    assert client.tickdatatrade_temp is None and client.tickdataoffer_queue.empty()


def test_a_query_takes_only_a_fresh_record_of_its_own_contract(client, foreign_server):
    client.timeoutinterval = 0.2
    foreign_server.query_mode = "late"
    foreign_server.late_delay = 0.3
    assert client.query_tick_data_trade("CME", "NQ", "202612", "", "").error == "timeout"
    wait_until(lambda: not client.tickdatatrade_queue.empty(), what="the late NQ answer queued")
    foreign_server.query_mode = "answer"
    foreign_server.stray_contracts = [("SGX", "CN", "202701", "", "")]
    result = client.query_tick_data_trade("CME", "ES", "202612", "5000", "C")
    assert result.ok and (result.data.symbol, result.data.strike) == ("ES", "5000")
    foreign_server.stray_contracts = []
    foreign_server.query_mode = "twice"
    assert client.query_tick_data_trade(*NQ[:3], "", "").data.symbol == "NQ"
    client.close()
    assert client.tickdatatrade_queue.empty()


# ---- link events ----

def test_reconnection_registers_every_contract_again(client, foreign_server):
    connected = Calls()
    client.on_connected = connected
    client.subscribe(*ES)
    client.subscribe(*NQ)
    client.subscribes.insert(1, FContract("CME", "BAD", "202612", 5, "C", 0, 0))  # no frame fits
    foreign_server.wait_items(2)
    foreign_server.connection.reset()
    connected.wait(1)
    assert foreign_server.wait_items(4)[2:] == [item(b"P", ES), item(b"P", NQ)]
    assert len(foreign_server.wait_connects(2)) == 2
    reports = [e for e in client.errors if "reset" not in e]
    assert len(reports) == 1 and reports[0].startswith("holvane_on_message -Exception ")


def test_callback_guard_reports_the_text(client):
    client.on_connected = Calls(raises=ValueError("bad"))
    client._callback(client.on_connected)
    client._callback(None)
    assert client.errors == ["bad"]


def test_login_subscribe_receive_logout(workdir, foreign_server):
    from quvo.quvo import Quvo
    from tests.fakes.web_api import FakeWebApi

    assert isinstance(Quvo.zentab, Zentab)
    q = Quvo()
    errors = Calls()
    q.on_error = errors
    with FakeWebApi() as api:
        api.login.update(auth_lomira=False, auth_zentab=True,
                         zentab_default_serverip=foreign_server.host,
                         zentab_default_serverport=foreign_server.port)
        connected, trades = Calls(), Calls()
        q.zentab.on_connected, q.zentab.on_tick_data_trade = connected, trades
        try:
            assert q.login(api.url, "A123456789", "pw", "", "").ok
            connected.wait(1)
            assert q.zentab.subscribe(*ES) == (True, "")
            foreign_server.wait_items(1)
            foreign_server.connection.send(ForeignQuoteServer.real_frame(
                [ForeignQuoteServer.package(CONTRACT, [ForeignQuoteServer.record_element("P1")])]))
            assert trades.wait(1)[0].symbol == "ES"
            q.zentab.subscribe("CME", "ES", "202612", "C", "")
        finally:
            q.logout()
    foreign_server.connection.wait_peer_closed()
    link = q.zentab._holvane
    assert not link.thread.is_alive() and not link.receive_thread.is_alive()  # logout waited
    assert [e for e in errors if e.startswith("zentab_")] == []    # logout reports nothing
    assert q.zentab._enabled is False and q.zentab.subscribes == []


def test_close_and_start_again(make_client, foreign_server):
    c = make_client(Zentab, "zentab", foreign_server)
    c.subscribe(*ES)
    old = c.get_subscribe()
    settings = c._usersettings
    c.close()
    assert old == [contract(ES)] and c.subscribes == []
    c._usersettings = settings
    c.on_connected = connected = Calls()
    c.start()
    connected.wait(1)                              # called once the replay is written
    round_trip(c)
    assert len(foreign_server.items) == 1          # nothing replayed
    assert c.subscribe(*NQ) == (True, "")
