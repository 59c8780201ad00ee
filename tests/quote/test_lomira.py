"""Lomira, the domestic quote client, against the fake domestic quote server."""
import gc
import os
import pathlib
import signal
import subprocess
import sys
import threading

import pytest

import quvo
import quvo.quote.lomira as lomira_module
from quvo.core.error import Error
from quvo.core.holvane import Holvane
from quvo.quote.lomira import Format, Lomira
from quvo.quote.vorlen import (DIndexData, DTickDataBeforeBidOffer, DTickDataBeforeTrade,
                               DTickDataBidOffer, DTickDataHighLow, DTickDataOpen, DTickDataTrade)
from tests.fakes.links import Calls, bound, log_lines, wait_until
from tests.fakes.quote_server import DomesticQuoteServer, Item

REG, UNREG = b" ", b"!"


@pytest.fixture
def client(make_client, domestic_server):
    return make_client(Lomira, "lomira", domestic_server)


def plain(head, code, kind, productid):
    return Item(head, (code, kind, productid))


def xitem(head, code, kind, productid):
    return Item(head, ("PT", code, kind, productid), x=True)


# ---- module, class and state ----

def test_format_codes_and_class_declarations():
    assert (Format.I020_HEAD, Format.I021_HEAD, Format.I022_HEAD, Format.I023_HEAD) == (
        {"21", "51"}, {"25", "55"}, {"27", "57"}, {"26", "56"})
    assert (Format.I060_HEAD, Format.I080_HEAD, Format.I082_HEAD) == ({"15"}, {"22", "52"}, {"28", "58"})
    assert [Format.I020, Format.I021, Format.I022, Format.I023, Format.I060, Format.I080,
            Format.I082] == ["20", "21", "22", "23", "60", "80", "82"]
    assert [Format.X010, Format.X020, Format.X021, Format.X060, Format.X080] == [
        "X010", "X020", "X021", "X060", "X080"]
    assert lomira_module.__doc__ == "內期行情\n   註冊接收即時和查詢"
    assert list(Lomira.__annotations__) == [
        "on_error", "on_connected", "on_disonnected", "on_tick_data_trade", "on_tick_data_high_low",
        "on_index_data", "on_tick_data_bid_offer", "on_tick_data_before_trade",
        "on_tick_data_before_bid_offer", "on_tick_data_open"]
    assert all(getattr(Lomira, name) is None for name in Lomira.__annotations__)
    for name in ("Holvane", "QuoteSpec", "Raw", "Common", "Error", "BackgroundLogger",
                 "DTickDataTrade", "queue", "os", "time", "struct", "Tuple"):
        assert hasattr(lomira_module, name), name


def test_a_new_client_holds_its_own_empty_state():
    a, b = Lomira(), Lomira()
    assert (a._usersettings, a._holvane, a.logger, a._enabled, a.on_error) == (None, None, None, False, None)
    assert (a.timeoutinterval, a.last_disconnect_seconds, a.last_disconnect_status) == (30, 0, False)
    for p in ("i020", "i021", "i022", "i023", "i060", "i080", "i082"):
        assert getattr(a, p + "_queue").empty() and getattr(a, p + "_temp") is None
        assert getattr(a, p + "_subscribes") == []
        assert getattr(a, p + "_subscribes") is not getattr(b, p + "_subscribes")
        assert getattr(a, p + "_queue") is not getattr(b, p + "_queue")


def test_a_data_callback_set_on_the_class_reaches_clients_without_their_own():
    a, b = Lomira(), Lomira()
    got = Calls()
    try:
        Lomira.on_tick_data_trade = got
        b.on_tick_data_trade = None
        frame = DomesticQuoteServer.real_frame(["21x@1"])
        a._holvane_on_message(frame)   # not started: handlers do nothing
        assert got == []
    finally:
        Lomira.on_tick_data_trade = None


@pytest.mark.parametrize("call", [
    lambda c: c.subscribe_trade_bid_offer(), lambda c: c.subscribe_index_data("I"),
    lambda c: c.query_tick_data_trade("A", "B"), lambda c: c.set_sever_by_name(),
    lambda c: c.subscribe_open(product="TXFL6"), lambda c: c.get_server_list(1)])
def test_wrong_arguments_raise_type_error_before_running(call):
    c = Lomira()
    c.on_error = Calls()
    with pytest.raises(TypeError):
        call(c)
    assert c.on_error == []


def test_arguments_by_name():
    c = Lomira()
    assert c.subscribe_index_data(kind="I", index="TAIEX") == (False, Error.MSG011)
    assert c.set_sever_by_name(servername="a") == (False, Error.MSG011)
    assert c.query_tick_data_trade(productid="TXFL6").error == Error.MSG011


# ---- subscriptions ----

