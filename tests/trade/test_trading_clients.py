"""What both trading clients (Kovrin, Sarnel) do alike: the module and class,
start and servers, the link, and the trading channel's messages against the
fake trading server. Each test runs once per client (`twin`)."""

import os
import threading

import pytest

from quvo.core.error import Error
from tests.fakes import trade_frames as tf
from tests.fakes.links import (Calls, ErrorsAndLog, HeldConnection, bound, log_lines, sessions,
                               wait_until)
from tests.fakes.tcp_server import send_with_break, stream_breaks
from tests.fakes.trading_server import HEAD_CONNECTING, HEAD_VIPMSG, FakeTradingServer
from tests.trade.clients import KOVRIN, SARNEL, message


def logged(twin, workdir):
    return log_lines(workdir, twin.log)


# ---- the module and the class ----

OWN_NAMES = {
    "kovrin": ("DOrderReply", "DOrderResponse", "Mevark"),
    "sarnel": ("Tolvek", "FOrderReply", "FMatchReply", "FOrderResponse", "FQueryReplyResponse",
               "FQueryMatchResponse", "List"),
}
# How the fill history's documentation names its records.
MATCH_RECORDS = {"kovrin": "List of MatchReply", "sarnel": "List of FMatchReply"}
MODULE_DOCS = {"kovrin": "\n內期交易\n    負責下單,改單,回報接收,回報查詢\n",
               "sarnel": "\n外期交易\n    負責下單,改單,回報接收,回報查詢\n"}


def test_module_namespace_and_class(twin):
    module, cls, records = twin.module, twin.cls, twin.records
    assert module.__doc__ == MODULE_DOCS[twin.name]
    for name in ("Holvane", "ServiceSpec", "Raw", "Server", "Common", "Jarnou", "BackgroundLogger",
                 "Limiter", "Error", "Sign") + OWN_NAMES[twin.name]:
        assert hasattr(module, name), name
    methods = ["start", "_connect", "get_current_server", "get_server_list", "set_sever_by_name",
               "_holvane_on_message", "_holvane_on_connected", "_holvane_on_disconnected",
               "_holvane_on_alive", "_holvane_on_error", "_callback", "order", "replace_order",
               "query_reply", "query_match", "close"]
    assert [n for n in vars(cls) if n in methods] == methods
    assert cls.order.__doc__.startswith(twin.order_title) and cls.close.__doc__ == "關閉物件"
    assert cls.query_match.__doc__.startswith("查詢成交回報")
    assert MATCH_RECORDS[twin.name] in cls.query_match.__doc__
    for callback, record in (("on_reply", "OrderReply"), ("on_match", "MatchReply")):
        assert cls.__annotations__[callback] == f"Optional[Callable[[Any, {records}{record}], None]]"
    assert list(cls.__annotations__) == ["on_error", "on_connected", "on_disonnected",
                                         "on_reply", "on_match"]


def test_a_new_client_holds_its_order_book_and_opens_nothing(twin, workdir):
    c = twin.cls()
    assert (c._usersettings, c._holvane, c.logger, c._enabled) == (None, None, None, False)
    assert (c.on_error, c.on_connected, c.on_disonnected, c.on_reply, c.on_match) == (None,) * 5
    assert isinstance(c._replylogic, twin.logic) and twin.cls()._replylogic is not c._replylogic
    assert (c.last_disconnect_seconds, c.last_disconnect_status) == (0, False)
    assert c.set_sever_by_name("main") is None and c._connect() is None
    c.close()
    assert not (workdir / "logs").exists()


# ---- start and servers ----

@pytest.mark.parametrize("right", [False, None, 0])
def test_start_without_the_right_builds_everything_and_connects_nowhere(twin, client, errors,
                                                                       workdir, trading_server,
                                                                       right):
    client._usersettings = twin.settings(trading_server, **{f"auth_{twin.name}": right})
    client.start()
    assert isinstance(client._holvane, twin.module.Holvane)
    assert isinstance(client._limmiter, twin.module.Limiter)
    assert client.jarnou.url == client._usersettings.url and client.jarnou.path == ""
    assert client._enabled is False
    assert client.set_sever_by_name("main") is None
    assert client.get_server_list() == (False, Error.MSG011)
    assert client.order(twin.order()).errorcode == "MSG011"
    assert errors == ["不允許連線", Error.MSG011, twin.order_report + Error.MSG011]
    client.on_error = None
    assert client.get_server_list() is getattr(client._usersettings, f"{twin.name}_server_list")
    trading_server.quiet(0.1)
    assert trading_server.connections == []
    client.close()
    assert logged(twin, workdir) == ["set_severbyname main begin"]


