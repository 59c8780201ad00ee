"""Sarnel, the foreign trading client: the module and class, start and
servers, the link, and the trading channel's messages against the fake
trading server."""

import threading

import pytest

import quvo.trade.sarnel as sarnel_module
from quvo.core.error import Error
from quvo.trade.sarnel import Sarnel
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames as tf
from tests.fakes.trading_server import FakeTradingServer
from tests.trade.conftest import Calls, log_lines, wait_until
from tests.trade.sarnel_helpers import (booked, message, order_object, sarnel_settings,
                                        start_linked, tradable)


@pytest.fixture
def linked(sarnel, trading_server, monkeypatch):
    tradable(monkeypatch, ("CME", "ES"))
    return start_linked(sarnel, trading_server)


def logged(workdir):
    return log_lines(workdir, "sarnel.txt")


# ---- the module and the class ----

def test_module_namespace_and_class():
    assert sarnel_module.__doc__ == "\n外期交易\n    負責下單,改單,回報接收,回報查詢\n"
    for name in ("Holvane", "ServiceSpec", "Raw", "Server", "Common", "Jarnou", "BackgroundLogger",
                 "Limiter", "Error", "Sign", "Tolvek", "FOrderReply", "FMatchReply",
                 "FOrderResponse", "FQueryReplyResponse", "FQueryMatchResponse", "List"):
        assert hasattr(sarnel_module, name), name
    methods = ["start", "_connect", "get_current_server", "get_server_list", "set_sever_by_name",
               "_holvane_on_message", "_holvane_on_connected", "_holvane_on_disconnected",
               "_holvane_on_alive", "_holvane_on_error", "_callback", "order", "replace_order",
               "query_reply", "query_match", "close"]
    assert [n for n in vars(Sarnel) if n in methods] == methods
    vocabulary = [n for n in vars(Tolvek) if n.isupper() and isinstance(vars(Tolvek)[n], str)]
    assert len(vocabulary) == 36
    assert [n for n in vars(Sarnel) if n in vocabulary] == vocabulary
    assert all(getattr(Sarnel, n) == getattr(Tolvek, n) for n in vocabulary)
    assert (Sarnel.START, Sarnel.INFOR_SRC) == ("STAR", "999")
    assert Sarnel.order.__doc__.strip().startswith("下單") and Sarnel.close.__doc__ == "關閉物件"
    assert Sarnel.get_current_server.__doc__ == "目前連結主機IP 和 PORT"
    assert "List of FMatchReply" in Sarnel.query_match.__doc__
    assert Sarnel.__annotations__["on_match"] == "Optional[Callable[[Any, FMatchReply], None]]"


def test_a_new_client_holds_its_order_book_and_opens_nothing(workdir):
    s = Sarnel()
    assert (s._usersettings, s._holvane, s.logger, s._enabled) == (None, None, None, False)
    assert (s.on_error, s.on_connected, s.on_disonnected, s.on_reply, s.on_match) == (None,) * 5
    assert isinstance(s._replylogic, Tolvek) and Sarnel()._replylogic is not s._replylogic
    assert (s.last_disconnect_seconds, s.last_disconnect_status) == (0, False)
    assert s.set_sever_by_name("main") is None and s._connect() is None
    s.close()
    assert not (workdir / "logs").exists()


# ---- start and servers ----

@pytest.mark.parametrize("right", [False, None, 0])
def test_start_without_the_right_builds_everything_and_connects_nowhere(sarnel, errors, workdir,
                                                                       trading_server, right):
    sarnel._usersettings = sarnel_settings(trading_server, auth_sarnel=right)
    sarnel.start()
    assert isinstance(sarnel._holvane, sarnel_module.Holvane)
    assert isinstance(sarnel._limmiter, sarnel_module.Limiter)
    assert sarnel.jarnou.url == sarnel._usersettings.url and sarnel.jarnou.path == ""
    assert sarnel._enabled is False
    assert sarnel.set_sever_by_name("main") is None
    assert sarnel.get_server_list() == (False, Error.MSG011)
    assert sarnel.order(order_object()).errorcode == "MSG011"
    assert errors == ["不允許連線", Error.MSG011, "order " + Error.MSG011]
    sarnel.on_error = None
    assert sarnel.get_server_list() is sarnel._usersettings.sarnel_server_list
    trading_server.quiet(0.1)
    assert trading_server.connections == []
    sarnel.close()
    assert logged(workdir) == ["set_severbyname main begin"]