SUBSCRIPTION_FRAMES = [
    ("subscribe_trade_bid_offer", ("TXFL6",), [plain(REG, c, "1", "TXFL6") for c in ("20", "80", "22", "82")],
     ["i020", "i080", "i022", "i082"]),
    ("subscribe_trade_bid_offer", ("TXFLX6",), [xitem(REG, "X020", "1", "TXFLX6"), xitem(REG, "X080", "1", "TXFLX6")],
     ["i020", "i080", "i022", "i082"]),
    ("subscribe_trade_bid_offer", ("TXFlx6",), None, None),   # lower case x: X test passes, kind refused
    ("subscribe_trade_bid_offer", ("TXFX6",), [plain(REG, c, "1", "TXFX6") for c in ("20", "80", "22", "82")],
     ["i020", "i080", "i022", "i082"]),
    ("subscribe_high_low", ("TXO18000L6",), [plain(REG, "21", "2", "TXO18000L6")], ["i021"]),
    ("subscribe_high_low", ("MXFX6A",), [plain(REG, "21", "1", "MXFX6A")], ["i021"]),
    ("subscribe_high_low", ("MXFLX7",), [xitem(REG, "X021", "1", "MXFLX7")], ["i021"]),
    ("subscribe_open", ("TXFL6",), [plain(REG, "23", "1", "TXFL6")], ["i023"]),
    ("subscribe_open", ("TXFLX6",), [plain(REG, "23", "1", "TXFLX6")], ["i023"]),
    ("subscribe_index_data", ("I", "TAIEX"), [plain(REG, "60", "I", "TAIEX")], ["i060"]),
    ("subscribe_index_data", ("I", "TAIEx9"), [xitem(REG, "X060", "I", "TAIEx9")], ["i060"]),
]


@pytest.mark.parametrize("method, args, frames, lists", SUBSCRIPTION_FRAMES)
def test_subscription_frames_and_lists(client, domestic_server, method, args, frames, lists):
    result = getattr(client, method)(*args)
    if frames is None:
        assert result[0] is False and result[1].startswith("註冊發生失敗 ")
        assert all(getattr(client, p + "_subscribes") == [] for p in ("i020", "i080"))
        return
    assert result == (True, "")
    assert domestic_server.wait_items(len(frames)) == frames
    productid = args[-1]
    for p in ("i020", "i021", "i022", "i023", "i060", "i080", "i082"):
        assert getattr(client, p + "_subscribes") == ([productid] if p in lists else [])
    # ... and the unsubscription sends the same codes with the unregister head
    unsub = "un" + method
    assert getattr(client, unsub)(*args) == (True, "")
    undo = [Item(UNREG, f.fields, f.x) for f in frames]
    assert domestic_server.wait_items(2 * len(frames))[len(frames):] == undo
    assert all(getattr(client, p + "_subscribes") == [] for p in lists)


def test_duplicates_resend_and_unknown_unsubscriptions_still_send(client, domestic_server):
    assert client.subscribe_high_low("TXFL6") == (True, "")
    assert client.subscribe_high_low("TXFL6") == (True, "")
    assert client.i021_subscribes == ["TXFL6"]
    assert client.unsubscribe_open("MXFA7") == (True, "")
    assert [(i.head, i.type) for i in domestic_server.wait_items(3)] == [(REG, "21"), (REG, "21"), (UNREG, "23")]


def test_limits_count_each_list_on_its_own(make_client, domestic_server):
    c = make_client(Lomira, "lomira", domestic_server, lomria_max_reg_counts=2)
    assert c.subscribe_trade_bid_offer("TXFL6") == (True, "")
    assert c.subscribe_trade_bid_offer("MXFL6") == (True, "")
    sent = len(domestic_server.wait_items(8))
    for productid in ("TXFA7", "TXFL6"):   # full: a product already in the list too
        assert c.subscribe_trade_bid_offer(productid) == (False, Error.MSG013)
    assert c.subscribe_high_low("TXFL6") == (True, "")
    assert c.errors == [Error.MSG013, Error.MSG013]
    # The one frame after the refusals comes next: they sent nothing.
    assert [(i.head, i.type) for i in domestic_server.wait_items(sent + 1)[sent:]] == [(REG, "21")]
    zero = make_client(Lomira, "lomira", domestic_server, lomria_max_reg_counts=0)
    assert zero.subscribe_index_data("I", "TAIEX") == (False, Error.MSG013)


DISABLED_CALLS = [
    ("subscribe_trade_bid_offer", ("TXFL6",), (False, Error.MSG011)),
    ("unsubscribe_high_low", ("TXFL6",), (False, Error.MSG011)),
    ("subscribe_index_data", ("I", "TAIEX"), (False, Error.MSG011)),
    ("set_sever_by_name", ("a",), (False, Error.MSG011)),
    ("get_server_list", (), (False, Error.MSG011)),
    ("get_current_server", (), (False, Error.MSG011)),
]