def test_start_without_a_server_address_reports_and_stays_enabled(twin, client, errors, workdir):
    client._usersettings = twin.settings(None, **{f"{twin.name}_default_serverport": 7001})
    client.start()
    assert errors == ["不允許連線"] and client._enabled is True
    assert client.get_current_server() == (None, 7001)
    order = twin.order()
    response = client.order(order)
    assert (response.errorcode, response.errormsg) == ("MSG014", Error.MSG014)
    client.close()
    assert logged(twin, workdir) == ["不允許連線", f"order {order} begin"]


# The function code of a message each client fails on when its body is empty.
FAILING_CODE = {"kovrin": "300", "sarnel": "311"}


def test_a_report_reaches_on_error_before_its_log_line(twin, client, monkeypatch):
    reports = ErrorsAndLog()
    monkeypatch.setattr(twin.module, "BackgroundLogger", reports.as_logger_class)
    client.on_error = reports.on_error
    client._usersettings = twin.settings(None)
    client.start()
    code = FAILING_CODE[twin.name]
    client._holvane_on_message(message(code, b""))
    failure = reports.said[-1][1]
    assert failure.startswith("holvane_on_message -Exception ")
    assert reports.said == [("error", "不允許連線"), ("log", "不允許連線"),
                            ("log", f"holvane_on_message -function b'{code}' reply ['']"),
                            ("error", failure), ("log", failure)]


def test_start_connects_logs_in_and_registers_each_account(twin, linked, errors, workdir,
                                                          trading_server):
    assert trading_server.logins == ["A123456789"]
    regs = trading_server.registrations
    assert [(r.seq, r.company, r.actno) for r in regs] == [
        ("AB1230001", "F004000", "1234567"), ("AB1230002", "F004001", "7654321")]
    su1 = [f for f in trading_server.connection.frames if f[20:23] == b"SU1"]
    assert [f[10:20] for f in su1] == [b"AB1230001 ", b"AB1230002 "]
    wait_until(lambda: linked.on_connected == [None])
    assert linked.get_current_server() == (trading_server.host, trading_server.port)
    assert linked.order(twin.order()).seq == "AB1230003"
    linked.close()
    assert logged(twin, workdir)[:2] == [
        f"connecting to server {trading_server.host} {trading_server.port}", "recv connected"]
    assert errors == []


def test_a_connect_answer_without_accounts_sets_the_prefix_only(twin, client, trading_server):
    twin.start_linked(client, trading_server, registrations=0, accounts=[])
    wait_until(lambda: client._replylogic._beginseq == "AB123")
    trading_server.quiet(0.1)
    assert trading_server.registrations == []


def test_reconnect_registers_again_under_the_new_prefix(twin, linked, trading_server):
    linked._holvane.reconnect_interval = 0.05
    trading_server.seq_base = "KLMNP"
    trading_server.connection.close()
    linked.on_connected.wait(2)
    regs = trading_server.wait_registrations(4)
    assert [r.seq for r in regs[2:]] == ["KLMNP0003", "KLMNP0004"]
    assert trading_server.wait_logins(2) == ["A123456789"] * 2
    assert linked.order(twin.order()).seq == "KLMNP0005"


