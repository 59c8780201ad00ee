"""Kovrin, the domestic trading client: the module and class, start and
servers, the link, and the trading channel's messages against the fake
trading server."""

import inspect
import threading

import pytest

import quvo.trade.kovrin as kovrin_module
from quvo.core.error import Error
from quvo.trade.kovrin import Kovrin
from tests.fakes import trade_frames as tf
from tests.fakes.trading_server import FakeTradingServer
from tests.trade.conftest import Calls, log_lines, make_settings, wait_until
from tests.trade.kovrin_helpers import (Order, booked, fill, fill_fields, message, reply,
                                        reply_fields, start_linked)


# ---- the module and the class ----

def test_module_namespace_and_class():
    assert kovrin_module.__doc__ == "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n"
    for name in ("Holvane", "ServiceSpec", "Raw", "Server", "Common", "Jarnou", "BackgroundLogger",
                 "Limiter", "Error", "Sign", "DOrderReply", "DOrderResponse", "Mevark"):
        assert hasattr(kovrin_module, name), name
    methods = ["start", "_connect", "get_current_server", "get_server_list", "set_sever_by_name",
               "_holvane_on_message", "_holvane_on_connected", "_holvane_on_disconnected",
               "_holvane_on_alive", "_holvane_on_error", "_callback", "order", "replace_order",
               "query_reply", "query_match", "close"]
    declared = [n for n in vars(Kovrin) if n in methods]
    assert declared == methods
    assert Kovrin.order.__doc__.startswith("下單") and Kovrin.close.__doc__ == "關閉物件"
    assert Kovrin.query_match.__doc__.startswith("查詢成交回報")
    assert Kovrin.__annotations__["on_reply"] == "Optional[Callable[[Any, DOrderReply], None]]"
    assert list(Kovrin.__annotations__) == ["on_error", "on_connected", "on_disonnected",
                                            "on_reply", "on_match"]


def test_a_new_client_holds_its_order_book_and_opens_nothing(workdir):
    k = Kovrin()
    assert (k._usersettings, k._holvane, k.logger, k._enabled) == (None, None, None, False)
    assert (k.on_error, k.on_connected, k.on_disonnected, k.on_reply, k.on_match) == (None,) * 5
    assert isinstance(k._replylogic, kovrin_module.Mevark) and Kovrin()._replylogic is not k._replylogic
    assert (k.last_disconnect_seconds, k.last_disconnect_status) == (0, False)
    k.close()
    assert not (workdir / "logs").exists()


# ---- start and servers ----

def test_start_without_the_right_builds_everything_and_connects_nowhere(kovrin, errors, workdir,
                                                                       trading_server):
    kovrin._usersettings = make_settings(trading_server, auth_kovrin=False)
    kovrin.start()
    assert isinstance(kovrin._holvane, kovrin_module.Holvane)
    assert isinstance(kovrin._limmiter, kovrin_module.Limiter)
    assert kovrin.jarnou.url == kovrin._usersettings.url and kovrin.jarnou.path == ""
    assert kovrin._enabled is False
    assert kovrin.set_sever_by_name("main") is None
    assert kovrin.get_server_list() == (False, Error.MSG011)
    assert errors == ["不允許連線", Error.MSG011]
    kovrin.on_error = None
    assert kovrin.get_server_list() is kovrin._usersettings.kovrin_server_list
    trading_server.quiet(0.1)
    assert trading_server.connections == []
    kovrin.close()
    assert log_lines(workdir) == ["set_severbyname main begin"]


@pytest.mark.parametrize("right", [None, 0])
def test_a_null_right_counts_as_not_granted(kovrin, errors, trading_server, right):
    kovrin._usersettings = make_settings(trading_server, auth_kovrin=right)
    kovrin.start()
    assert kovrin.order(Order()).errorcode == "MSG011"
    trading_server.quiet(0.1)
    assert trading_server.connections == []


def test_start_without_a_server_address_reports_and_stays_enabled(kovrin, errors, workdir):
    kovrin._usersettings = make_settings(None)
    kovrin.start()
    assert errors == ["不允許連線"] and kovrin._enabled is True
    response = kovrin.order(Order())
    assert (response.errorcode, response.errormsg) == ("MSG014", Error.MSG014)
    kovrin.close()
    assert log_lines(workdir) == ["不允許連線", f"order {Order()} begin"]