@pytest.mark.parametrize("state", ["new", "without the right", "closed"])
def test_a_disabled_client_refuses_everything(make_client, domestic_server, workdir, state):
    if state == "new":
        c = make_client(Lomira, "lomira", domestic_server, start=False)
    elif state == "without the right":
        c = make_client(Lomira, "lomira", domestic_server, auth_lomira=False, connected=False)
    else:
        c = make_client(Lomira, "lomira", domestic_server)
        c.subscribe_open("TXFL6")
        c.close()
    c.errors.clear()
    for method, args, expected in DISABLED_CALLS:
        assert getattr(c, method)(*args) == expected, method
    assert c.query_index_data("TAIEX").error == Error.MSG011
    assert c.get_subscribe_trade_bid_offer() == [] and c.get_subscribe_open() == []
    assert c.errors == [Error.MSG011] * (len(DISABLED_CALLS) + 1)
    c.on_error = None
    assert c.subscribe_open("TXFL6") == (False, Error.MSG011)
    if state == "without the right":
        assert c._holvane.thread is None            # no connection was ever started
        assert domestic_server.connections == []


def test_an_id_without_a_kind_fails_only_its_own_operation(client, domestic_server):
    ok, text = client.subscribe_high_low("??")
    assert ok is False and text.startswith("註冊發生失敗 ") and "??" in text
    assert client.errors[-1].startswith("subscribe_highlow -Exception ")
    assert client.subscribe_high_low("TXFL6") == (True, "")
    ok, text = client.unsubscribe_trade_bid_offer(123)
    assert ok is False and text.startswith("反註冊發生錯誤 ")


def test_getters_hand_out_the_live_lists(client, domestic_server):
    client.subscribe_trade_bid_offer("TXFL6")
    client.subscribe_index_data("I", "TAIEX")
    lst = client.get_subscribe_trade_bid_offer()
    assert lst is client.i020_subscribes and lst == ["TXFL6"]
    assert client.get_subscribe_index_data() == ["TAIEX"]
    assert client.get_subscribe_highlow() == [] and client.get_subscribe_open() == []
    lst.append("MXFL6")
    assert client.i020_subscribes == ["TXFL6", "MXFL6"]
    client.close()
    assert lst == ["TXFL6", "MXFL6"] and client.i020_subscribes == []


def test_log_lines_of_subscriptions(make_client, domestic_server, workdir):
    c = make_client(Lomira, "lomira", domestic_server)
    c.subscribe_trade_bid_offer("TXFL6")
    c.subscribe_index_data("I", "TAIEX")
    c.close()
    lines = log_lines(workdir, "lomira.txt")
    assert lines[0] == f"connecting to server 127.0.0.1 {domestic_server.port}"
    assert "subscribe_tradebidoffer productidTXFL6 begin" in lines
    assert "subscribe_tradebidoffer productidTXFL6 finished" in lines
    assert "subscribe_indexdata kindI indexTAIEX fineshed" in lines


# ---- real-time packages ----

STREAMS = [  # code, record class, callback
    ("21", DTickDataTrade, "on_tick_data_trade"),
    ("51", DTickDataTrade, "on_tick_data_trade"),
    ("X020", DTickDataTrade, "on_tick_data_trade"),
    ("25", DTickDataHighLow, "on_tick_data_high_low"),
    ("X021", DTickDataHighLow, "on_tick_data_high_low"),
    ("27", DTickDataBeforeTrade, "on_tick_data_before_trade"),
    ("26", DTickDataOpen, "on_tick_data_open"),
    ("56", DTickDataOpen, "on_tick_data_open"),
    ("15", DIndexData, "on_index_data"),
    ("X060", DIndexData, "on_index_data"),
    ("22", DTickDataBidOffer, "on_tick_data_bid_offer"),
    ("X080", DTickDataBidOffer, "on_tick_data_bid_offer"),
    ("28", DTickDataBeforeBidOffer, "on_tick_data_before_bid_offer"),
    ("58", DTickDataBeforeBidOffer, "on_tick_data_before_bid_offer"),
]


@pytest.mark.parametrize("code, record, callback", STREAMS)
def test_each_stream_reaches_its_callback_as_its_record(client, domestic_server, code, record, callback):
    got = {name: Calls() for name in {s[2] for s in STREAMS}}
    for name, calls in got.items():
        setattr(client, name, calls)
    conn = domestic_server.connection
    # the package in the middle of a frame, and last in a frame (its fields
    # never carry the frame's terminator)
    conn.send(domestic_server.real_frame(
        [domestic_server.package(code, ["TXFL6", "台指", "1"]), "99x@y"], lead="lead|ignored"))
    conn.send(domestic_server.real_frame([domestic_server.package(code, ["TXFL6", "2"])]))
    records = got[callback].wait(2)
    assert [type(r) for r in records] == [record, record]
    assert [r.fields for r in records] == [["TXFL6", "台指", "1"], ["TXFL6", "2"]]
    assert all(calls == [] for name, calls in got.items() if name != callback)
    assert got[callback].threads[0] is not threading.current_thread()


def test_packages_split_across_writes_arrive_in_order(client, domestic_server):
    trades, index = Calls(), Calls()
    client.on_tick_data_trade, client.on_index_data = trades, index
    frames = b"".join(
        domestic_server.real_frame([f"21TXFL6@{i}", f"15TAIEX@{i}", "25skip@me"]) for i in range(200))
    domestic_server.connection.send_split(frames, range(7, len(frames), 97), delay=0)
    trades.wait(200)
    index.wait(200)
    assert [r.fields[1] for r in trades] == [str(i) for i in range(200)]
    assert [r.fields for r in index][-1] == ["TAIEX", "199"]