@pytest.mark.parametrize("when", ["first connection", "reconnection"])
def test_before_the_login_frame_orders_and_changes_are_refused(twin, client, errors, workdir,
                                                               trading_server, monkeypatch, when):
    # The link is up, but the connected handler has not written the login
    # frame yet: an order or a change is refused as when the link is down,
    # and nothing is booked or written.
    held = HeldConnection(armed=when == "first connection")
    monkeypatch.setattr(twin.module, "BackgroundLogger", held.as_logger_class)
    client._usersettings = twin.settings(trading_server)
    watch = sessions(client)
    client.start()
    if when == "reconnection":
        watch.wait(1)
        trading_server.wait_registrations(2)
        client._holvane.reconnect_interval = 0.05
        held.arm()
        trading_server.connection.close()
    assert held.entered.wait(bound(5)), "the connected handler never ran"
    assert client._holvane.connected
    del errors[:]                                   # the link's loss, when it reconnects
    order, change = twin.order(), twin.change()
    for response in (client.order(order), client.replace_order(change)):
        assert (response.errorcode, response.errormsg, response.issend) == (
            "MSG014", Error.MSG014, False)
    assert errors == [twin.order_report + Error.MSG014, "replace_order - " + Error.MSG014]
    assert dict(client._replylogic._SeqData) == {}
    assert held.lines[-3:] == ["recv connected", f"order {order} begin",
                               f"replace_order {change} begin"]
    registered, begun = len(trading_server.registrations), watch.count
    held.release()
    watch.wait(begun + 1)
    trading_server.wait_registrations(registered + 2)    # after the connect answer
    response = client.order(twin.order())
    assert response.issend is True
    conn = trading_server.connection
    wait_until(lambda: conn.frames and conn.frames[-1][10:20].rstrip() == response.seq.encode(),
               what="the order")
    assert conn.frames_before(HEAD_CONNECTING) == 0
    assert [f[20:23] for f in conn.frames[1:]] == [b"SU1", b"SU1", twin.request.encode()]


# Cycles of the start/close test; more by hand: QUVO_CYCLES=200.
CYCLES = int(os.environ.get("QUVO_CYCLES", "25"))


def test_start_close_cycles_with_a_thread_ordering_log_in_first_on_every_connection(
        twin, client, trading_server):
    # A thread places orders while the link opens and while it reconnects:
    # refused until the connection's login frame is written, then sent on
    # that connection. Each start connects at its first attempt, every
    # connection reads the login frame before anything else, and every order
    # reported sent was read after it.
    dropped = Calls()
    client.on_disonnected = dropped
    watch = sessions(client)
    sent, refused = [], set()
    for n in range(1, CYCLES + 1):
        # close() let the settings go; no per-minute limit
        client._usersettings = twin.settings(trading_server, **{f"{twin.name}_limit_counts": 0})
        stop = threading.Event()

        def churn():
            while not stop.is_set():
                response = client.order(twin.order())
                if response.issend:
                    sent.append(response.seq.encode())
                else:
                    refused.add(response.errorcode)

        t = threading.Thread(target=churn)
        try:
            client.start()
            client._holvane.reconnect_interval = 0.05
            t.start()
            watch.wait(2 * n - 1, timeout=4)                         # a retry would come 5 s later
            trading_server.wait_registrations(4 * n - 2)
            trading_server.wait_connection(2 * n - 1).close()       # the writer goes on meanwhile
            # a failed attempt retries after 0.05 s: this bounds a hang only
            watch.wait(2 * n, timeout=10)
            trading_server.wait_registrations(4 * n)
        finally:
            stop.set()
            if t.is_alive():
                t.join(bound(5))
        client.close()
    connections = trading_server.connections
    assert len(connections) == len(trading_server.logins) == 2 * CYCLES
    assert [conn.frames_before(HEAD_CONNECTING) for conn in connections] == [0] * len(connections)
    assert len(dropped) == CYCLES

    def read_after_login():
        return {f[10:20].rstrip() for conn in connections for f in list(conn.frames)[1:]
                if f[20:23] == twin.request.encode()}

    wait_until(lambda: read_after_login() >= set(sent), what="every order reported sent")
    assert sent and refused <= {"MSG011", "MSG014", "MSG016"}


def test_server_switch_while_linked_leaves_one_link(twin, linked, errors, trading_server, workdir):
    with FakeTradingServer(seq_base="ZZ999") as other:
        getattr(linked._usersettings, f"{twin.name}_server_list")["other"] = twin.module.Server(
            {"name": "other", "ip": other.host, "port": other.port})
        assert linked.set_sever_by_name("other") is True
        linked.on_connected.wait(2)
        other.wait_registrations(2)
        trading_server.connection.wait_peer_closed()
        assert linked.get_current_server() == (other.host, other.port)
        assert twin.booked(linked, other).seq == "ZZ9990005"
        other.quiet(0.1)
        assert len(linked.on_reply) == 1 and other.problems == []
    assert linked.set_sever_by_name("nowhere") is False
    assert errors[-1] == "不存在主機名稱"
    linked.close()
    lines = logged(twin, workdir)
    at = lines.index("set_severbyname other begin")
    assert lines[at + 1] == f"connecting to server {other.host} {other.port}"
    # The link thread's own lines ("recv connected") may come in between.
    assert "set_severbyname OK" in lines[at + 2:]