def test_start_without_a_server_address_reports_and_stays_enabled(sarnel, errors, workdir):
    sarnel._usersettings = sarnel_settings(None, sarnel_default_serverport=7001)
    sarnel.start()
    assert errors == ["不允許連線"] and sarnel._enabled is True
    assert sarnel.get_current_server() == (None, 7001)
    sarnel.close()
    assert logged(workdir) == ["不允許連線"]


def test_start_connects_logs_in_and_registers_each_account(linked, errors, workdir,
                                                          trading_server):
    assert trading_server.logins == ["A123456789"]
    regs = trading_server.registrations
    assert [(r.seq, r.company, r.actno) for r in regs] == [
        ("AB1230001", "F004000", "1234567"), ("AB1230002", "F004001", "7654321")]
    su1 = [f for f in trading_server.connection.frames if f[20:23] == b"SU1"]
    assert [f[10:20] for f in su1] == [b"AB1230001 ", b"AB1230002 "]
    wait_until(lambda: linked.on_connected == [None])
    assert linked.get_current_server() == (trading_server.host, trading_server.port)
    assert linked.order(order_object()).seq == "AB1230003"
    linked.close()
    assert logged(workdir)[:2] == [
        f"connecting to server {trading_server.host} {trading_server.port}", "recv connected"]
    assert errors == []


def test_reconnect_registers_again_under_the_new_prefix(linked, trading_server):
    linked._holvane.reconnect_interval = 0.05
    trading_server.seq_base = "KLMNP"
    trading_server.connection.close()
    regs = trading_server.wait_registrations(4)
    assert [r.seq for r in regs[2:]] == ["KLMNP0003", "KLMNP0004"]
    assert trading_server.wait_logins(2) == ["A123456789"] * 2
    wait_until(lambda: len(linked.on_connected) == 2)
    assert linked.order(order_object()).seq == "KLMNP0005"


def test_server_switch_while_linked_leaves_one_link(linked, errors, trading_server, workdir):
    with FakeTradingServer(seq_base="ZZ999") as other:
        linked._usersettings.sarnel_server_list["other"] = sarnel_module.Server(
            {"name": "other", "ip": other.host, "port": other.port})
        assert linked.set_sever_by_name("other") is True
        other.wait_registrations(2)
        trading_server.connection.wait_peer_closed()
        assert linked.get_current_server() == (other.host, other.port)
        assert booked(linked, other).seq == "ZZ9990005"
        other.quiet(0.1)
        assert len(linked.on_reply) == 1 and other.problems == []
    assert linked.set_sever_by_name("nowhere") is False
    assert errors[-1] == "不存在主機名稱"
    linked.close()
    lines = logged(workdir)
    at = lines.index("set_severbyname other begin")
    assert lines[at + 1:at + 3] == [f"connecting to server {other.host} {other.port}",
                                    "set_severbyname OK"]


def test_start_over_an_open_link_leaves_one_link(linked, trading_server):
    first = linked._holvane
    linked.start()
    trading_server.wait_registrations(4)
    trading_server.connections[0].wait_peer_closed()
    assert first.connected is False and linked._holvane is not first
    booked(linked, trading_server)
    trading_server.quiet(0.1)
    assert len(linked.on_reply) == 1