@pytest.mark.parametrize("body, delivered", [
    (b"21TXFL6@1", 0),                          # no "|": nothing
    (b"|21TXFL6@1|21|21TXFL6@2", 3),            # an empty-detail package is delivered as [""]
    (b"|21TXFL6@1|99TXFL6@2|X099x|21", 1),       # unknown codes pass; a last end package too
    (b"|20TXFL6@1|23a|60b|80c|82d", 0),          # request codes are no received codes
])
def test_what_a_real_time_body_delivers(client, domestic_server, body, delivered):
    from tests.fakes.tcp_server import frame
    trades = Calls()
    client.on_tick_data_trade = trades
    domestic_server.connection.send(frame(b"#", body) + frame(b"#", b"|21TXFL6@end"))
    wait_until(lambda: len(trades) and trades[-1].fields == ["TXFL6", "end"])
    assert len(trades) == delivered + 1
    assert client.errors == []


def test_unset_callbacks_build_nothing(client, domestic_server):
    index = Calls()
    client.on_index_data = index
    # a trade package no callback wants is passed over, even one no record would take
    domestic_server.connection.send(domestic_server.real_frame(["21a@b", "15TAIEX@1"]))
    assert index.wait(1)[0].fields == ["TAIEX", "1"]


@pytest.mark.parametrize("frame_bytes, text", [
    (DomesticQuoteServer.real_frame(["21a@1", "21b@2"])[:-3] + b"\xff\xfe\n", "can't decode"),
    (DomesticQuoteServer.real_frame(["21a@1", "", "21c@3"]), "empty package"),
])
def test_a_malformed_frame_is_reported_and_the_link_goes_on(client, domestic_server, frame_bytes, text):
    from tests.fakes.tcp_server import frame
    fixed = frame_bytes[:48] + len(frame_bytes[50:-1]).to_bytes(2, "big") + frame_bytes[50:]
    trades = Calls()
    client.on_tick_data_trade = trades
    domestic_server.connection.send(fixed + frame(b"#", b"|21after@1"))
    wait_until(lambda: len(trades) and trades[-1].fields == ["after", "1"])
    assert len(client.errors) == 1
    assert client.errors[0].startswith("holvane_on_message -Exception ") and text in client.errors[0]
    if text == "empty package":   # what came before the fault was delivered
        assert [r.fields for r in trades] == [["a", "1"], ["after", "1"]]


def test_a_raising_data_callback_is_reported_and_the_rest_of_the_frame_dropped(client, domestic_server):
    seen = []

    def trade(record):
        seen.append(record.fields[0])
        if record.fields[0] == "2":
            raise ValueError("boom")

    client.on_tick_data_trade = trade
    domestic_server.connection.send(domestic_server.real_frame(["211", "212", "213"]))
    domestic_server.connection.send(domestic_server.real_frame(["214"]))
    wait_until(lambda: "4" in seen)
    assert seen == ["1", "2", "4"]
    assert client.errors == ["holvane_on_message -Exception boom"]
    assert client._holvane.connected
    assert client.query_tick_data_trade("TXFL6").ok


# ---- queries ----

QUERIES = [  # method, query code sent, answer record
    ("query_tick_data_trade", "20", DTickDataTrade),
    ("query_tick_data_high_low", "21", DTickDataHighLow),
    ("query_tick_data_before_trade", "22", DTickDataBeforeTrade),
    ("query_tick_data_open", "23", DTickDataOpen),
    ("query_index_data", "60", DIndexData),
    ("query_tick_data_bid_offer", "80", DTickDataBidOffer),
    ("query_tick_data_before_bid_offer", "82", DTickDataBeforeBidOffer),
]


@pytest.mark.parametrize("method, code, record", QUERIES)
def test_each_query_answer_and_empty_answer(client, domestic_server, method, code, record):
    domestic_server.answer_fields["TXFL6"] = ["TXFL6", "18000", "台"]
    result = getattr(client, method)("TXFL6")
    assert domestic_server.queries[-1] == Item(b"$", (code, "1", "TXFL6"))
    assert (result.ok, result.error, type(result.data)) == (True, "", record)
    assert result.data.fields == ["TXFL6", "18000", "台"]   # no line feed in the last field
    domestic_server.query_mode = "empty"
    result = getattr(client, method)("TXFL6")
    assert (result.ok, result.error, result.data) == (False, "查無資料", None)
    assert client.errors == []


@pytest.mark.parametrize("method, code, x", [
    ("query_tick_data_trade", "X020", True), ("query_tick_data_high_low", "X021", True),
    ("query_index_data", "X060", True), ("query_tick_data_bid_offer", "X080", True),
    ("query_tick_data_open", "23", False), ("query_tick_data_before_trade", "22", False),
    ("query_tick_data_before_bid_offer", "82", False)])
def test_x_product_queries(client, domestic_server, method, code, x):
    assert getattr(client, method)("TXFLX6").ok
    assert domestic_server.queries[-1] == Item(b"$", ("PT", code, "1", "TXFLX6") if x else (code, "1", "TXFLX6"), x=x)