def test_start_over_an_open_link_leaves_one_link(twin, linked, trading_server):
    first = linked._holvane
    linked.start()
    linked.on_connected.wait(2)
    trading_server.wait_registrations(4)
    trading_server.connections[0].wait_peer_closed()
    assert first.connected is False and linked._holvane is not first
    twin.booked(linked, trading_server)
    trading_server.quiet(0.1)
    assert len(linked.on_reply) == 1


@pytest.mark.parametrize("name", list(stream_breaks(HEAD_VIPMSG)))
def test_a_broken_stream_is_reported_once_and_the_accounts_registered_again(twin, linked, errors,
                                                                           trading_server, name):
    linked._holvane.reconnect_interval = 0.05
    linked.on_disonnected = Calls()
    replies = b"".join(twin.reply(orderno=f"B{i}") for i in range(2))
    lost = b"".join(twin.reply(orderno=f"L{i}") for i in range(200))
    send_with_break(trading_server.connection, replies, stream_breaks(HEAD_VIPMSG)[name], lost)
    linked.on_connected.wait(2)
    regs = trading_server.wait_registrations(4)
    assert [(r.company, r.actno) for r in regs[2:]] == [(r.company, r.actno) for r in regs[:2]]
    trading_server.send(b"".join(twin.reply(orderno=f"A{i}") for i in range(2)))
    wait_until(lambda: len(linked.on_reply) == 4, what="the replies after the reconnection")
    assert [r.orderno for r in linked.on_reply] == ["B0", "B1", "A0", "A1"]
    assert len(errors) == 1 and len(linked.on_disonnected) == 1
    assert errors[0].startswith("_holvane_on_error -Exception malformed frame: head 0x")


def test_first_link_failure_is_reported_once(twin, client, errors):
    with FakeTradingServer() as srv:
        settings = twin.settings(None, **{f"{twin.name}_server_list": [
            {"name": "gone", "ip": srv.host, "port": srv.port}]})
    client._usersettings = settings  # no default server: start() connects nowhere
    client.on_disonnected = Calls()
    client.start()
    del errors[:]
    client._holvane.reconnect_interval = 0.05
    assert client.set_sever_by_name("gone") is True  # the port is closed now: refused
    wait_until(lambda: len(client.on_disonnected) >= 3)
    assert len(errors) == 1 and errors[0].startswith("_holvane_on_error -Exception ")
    assert client.last_disconnect_status is False and client.last_disconnect_seconds > 0


# ---- trading-channel messages ----

def test_reply_and_fill_reach_the_callbacks_with_the_booked_order(twin, linked, errors,
                                                                 trading_server):
    sent = twin.booked(linked, trading_server)
    order = linked.on_reply[0]
    assert (order.orderno, order.orderstatus, order.statuscode) == (twin.orderno, "委託成功", "0000")
    assert order.seq == sent.seq and order.rawstatus == "12"
    assert linked.on_reply.threads[0] is not threading.current_thread()
    full = dict(exectype="2", matchqty=2, befsqty=2, leavesqty=0, cumqty=2, matchprice="4513.5")
    trading_server.send(twin.fill(sent.seq, **full))
    wait_until(lambda: len(linked.on_match) == 1)
    match = linked.on_match[0]
    assert (match.orderno, match.matchprice, match.matchqty) == (twin.orderno, 4513.5, 2)
    assert linked.on_reply[1] is order and order.matchqty == 2
    assert order.orderstatus == "完全成交"
    trading_server.send(twin.fill(sent.seq, **full))  # the same fill again: applied once
    trading_server.send(twin.reply(orderno="after"))
    wait_until(lambda: len(linked.on_reply) == 3)
    assert len(linked.on_match) == 1 and order.matchqty == 2
    if twin.repeat_fill_reported:
        assert len(errors) == 1 and errors[0].startswith("holvane_on_message -Exception ")
    else:
        assert errors == []