def test_link_failures_are_reported_once_and_callbacks_get_the_exception(sarnel, errors):
    with FakeTradingServer() as srv:
        settings = sarnel_settings(None, sarnel_server_list=[
            {"name": "gone", "ip": srv.host, "port": srv.port}])
    sarnel._usersettings = settings  # no default server: start() connects nowhere
    sarnel.on_disonnected = Calls()
    sarnel.start()
    del errors[:]
    sarnel._holvane.reconnect_interval = 0.05
    assert sarnel.set_sever_by_name("gone") is True  # the port is closed now: refused
    wait_until(lambda: len(sarnel.on_disonnected) >= 3)
    assert len(errors) == 1 and errors[0].startswith("_holvane_on_error -Exception ")
    assert sarnel.last_disconnect_status is False and sarnel.last_disconnect_seconds > 0
    problem = ValueError("caller's bug")

    def raising():
        raise problem

    sarnel._callback(raising)
    assert errors[-1] is problem  # the exception itself, not its text


def test_a_raising_on_connected_reaches_on_error_as_the_exception(sarnel, errors,
                                                                  trading_server):
    sarnel._usersettings = sarnel_settings(trading_server)

    def raising():
        raise KeyError("boom")

    sarnel.on_connected = raising
    sarnel.start()
    trading_server.wait_registrations(2)
    wait_until(lambda: len(errors) == 1)
    assert isinstance(errors[0], KeyError)


# ---- trading-channel messages ----

def test_reply_and_fill_reach_the_callbacks_with_the_booked_order(linked, errors,
                                                                 trading_server):
    sent = booked(linked, trading_server)
    order = linked.on_reply[0]
    assert (order.orderno, order.orderstatus, order.statuscode) == ("FA001", "委託成功", "0000")
    assert order.seq == sent.seq and linked.on_reply.threads[0] is not threading.current_thread()
    full = dict(exectype="2", matchqty=2, befsqty=2, leavesqty=0, cumqty=2, matchprice="4513.5")
    trading_server.send(tf.fill311_frame(sent.seq, **full))
    wait_until(lambda: len(linked.on_match) == 1)
    match = linked.on_match[0]
    assert (match.orderno, match.matchprice, match.matchqty) == ("FA001", 4513.5, 2)
    assert linked.on_reply[1] is order and order.matchqty == 2
    trading_server.send(tf.fill311_frame(sent.seq, **full))  # again: applied once, silently
    trading_server.send(tf.reply310_frame("", orderno="after"))
    wait_until(lambda: len(linked.on_reply) == 3)
    assert len(linked.on_match) == 1 and order.matchqty == 2 and errors == []


def test_frames_whole_split_several_per_write_and_untransformed(linked, errors, trading_server):
    conn = trading_server.connection
    frames = [tf.reply310_frame("", orderno=f"Y{i}", tradeseq=str(i), note="備註")
              for i in range(3)]
    conn.send(frames[0] + frames[1])
    conn.send_split(frames[2], [1, 49, 51, 7], delay=0.005)
    conn.send(message("310", tf.reply310(orderno="Y3"), transformed=False))
    wait_until(lambda: len(linked.on_reply) == 4)
    assert [r.orderno for r in linked.on_reply] == ["Y0", "Y1", "Y2", "Y3"]
    assert linked.on_reply[0].note == "備註" and errors == []


def test_other_accounts_are_booked_but_not_delivered(linked, errors, trading_server):
    trading_server.send(tf.reply310_frame("", orderno="W1", investoracno="9999999")
                        + tf.fill311_frame("", orderno="W2", investoracno="9999999", execid="E8")
                        + tf.fill311_frame("", orderno="W3", execid="E9"))
    wait_until(lambda: len(linked.on_match) == 1)
    assert [r.orderno for r in linked.on_reply] == ["W3"]
    assert set(linked._replylogic._ordernoData) >= {"W1", "W2", "W3"}
    assert errors == []


@pytest.mark.parametrize("unset", ["on_reply", "on_match"])
def test_a_fill_reaches_the_callback_that_is_set(linked, trading_server, unset):
    setattr(linked, unset, None)
    trading_server.send(tf.fill311_frame("", orderno="U1"))
    kept = linked.on_match if unset == "on_reply" else linked.on_reply
    wait_until(lambda: len(kept) == 1)