def test_a_query_times_out_and_a_late_answer_never_answers_the_next(client, domestic_server, workdir):
    client.timeoutinterval = 0.2
    domestic_server.query_mode = "late"
    domestic_server.late_delay = 0.4
    result = client.query_tick_data_trade("MXFA7")
    assert (result.ok, result.error, result.data) == (False, "timeout", None)
    assert client.errors == ["query_tickdatatrade -timeout"]
    wait_until(lambda: not client.i020_queue.empty(), what="the late answer queued")
    domestic_server.query_mode = "answer"
    result = client.query_tick_data_trade("TXFL6")
    assert result.ok and result.data.fields[0] == "TXFL6"
    # an answer sent twice: the second copy is not the next query's answer
    domestic_server.query_mode = "twice"
    assert client.query_tick_data_trade("TXFA7").data.fields[0] == "TXFA7"
    domestic_server.query_mode = "answer"
    wait_until(lambda: not client.i020_queue.empty(), what="the second copy queued")
    assert client.query_tick_data_trade("TXFB7").data.fields[0] == "TXFB7"


LATE_PAIRS = [  # timed-out query's product, next query's product, the id the next answer names
    ("MXFA7", "TXFL6", "TXFL6"),
    ("TXFLX6", "MXFLX7", "MXFLX7"),
    ("MXFA7", "TXFLX6", "  txflx6  "),   # padded, and the X in either case
]


def asked_while_held(srv, held, call):
    """call() on a thread while the server holds its answers: each held
    answer goes out, in the order asked, while call() waits, until `held` of
    them have (the earlier queries' answers first, then call()'s own, which
    it writes only once those came). call()'s result."""
    results = []
    t = threading.Thread(target=lambda: results.append(call()))
    t.start()
    try:
        for n in range(held):
            wait_until(lambda: srv.held, what=f"answer {n + 1} of {held} held")
            srv.release_next()
    finally:
        srv.release_held()
        t.join(10)
    [result] = results
    return result


@pytest.mark.parametrize("late, asked, named", LATE_PAIRS)
@pytest.mark.parametrize("method", [q[0] for q in QUERIES])
def test_a_late_answer_for_another_product_is_never_the_next_answer(
        client, domestic_server, method, late, asked, named):
    domestic_server.answer_fields[asked] = [named, "18000", "5", "093000"]
    domestic_server.query_mode = "held"
    client.timeoutinterval = 0.1
    assert getattr(client, method)(late).error == "timeout"
    client.timeoutinterval = 5
    # the late answer goes out first, then the asked one
    result = asked_while_held(domestic_server, 2, lambda: getattr(client, method)(asked))
    assert (result.ok, result.error, result.data.fields) == (True, "", [named, "18000", "5", "093000"])


# ---- answers owed to queries that gave up ----

RECORD = ["TXFL6", "18000", "5", "093000"]


def interrupted_once(pressed_when, call):
    """Run call() on the main thread and press Ctrl-C once pressed_when()
    holds; KeyboardInterrupt must end the call."""
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("Ctrl-C reaches the main thread only")
    armed, done = [True], threading.Event()

    def on_ctrl_c(signum, frame):  # once: later presses find it disarmed
        if armed:
            armed.clear()
            raise KeyboardInterrupt

    def press():
        wait_until(pressed_when, what="the moment to press Ctrl-C")
        while not done.wait(0.01):
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    previous = signal.signal(signal.SIGINT, on_ctrl_c)
    presser = threading.Thread(target=press)
    presser.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        done.set()
        presser.join(10)
        signal.signal(signal.SIGINT, previous)


def expect_own(result, own):
    if own == "record":
        assert (result.ok, result.error, result.data.fields) == (True, "", RECORD)
    else:
        assert (result.ok, result.error, result.data) == (False, "查無資料", None)


@pytest.mark.parametrize("own", ["record", "empty"])
@pytest.mark.parametrize("late", ["empty", "named"])
@pytest.mark.parametrize("method", [q[0] for q in QUERIES])
def test_a_late_answer_landing_while_the_next_query_waits_is_not_its_answer(
        client, domestic_server, method, late, own):
    srv = domestic_server
    srv.answer_fields["MXFA7"] = None if late == "empty" else ["MXFA7", "1", "1", "1"]
    srv.answer_fields["TXFL6"] = None if own == "empty" else RECORD
    srv.query_mode = "held"
    client.timeoutinterval = 0.1
    assert getattr(client, method)("MXFA7").error == "timeout"
    client.timeoutinterval = 5
    # the late answer goes out first, then the asked one
    expect_own(asked_while_held(srv, 2, lambda: getattr(client, method)("TXFL6")), own)