def test_a_changes_reply_is_told_from_the_orders_reply(twin, linked, trading_server):
    # A domestic record keeps the order's seq and marks the change's reply in
    # its trail; a foreign one takes the seq of the change the reply answers.
    sent = twin.booked(linked, trading_server)
    order = linked.on_reply[0]
    change = linked.replace_order(twin.change(orderno=twin.orderno, replacetype="m",
                                              ordertype="L", price=17010, ordercondition="R"))
    assert change.issend is True and change.seq != sent.seq
    asked = trading_server.wait_orders(2)[-1]
    trading_server.send(twin.answer(asked.seq, orderno=twin.orderno, exectype="m",
                                    **twin.accepted))
    wait_until(lambda: len(linked.on_reply) == 2)
    assert linked.on_reply[1] is order and order.orderstatus == "改價成功"
    if twin is KOVRIN:
        assert (order.seq, order.rawstatus) == (sent.seq, "13E")
    else:
        assert order.seq == change.seq == asked.seq


def test_frames_whole_split_several_per_write_and_untransformed(twin, linked, errors,
                                                               trading_server):
    conn = trading_server.connection
    frames = [twin.reply(orderno=f"Y{i}", tradeseq=str(i), note="備註") for i in range(3)]
    conn.send(frames[0] + frames[1])
    conn.send_split(frames[2], [1, 49, 51, 7], delay=0.005)
    conn.send(message(twin.reply_code, twin.reply_fields(orderno="Y3"), transformed=False))
    wait_until(lambda: len(linked.on_reply) == 4)
    assert [r.orderno for r in linked.on_reply] == ["Y0", "Y1", "Y2", "Y3"]
    assert linked.on_reply[0].note == ("備註" if twin.reply_note else "") and errors == []


def test_orders_placed_elsewhere_and_other_accounts(twin, linked, errors, trading_server):
    trading_server.send(twin.reply(orderno="W1", investoracno="9999999")
                        + twin.reply(orderno="W2")
                        + twin.fill(orderno="W4", investoracno="9999999", execid="E8")
                        + twin.fill(orderno="W3", execid="E9", befsqty=2, leavesqty=1, cumqty=1,
                                    matchqty=1))
    wait_until(lambda: len(linked.on_match) == 1)
    assert [r.orderno for r in linked.on_reply] == ["W2", "W3"]
    # The other account's orders are booked anyway.
    assert set(linked._replylogic._ordernoData) >= {"W1", "W2", "W3", "W4"}
    assert linked.on_reply[1].orderstatus == "部份成交"
    assert errors == []


@pytest.mark.parametrize("unset", ["on_reply", "on_match"])
def test_a_fill_reaches_the_callback_that_is_set(twin, linked, errors, trading_server, unset):
    setattr(linked, unset, None)
    trading_server.send(twin.fill(orderno="U1"))
    kept = linked.on_match if unset == "on_reply" else linked.on_reply
    wait_until(lambda: len(kept) == 1)
    # The next frame's delivery shows the first one was handled to its end.
    trading_server.send(twin.fill(orderno="U2", execid="E2"))
    wait_until(lambda: len(kept) == 2)
    assert errors == []


def test_big5_outside_characters_become_replacements(twin, linked, errors, trading_server):
    body = tf.body_bytes(twin.reply_fields(orderno="B1", note="xx")).replace(b"xx", b"\x80\xff")
    trading_server.send(message(twin.reply_code, body))
    wait_until(lambda: len(linked.on_reply) == 1)
    assert linked.on_reply[0].orderno == "B1"
    assert ("\ufffd" in linked.on_reply[0].note) is twin.reply_note
    assert errors == []


@pytest.mark.parametrize("body", [
    tf.body_bytes(["plain", "", "it's", 'say "hi"', "both'\"", "back\\slash", "tab\there",
                   "del\x7f", "委託成功", "\u3000wide"]),
    b"\x80\xff\x01\xa4\x01ok\x01\xa4",   # outside Big5; lead bytes cut by a separator or the end
    b"",
], ids=["quotes, escapes, Big5", "bad bytes", "empty body"])
def test_the_message_line_shows_the_fields_as_python_prints_them(twin, linked, workdir,
                                                                  trading_server, body):
    trading_server.send(message("999", body))
    trading_server.send(twin.reply(orderno="after"))
    wait_until(lambda: len(linked.on_reply) == 1)
    linked.close()
    fields = body.decode("big5", "replace").split("\x01")
    assert f"holvane_on_message -function b'999' reply {fields!r}" in logged(twin, workdir)