def test_start_connects_logs_in_and_registers_each_account(kovrin, errors, workdir, trading_server):
    start_linked(kovrin, trading_server)
    assert trading_server.logins == ["A123456789"]
    regs = trading_server.registrations
    assert [(r.seq, r.company, r.actno) for r in regs] == [
        ("AB1230001", "F004000", "1234567"), ("AB1230002", "F004001", "7654321")]
    su1 = [f for f in trading_server.connection.frames if f[20:23] == b"SU1"]
    assert [f[10:20] for f in su1] == [b"AB1230001 ", b"AB1230002 "]
    wait_until(lambda: kovrin.on_connected == [None])
    assert kovrin.get_current_server() == (trading_server.host, trading_server.port)
    assert kovrin.order(Order()).seq == "AB1230003"
    kovrin.close()
    lines = log_lines(workdir)
    assert lines[:2] == [f"connecting to server {trading_server.host} {trading_server.port}",
                         "recv connected"]
    assert errors == []


def test_a_connect_answer_without_accounts_sets_the_prefix_only(kovrin, trading_server):
    start_linked(kovrin, trading_server, registrations=0, accounts=[])
    wait_until(lambda: kovrin._replylogic._beginseq == "AB123")
    trading_server.quiet(0.1)
    assert trading_server.registrations == []


def test_reconnect_after_a_peer_close_registers_again(kovrin, trading_server):
    start_linked(kovrin, trading_server)
    kovrin._holvane.reconnect_interval = 0.05
    trading_server.seq_base = "CD456"
    trading_server.connection.close()
    regs = trading_server.wait_registrations(4)
    assert [r.seq for r in regs[2:]] == ["CD4560003", "CD4560004"]
    assert trading_server.wait_logins(2) == ["A123456789"] * 2
    wait_until(lambda: len(kovrin.on_connected) == 2)