@pytest.mark.parametrize("own", ["record", "empty"])
@pytest.mark.parametrize("late", ["empty", "named"])
def test_a_late_answer_landing_before_the_next_query_is_not_its_answer(
        client, domestic_server, late, own):
    srv = domestic_server
    srv.answer_fields["MXFA7"] = None if late == "empty" else ["MXFA7", "1", "1", "1"]
    srv.answer_fields["TXFL6"] = None if own == "empty" else RECORD
    srv.query_mode = "held"
    client.timeoutinterval = 0.1
    assert client.query_tick_data_high_low("MXFA7").error == "timeout"
    client.timeoutinterval = 5
    srv.release_held()
    wait_until(lambda: not client.i021_queue.empty(), what="the late answer queued")
    srv.query_mode = "answer"
    expect_own(client.query_tick_data_high_low("TXFL6"), own)


def test_an_owed_answer_that_does_not_come_in_time_is_given_up_at_its_loss_time(
        client, domestic_server):
    srv = domestic_server
    srv.answer_fields.update({"MXFA7": None, "MXFB7": None, "TXFL6": RECORD, "TXFA7": None})
    srv.query_mode = "held"
    client.timeoutinterval = 0.1
    assert client.query_tick_data_open("MXFA7").error == "timeout"
    srv.plan = ["never"]       # another stream's unanswered query lets 0.1 s pass
    assert client.query_tick_data_trade("MXFA7").error == "timeout"
    client.timeoutinterval = 0.3
    assert client.query_tick_data_open("MXFB7").error == "timeout"
    # the second waited for the first's answer until it was taken as lost
    # (a time-out after it was due), then wrote with what was left of its own
    assert [(q.type, q.fields[-1]) for q in srv.wait_queries(3)] == [
        ("23", "MXFA7"), ("20", "MXFA7"), ("23", "MXFB7")]
    srv.lose_held()                     # the first answer never comes
    srv.release_next()                  # the second's comes late: still owed, and dropped
    srv.query_mode = "answer"
    client.timeoutinterval = 5
    expect_own(client.query_tick_data_open("TXFL6"), "record")
    expect_own(client.query_tick_data_open("TXFA7"), "empty")


def test_an_answer_the_server_never_sent_does_not_keep_a_later_query_from_being_asked(
        client, domestic_server):
    srv = domestic_server
    srv.answer_fields.update({"TXFL6": RECORD, "TXFA7": None})
    srv.query_mode = "never"
    client.timeoutinterval = 0.1
    assert client.query_index_data("MXFA7").error == "timeout"
    client.timeoutinterval = 0.3
    # another stream's unanswered query lets the index answer's loss time pass
    assert client.query_tick_data_open("MXFB7").error == "timeout"
    srv.query_mode = "answer"
    # the debt is past its loss time: forgotten, and the query written at once
    expect_own(client.query_index_data("TXFL6"), "record")
    expect_own(client.query_index_data("TXFA7"), "empty")
    assert [q.fields[-1] for q in srv.queries] == ["MXFA7", "MXFB7", "TXFL6", "TXFA7"]


@pytest.mark.parametrize("late", ["empty", "named"])
def test_a_query_interrupted_by_ctrl_c_owes_its_answer(client, domestic_server, late):
    srv = domestic_server
    srv.answer_fields["MXFA7"] = None if late == "empty" else ["MXFA7", "1", "1", "1"]
    srv.answer_fields["TXFL6"] = RECORD
    srv.query_mode = "held"
    interrupted_once(lambda: len(srv.held) == 1, lambda: client.query_tick_data_bid_offer("MXFA7"))
    expect_own(asked_while_held(srv, 2, lambda: client.query_tick_data_bid_offer("TXFL6")),
               "record")


def test_an_owed_answers_test_that_closes_the_client_runs_on_what_it_holds(client,
                                                                         domestic_server):
    """Whether an item is the owed answer is tested against the product of
    the query that owes it, and the test reads the item's fields: Python
    code, which may close the client (close() forgets the debt and its
    test). The running test keeps its own hold of that product, and the
    waiting query is refused as one on a closed client."""
    srv = domestic_server
    product = "".join(["TXF", "L6"])             # made here: its references are the test's
    srv.answer_fields[product] = None            # the answer: its end alone
    srv.plan = ["held"]
    client.timeoutinterval = 0.2
    assert client.query_tick_data_trade(product).error == "timeout"
    held_by_debt = sys.getrefcount(product)
    seen = []

    class Item:
        @property
        def fields(self):
            client.close()
            seen.append(sys.getrefcount(product))
            return [product]

    client.i020_temp = Item()                    # what the answer's end hands on
    srv.release_held()
    client.timeoutinterval = 5
    result = client.query_tick_data_trade("TXFL6")
    assert (result.ok, result.error) == (False, Error.MSG011)
    assert seen == [held_by_debt]


def test_close_empties_the_answer_queues(client, domestic_server):
    domestic_server.query_mode = "twice"
    assert client.query_tick_data_open("TXFA7").ok
    wait_until(lambda: not client.i023_queue.empty())
    client.close()
    assert client.i023_queue.empty() and client.i023_temp is None