def test_big5_outside_characters_become_replacements(linked, errors, trading_server):
    body = tf.body_bytes(tf.reply310(orderno="B1", note="xx")).replace(b"xx", b"\x80\xff")
    trading_server.send(message("310", body))
    wait_until(lambda: len(linked.on_reply) == 1)
    assert linked.on_reply[0].orderno == "B1" and "\ufffd" in linked.on_reply[0].note
    assert errors == []


@pytest.mark.parametrize("frame, report", [
    (message("310", tf.reply310()[:30]), "holvane_on_message -Exception "),
    (message("311", b""), "holvane_on_message -Exception "),
    (message("300", ["x", "y"]), None),
    (message("SU1", ["x"]), None),
    (tf.rejection_frame("", "0000000", "驗章失敗"), None),
], ids=["short reply", "empty body", "domestic code", "SU1", "accepted echo"])
def test_malformed_and_ignored_frames_keep_the_link(linked, errors, workdir, trading_server,
                                                    frame, report):
    trading_server.send(frame)
    trading_server.send(tf.reply310_frame("", orderno="after"))
    wait_until(lambda: len(linked.on_reply) > 0)
    assert [r.orderno for r in linked.on_reply] == ["after"]
    assert [e[:len(report)] for e in errors] == ([report] if report else [])
    linked.close()
    assert sum(line.startswith("holvane_on_message -function b'") for line in logged(workdir)) == 2


@pytest.mark.parametrize("body", [
    tf.body_bytes(["plain", "", "it's", 'say "hi"', "both'\"", "back\\slash", "tab\there",
                   "del\x7f", "委託成功", "\u3000wide"]),
    b"\x80\xff\x01\xa4\x01ok\x01\xa4",   # outside Big5; lead bytes cut by a separator or the end
    b"",
], ids=["quotes, escapes, Big5", "bad bytes", "empty body"])
def test_the_message_line_shows_the_fields_as_python_prints_them(linked, workdir, trading_server,
                                                                  body):
    trading_server.send(message("999", body))
    trading_server.send(tf.reply310_frame("", orderno="after"))
    wait_until(lambda: len(linked.on_reply) == 1)
    linked.close()
    fields = body.decode("big5", "replace").split("\x01")
    assert f"holvane_on_message -function b'999' reply {fields!r}" in logged(workdir)


def test_rejections_reach_on_reply(linked, errors, trading_server):
    linked.order(order_object())
    sent = trading_server.wait_orders(1)[-1]
    trading_server.send(tf.rejection_frame(sent.seq, "0000123", "價格超過漲跌停"))
    trading_server.send(tf.rejection_frame("AB1239999", "0000456", "無此委託"))
    wait_until(lambda: len(linked.on_reply) == 2)
    order, unknown = linked.on_reply
    assert order.statuscode == "9999" and "價格超過漲跌停" in order.orderstatus
    assert unknown is None and errors == []


def test_the_received_sequence_number_finds_the_order_without_its_padding(linked, trading_server):
    # The header's 10-byte field carries "AB1230003 "; the booked order is found.
    sent = booked(linked, trading_server)
    assert sent.seq_field == b"AB1230003 "
    assert linked.on_reply[0] is linked._replylogic._SeqData["AB1230003"]


def test_a_raising_on_reply_does_not_lose_the_fill(linked, errors, trading_server):
    sent = booked(linked, trading_server)

    def raising(record):
        raise ValueError("caller's bug")

    linked.on_reply = raising
    trading_server.send(tf.fill311_frame(sent.seq))
    wait_until(lambda: len(linked.on_match) == 1)
    assert errors == ["holvane_on_message -Exception caller's bug"]


def test_close_during_traffic_reports_nothing(linked, errors, trading_server):
    stop = threading.Event()

    def flood():
        i = 0
        while not stop.is_set():
            try:
                trading_server.connection.send(tf.reply310_frame("", orderno=f"F{i}"))
            except OSError:
                return
            i += 1

    t = threading.Thread(target=flood)
    t.start()
    try:
        wait_until(lambda: len(linked.on_reply) > 20)
        linked.close()
    finally:
        stop.set()
        t.join()
    assert errors == [] and linked._usersettings is None