def test_server_switch_while_linked_leaves_one_link(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    with FakeTradingServer(seq_base="ZZ999") as other:
        kovrin._usersettings.kovrin_server_list["other"] = kovrin_module.Server(
            {"name": "other", "ip": other.host, "port": other.port})
        assert kovrin.set_sever_by_name("other") is True
        other.wait_registrations(2)
        trading_server.connection.wait_peer_closed()
        assert kovrin.get_current_server() == (other.host, other.port)
        sent = booked(kovrin, other)
        assert sent.seq == "ZZ9990005"
        other.quiet(0.1)
        assert len(kovrin.on_reply) == 1 and other.problems == []
    assert kovrin.set_sever_by_name("nowhere") is False
    assert errors[-1] == "不存在主機名稱"


def test_start_over_an_open_link_leaves_one_link(kovrin, trading_server):
    start_linked(kovrin, trading_server)
    first = kovrin._holvane
    kovrin.start()
    trading_server.wait_registrations(4)
    trading_server.connections[0].wait_peer_closed()
    assert first.connected is False and kovrin._holvane is not first
    booked(kovrin, trading_server)
    trading_server.quiet(0.1)
    assert len(kovrin.on_reply) == 1


def test_first_link_failure_is_reported_once(kovrin, errors, workdir):
    with FakeTradingServer() as srv:
        settings = make_settings(None, kovrin_server_list=[
            {"name": "gone", "ip": srv.host, "port": srv.port}])
    kovrin._usersettings = settings        # no default server: start() connects nowhere
    kovrin.on_disonnected = Calls()
    kovrin.start()
    del errors[:]
    kovrin._holvane.reconnect_interval = 0.05
    assert kovrin.set_sever_by_name("gone") is True  # the port is closed now: refused
    wait_until(lambda: len(kovrin.on_disonnected) >= 3)
    assert len(errors) == 1 and errors[0].startswith("_holvane_on_error -Exception ")
    assert kovrin.last_disconnect_status is False and kovrin.last_disconnect_seconds > 0


# ---- trading-channel messages ----

def test_reply_and_fill_reach_the_callbacks_with_the_booked_order(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    sent = booked(kovrin, trading_server)
    order = kovrin.on_reply[0]
    assert (order.orderno, order.orderstatus, order.statuscode) == ("A0001", "委託成功", "0000")
    assert order.seq == sent.seq and order.rawstatus == "12"
    assert kovrin.on_reply.threads[0] is not threading.current_thread()
    full = dict(exectype="2", matchqty=2, leavesqty=0, cumqty=2, matchprice="17001.5")
    trading_server.send(fill(seq=sent.seq, **full))
    wait_until(lambda: len(kovrin.on_match) == 1)
    match = kovrin.on_match[0]
    assert (match.orderno, match.matchprice, match.matchqty) == ("A0001", 17001.5, 2)
    assert kovrin.on_reply[1] is order and order.orderstatus == "完全成交"
    trading_server.send(fill(seq=sent.seq, **full))  # the same fill again: applied once
    wait_until(lambda: len(errors) == 1)
    assert errors[0].startswith("holvane_on_message -Exception ")
    assert len(kovrin.on_match) == 1 and order.matchqty == 2


def test_frames_whole_split_several_per_write_and_untransformed(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    conn = trading_server.connection
    frames = [reply(orderno=f"Y{i}", oriseq="", tradeseq=str(i), note="備註") for i in range(4)]
    conn.send(frames[0] + frames[1])
    conn.send_split(frames[2], [1, 49, 51, 7], delay=0.005)
    conn.send(message("300", reply_fields(orderno="Y3"), transformed=False))
    wait_until(lambda: len(kovrin.on_reply) == 4)
    assert [r.orderno for r in kovrin.on_reply] == ["Y0", "Y1", "Y2", "Y3"]
    assert errors == []


def test_orders_placed_elsewhere_and_other_accounts(kovrin, errors, workdir, trading_server):
    start_linked(kovrin, trading_server)
    trading_server.send(reply(orderno="W1", investoracno="9999999")
                        + reply(orderno="W2") + fill(orderno="W3", execid="E9", befsqty=2,
                                                     leavesqty=1, cumqty=1, matchqty=1))
    wait_until(lambda: len(kovrin.on_match) == 1)
    assert [r.orderno for r in kovrin.on_reply] == ["W2", "W3"]
    book = kovrin._replylogic._ordernoData
    assert set(book) >= {"W1", "W2", "W3"}        # the other account's order is booked anyway
    assert kovrin.on_reply[1].orderstatus == "部份成交"
    assert errors == []


def test_big5_outside_characters_become_replacements(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    fields = reply_fields(orderno="B1", note="xx")
    body = "\x01".join(fields).encode("big5").replace(b"xx", b"\x80\xff")
    trading_server.send(message("300", body))
    wait_until(lambda: len(kovrin.on_reply) == 1)
    assert kovrin.on_reply[0].orderno == "B1" and errors == []


@pytest.mark.parametrize("frame, report", [
    (message("300", reply_fields()[:35]), "holvane_on_message -Exception "),
    (message("300", b""), "holvane_on_message -Exception "),
    (message("301", fill_fields(matchqty="two")), "holvane_on_message -Exception "),
    (message("310", ["x", "y"]), None),
    (tf.rejection_frame("", "0000000", "驗章失敗"), None),
], ids=["35 fields", "empty body", "bad quantity", "foreign code", "accepted echo"])
def test_malformed_and_ignored_frames_keep_the_link(kovrin, errors, workdir, trading_server,
                                                    frame, report):
    start_linked(kovrin, trading_server)
    trading_server.send(frame)
    trading_server.send(reply(orderno="after"))
    wait_until(lambda: len(kovrin.on_reply) > 0)
    assert [r.orderno for r in kovrin.on_reply] == ["after"]
    assert [e[:len(report)] for e in errors] == ([report] if report else [])
    kovrin.close()
    assert any(line.startswith("holvane_on_message -function b'") for line in log_lines(workdir))


def test_rejections_reach_on_reply(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    n = len(trading_server.orders)
    kovrin.order(Order())
    sent = trading_server.wait_orders(n + 1)[-1]
    trading_server.send(tf.rejection_frame(sent.seq, "0000123", "價格超過漲跌停"))
    trading_server.send(tf.rejection_frame("AB1239999", "0000456", "無此委託"))
    wait_until(lambda: len(kovrin.on_reply) == 2)
    order, unknown = kovrin.on_reply
    assert order.statuscode == "9999" and "價格超過漲跌停" in order.orderstatus
    assert unknown is None and errors == []


def test_a_raising_on_reply_does_not_lose_the_fill(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    sent = booked(kovrin, trading_server)

    def raising(record):
        raise ValueError("caller's bug")

    kovrin.on_reply = raising
    trading_server.send(fill(seq=sent.seq))
    wait_until(lambda: len(kovrin.on_match) == 1)
    assert errors == ["holvane_on_message -Exception caller's bug"]


def test_close_during_traffic_reports_nothing(kovrin, errors, trading_server):
    start_linked(kovrin, trading_server)
    stop = threading.Event()

    def flood():
        i = 0
        while not stop.is_set():
            try:
                trading_server.connection.send(reply(orderno=f"F{i}"))
            except OSError:
                return
            i += 1

    t = threading.Thread(target=flood)
    t.start()
    wait_until(lambda: len(kovrin.on_reply) > 20)
    kovrin.close()
    stop.set()
    t.join()
    assert errors == [] and kovrin._usersettings is None