class LineList(list):
    def log(self, text):
        self.append(text)

    def close(self):
        pass


@pytest.mark.parametrize("how", ["class log replaced", "another logger"])
def test_the_message_line_reaches_a_logger_that_is_not_the_library_one(twin, linked,
                                                                       trading_server,
                                                                       monkeypatch, how):
    lines = LineList()
    if how == "another logger":
        linked.logger = lines
    else:
        monkeypatch.setattr(type(linked.logger), "log", lambda self, text: lines.log(text))
    trading_server.send(message("999", ["a", "委託"]))
    trading_server.send(twin.reply(orderno="after"))
    wait_until(lambda: len(linked.on_reply) == 1)
    assert "holvane_on_message -function b'999' reply ['a', '委託']" in lines


FAILED = "holvane_on_message -Exception "
MALFORMED = [
    # (client, frame, what on_error gets)
    (KOVRIN, message("300", tf.reply300()[:35]), FAILED, "35 fields"),
    (KOVRIN, message("300", b""), FAILED, "empty body"),
    (KOVRIN, message("301", tf.fill301(matchqty="two")), FAILED, "bad quantity"),
    (KOVRIN, message("310", ["x", "y"]), None, "foreign code"),
    (SARNEL, message("310", tf.reply310()[:30]), FAILED, "short reply"),
    (SARNEL, message("311", b""), FAILED, "empty body"),
    (SARNEL, message("300", ["x", "y"]), None, "domestic code"),
    (SARNEL, message("SU1", ["x"]), None, "SU1"),
] + [(twin, tf.rejection_frame("", "0000000", "驗章失敗"), None, "accepted echo")
     for twin in (KOVRIN, SARNEL)]


@pytest.mark.parametrize("twin, frame, report", [
    pytest.param(twin, frame, report, id=f"{twin}-{name}")
    for twin, frame, report, name in MALFORMED], indirect=["twin"])
def test_malformed_and_ignored_frames_keep_the_link(twin, linked, errors, workdir, trading_server,
                                                    frame, report):
    trading_server.send(frame)
    trading_server.send(twin.reply(orderno="after"))
    wait_until(lambda: len(linked.on_reply) > 0)
    assert [r.orderno for r in linked.on_reply] == ["after"]
    assert [e[:len(report)] for e in errors] == ([report] if report else [])
    linked.close()
    lines = logged(twin, workdir)
    assert sum(line.startswith("holvane_on_message -function b'") for line in lines) == 2


def test_rejections_reach_on_reply(twin, linked, errors, trading_server):
    linked.order(twin.order())
    sent = trading_server.wait_orders(1)[-1]
    trading_server.send(tf.rejection_frame(sent.seq, "0000123", "價格超過漲跌停"))
    trading_server.send(tf.rejection_frame("AB1239999", "0000456", "無此委託"))
    wait_until(lambda: len(linked.on_reply) == 2)
    order, unknown = linked.on_reply
    assert order.statuscode == "9999" and "價格超過漲跌停" in order.orderstatus
    assert unknown is None and errors == []


def test_the_received_sequence_number_finds_the_order_without_its_padding(twin, linked,
                                                                         trading_server):
    # The header's 10-byte field carries "AB1230003 "; the booked order is found.
    sent = twin.booked(linked, trading_server)
    assert sent.seq_field == b"AB1230003 "
    assert linked.on_reply[0] is linked._replylogic._SeqData["AB1230003"]


def test_a_raising_on_reply_does_not_lose_the_fill(twin, linked, errors, trading_server):
    sent = twin.booked(linked, trading_server)

    def raising(record):
        raise ValueError("caller's bug")

    linked.on_reply = raising
    trading_server.send(twin.fill(sent.seq))
    wait_until(lambda: len(linked.on_match) == 1)
    assert errors == ["holvane_on_message -Exception caller's bug"]


def test_close_during_traffic_reports_nothing(twin, linked, errors, trading_server):
    stop = threading.Event()

    def flood():
        i = 0
        while not stop.is_set():
            try:
                trading_server.connection.send(twin.reply(orderno=f"F{i}"))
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