def test_queries_of_one_stream_on_two_threads_each_get_their_own_answer(client, domestic_server):
    domestic_server.query_mode = "late"
    domestic_server.late_delay = 0.05
    results = {}

    def ask(pid):
        results[pid] = client.query_tick_data_trade(pid)

    threads = [threading.Thread(target=ask, args=(p,)) for p in ("TXFA7", "TXFB7", "TXFC7")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(bound(5))
    assert {p: r.data.fields[0] for p, r in results.items()} == {p: p for p in results}
    assert len(results) == 3


def test_query_refusals_and_failures(make_client, domestic_server, workdir):
    down = make_client(Lomira, "lomira", None)
    down.errors.clear()
    result = down.query_tick_data_trade("TXFL6")
    assert (result.ok, result.error, result.data) == (False, Error.MSG014, None)
    assert down.errors == [Error.MSG014]
    # Both clients log to lomira.txt: closing this one writes its lines
    # before the other's begin.
    down.close()
    up = make_client(Lomira, "lomira", domestic_server)
    result = up.query_tick_data_high_low(5)
    assert result.ok is False and isinstance(result.error, TypeError)
    assert up.errors == ["query_tickdatahighlow -Exception " + str(result.error)]
    assert domestic_server.queries == []
    up.on_error = None
    assert up.query_tick_data_high_low("??").ok is False
    up.close()
    lines = log_lines(workdir, "lomira.txt")
    at = lines.index("query_tickdatahighlow productid5 begin")
    assert lines[at + 1] == "query_tickdatahighlow -Exception " + str(result.error)


def test_a_query_answer_collects_its_last_record_until_the_end(client, domestic_server):
    from tests.fakes.tcp_server import frame
    conn = domestic_server.connection
    # records of one stream: only the last reaches the queue; an end of
    # another stream does not touch it; a "|" stays inside the fields
    conn.send(frame(b"$", b"21first") + frame(b"$", b"51sec|ond@x") + frame(b"$", b"15"))
    wait_until(lambda: not client.i060_queue.empty())
    assert client.i060_queue.get_nowait() is None
    assert client.i020_temp.fields == ["sec|ond", "x"]
    conn.send(frame(b"$", b"X020"))
    wait_until(lambda: client.i020_temp is None)
    assert client.i020_queue.get_nowait().fields == ["sec|ond", "x"]


# ---- link events ----

def test_reconnection_registers_every_subscription_again(client, domestic_server):
    connected = Calls()
    client.on_connected = connected
    client.subscribe_trade_bid_offer("TXFL6")
    client.subscribe_trade_bid_offer("TXFLX6")
    client.subscribe_high_low("TXFLX6")
    client.subscribe_open("MXFA7")
    client.subscribe_index_data("K", "TAIEX")
    before = len(domestic_server.wait_items(9))
    domestic_server.connection.reset()
    connected.wait(1)
    assert domestic_server.wait_connects(2)[1][28:38] == b"A123456789"
    assert domestic_server.wait_items(before + 11)[before:] == [
        plain(REG, "20", "1", "TXFL6"), xitem(REG, "X020", "1", "TXFLX6"),
        xitem(REG, "X021", "1", "TXFLX6"),
        plain(REG, "22", "1", "TXFL6"), plain(REG, "22", "1", "TXFLX6"),
        plain(REG, "23", "1", "MXFA7"),
        plain(REG, "60", "K", "TAIEX"),      # the kind given at subscription
        plain(REG, "80", "1", "TXFL6"), xitem(REG, "X080", "1", "TXFLX6"),
        plain(REG, "82", "1", "TXFL6"), plain(REG, "82", "1", "TXFLX6"),
    ]


def test_a_bad_entry_does_not_stop_the_replay(client, domestic_server):
    connected = Calls()
    client.on_connected = connected
    client.subscribe_open("TXFL6")
    client.get_subscribe_open().insert(0, "??")       # an id no kind fits
    client.get_subscribe_open().insert(1, 7)          # not even a text
    domestic_server.connection.reset()
    connected.wait(1)
    items = domestic_server.wait_items(2)
    assert items[-1] == plain(REG, "23", "1", "TXFL6")
    errors = [e for e in client.errors
              if e.startswith("holvane_on_connected -Exception ") and "reset" not in e]
    assert len(errors) == 2 and "??" in errors[0] and "got int" in errors[1]


def test_connection_with_nothing_to_replay_and_a_raising_on_connected(make_client, domestic_server, workdir):
    problem = RuntimeError("mine")
    c = make_client(Lomira, "lomira", domestic_server, start=False)
    c.on_connected = Calls(raises=problem)
    c.start()
    c.on_connected.wait(1)                      # called once the replay is written
    assert c.query_tick_data_trade("TXFL6").ok  # answered: the server read all before it
    assert domestic_server.items == []
    wait_until(lambda: c.errors)
    assert c.errors == [problem]          # the exception object itself
    c.close()
    assert not any("mine" in line for line in log_lines(workdir, "lomira.txt"))


# ---- through the facade ----

def test_login_subscribe_receive_logout(workdir, domestic_server):
    from quvo.quvo import Quvo
    from tests.fakes.web_api import FakeWebApi

    assert isinstance(Quvo.lomira, Lomira)
    q = Quvo()
    assert isinstance(q.lomira, Lomira) and q.lomira is not Quvo.lomira
    errors = Calls()
    q.on_error = errors
    with FakeWebApi() as api:
        api.login.update(lomira_default_serverip=domestic_server.host,
                         lomira_default_serverport=domestic_server.port)
        connected, trades = Calls(), Calls()
        q.lomira.on_connected, q.lomira.on_tick_data_trade = connected, trades
        try:
            assert q.login(api.url, "A123456789", "pw", "", "").ok
            connected.wait(1)
            assert q.lomira.subscribe_trade_bid_offer("TXFL6") == (True, "")
            domestic_server.wait_items(4)
            domestic_server.connection.send(domestic_server.real_frame(["21TXFL6@18000@3"]))
            assert trades.wait(1)[0].fields == ["TXFL6", "18000", "3"]
            q.lomira.subscribe_high_low("??")
            assert errors[-1].startswith("lomira_on_error subscribe_highlow -Exception ")
        finally:
            q.logout()
    domestic_server.connection.wait_peer_closed()
    link = q.lomira._holvane
    assert not link.thread.is_alive() and not link.receive_thread.is_alive()  # logout waited
    # logout reports nothing: no lost link, no late event
    assert len([e for e in errors if e.startswith("lomira_")]) == 1
    assert q.lomira._enabled is False and q.lomira.i020_subscribes == []
    assert (workdir / "logs" / "lomira.txt").exists()



# ---- a caller's code run in the middle of a subscription ----

# A subscription looks its id up in the client's list (each entry's __eq__)
# and, for an index, in its kinds (the id's __hash__): code of the caller's
# that may close the client, which gives it new lists and kinds. Run in a
# child, so that a use of what close() freed fails the test even where it
# crashes.
MIDWAY_SCRIPT = """\
import sys
import threading
from quvo.quote.lomira import Lomira
from tests.fakes.links import start_session
from tests.fakes.quote_server import DomesticQuoteServer
from tests.quote.conftest import settings_for

class Closing(str):
    # An entry or id whose __eq__ and __hash__ close the client, once: on
    # their own thread, or on another one while they wait for it.
    armed = True
    elsewhere = False
    def __eq__(self, other):
        self.close()
        return str.__eq__(self, other)
    def __hash__(self):
        self.close()
        return str.__hash__(self)
    def close(self):
        if Closing.armed:
            Closing.armed = False
            if Closing.elsewhere:
                closer = threading.Thread(target=client.close)
                closer.start()
                closer.join(10)
            else:
                client.close()

with DomesticQuoteServer() as srv:
    client = Lomira()
    client._usersettings = settings_for("lomira", srv)
    start_session(client)
    client._holvane.reconnect_interval = 0.1
    id = "".join(["TXF", "L6"])         # made here: its references are the test's
{setup}
    before = sys.getrefcount(id)
    print({call})
    print(sum((getattr(client, "i0" + n + "_subscribes")
               for n in ("20", "21", "22", "23", "60", "80", "82")), []))
    print(sys.getrefcount(id) - before)
    client.close()
"""

MIDWAY = [
    # (case, what the client holds first, the subscription, what the id
    # has lost of its references after it: the entries of the dropped lists)
    ("subscribe, an entry's __eq__ closes",
     'client.i023_subscribes = [Closing("TXFM6")]', "client.subscribe_open(id)", 0),
    ("subscribe, another thread closes during an entry's __eq__",
     'Closing.elsewhere = True; client.i023_subscribes = [Closing("TXFM6")]',
     "client.subscribe_open(id)", 0),
    ("unsubscribe, an entry's __eq__ closes",
     'client.i023_subscribes = [Closing("TXFM6"), id]', "client.unsubscribe_open(id)", 1),
    ("index kind kept, the id's __hash__ closes",
     'client.subscribe_index_data("I", "TXOA"); client.i060_subscribes = []; id = Closing(id)',
     'client.subscribe_index_data("I", id)', 0),
    ("index kind dropped, the id's __hash__ closes",
     'client.subscribe_index_data("I", id); client.i060_subscribes = []; id = Closing(id)',
     'client.unsubscribe_index_data("I", id)', 0),
]


@pytest.mark.parametrize("setup, call, dropped", [row[1:] for row in MIDWAY],
                         ids=[row[0] for row in MIDWAY])
def test_a_subscription_whose_entry_closes_the_client_leaves_the_closed_client_empty(
        workdir, setup, call, dropped):
    """The change lands in the list and kinds it looked at (dropped with
    them), never in the closed client's new ones, and keeps no reference to
    the id once they are gone."""
    root = pathlib.Path(__file__).resolve().parents[2]
    package = pathlib.Path(os.path.abspath(quvo.__file__)).parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(package), str(root)]))
    script = MIDWAY_SCRIPT.format(setup="    " + setup, call=call)
    # The start of the child holds the lock of every live wait point (the
    # clients of earlier tests not yet collected): as few as can be, for the
    # thread sanitizer, which tracks at most 64 locks held at once.
    gc.collect()
    done = subprocess.run([sys.executable, "-c", script], cwd=workdir, env=env,
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, f"exit {done.returncode}: {done.stderr}"
    assert done.stdout.splitlines() == ["(True, '')", "[]", str(-dropped)]
