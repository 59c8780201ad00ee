"""Sarnel.order and Sarnel.replace_order against the fake trading server:
the 210 frames sent, the refusals, signing, a failed write, and the replies
that settle each request."""

import pytest

from quvo.core.error import Error
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames as tf
from tests.fakes.certs import make_user_pkcs12, verify_pkcs7
from tests.trade.conftest import log_lines, wait_until
from tests.trade.sarnel_helpers import (BODY, booked, change_object, order_object, start_linked,
                                        tradable)


@pytest.fixture
def linked(sarnel, trading_server, monkeypatch):
    tradable(monkeypatch, ("CME", "ES"), ("CBOT", "YM"))
    return start_linked(sarnel, trading_server)


def sent_fields(srv, n):
    return srv.wait_orders(n)[n - 1].fields


def logged(workdir):
    return log_lines(workdir, "sarnel.txt")


# ---- new orders ----

def test_a_new_order_frame(linked, trading_server, errors, workdir):
    obj = order_object(subactno="s1", stopprice=4500.0, kovrin="Y", opencloseflag="1")
    response = linked.order(obj)
    assert (response.issend, response.seq, response.ok) == (True, "AB1230003", True)
    assert (response.errorcode, response.errormsg, response.note) == ("", "", "n1")
    frame = trading_server.wait_orders(1)[0]
    assert (frame.seq_field, frame.function, frame.encode) == (b"AB1230003 ", "210", b"1")
    f = frame.fields
    assert len(f) == 41 and f[-1] == ""
    got = {name: f[i] for name, i in BODY.items()}
    assert (got["id"], got["oridata"], got["signdata"]) == ("N", "", "")
    assert (got["exectype"], got["orderno"], got["productkind"]) == ("0", "", "1")
    assert (got["brokerid"], got["investoracno"], got["subact"]) == ("F004000", "1234567", "s1")
    assert (got["exchange"], got["symbol"], got["maturitymonthyear"]) == ("CME", "ES", "202612")
    assert (got["price"], got["stopprice"], got["orderqty"]) == ("4512.25", "4500.0", "2")
    assert (got["opencloseflag"], got["pricebase"]) == ("2", "0")
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode) == ("委託中", "STAR")
    linked.close()
    lines = logged(workdir)
    assert lines[-2] == f"order {obj} begin"
    assert lines[-1].startswith("order -seq AB1230003 data b'0") and lines[-1].endswith("\\n'")
    assert errors == []


@pytest.mark.parametrize("legs, kind", [
    (dict(putorcall="F"), "1"),
    (dict(putorcall="C", strikeprice="4500"), "2"),
    (dict(symbol2="ES", putorcall2="F", maturitymonthyear2="202703"), "3"),
    (dict(symbol2="ES", putorcall2="P"), "4"),
], ids=["future", "option", "future spread", "option spread"])
def test_product_kind_by_legs(linked, trading_server, legs, kind):
    linked.order(order_object(**legs))
    f = sent_fields(trading_server, 1)
    assert f[BODY["productkind"]] == kind
    assert all(f[BODY[name]] == str(value) for name, value in legs.items())


def no_limit(s):
    s._limmiter._Countm_MAX = 1
    s._limmiter.check_count_by_minute()


REFUSALS = [
    # (name, change to the client, order values, code, text, begin line logged, note copied)
    ("closed", lambda s: s.close(), {}, "MSG011", Error.MSG011, False, False),
    ("no right to the symbol", None, {"exchange": "SGX"}, "MSG012", "無此商品權限", True, False),
    ("limit", no_limit, {}, "MSG012", Error.MSG012, True, False),
    ("link down", lambda s: s._holvane.close(), {}, "MSG014", Error.MSG014, True, True),
    ("other account", None, {"actno": "5555555"}, "MSG005", Error.MSG005, True, True),
    ("not allowed", lambda s: setattr(s._usersettings.accounts["1234567"], "alloworder", False),
     {}, "MSG016", "不允許下單", True, True),
    ("null permission", lambda s: setattr(s._usersettings.accounts["1234567"], "alloworder", None),
     {}, "MSG016", "不允許下單", True, True),
]


@pytest.mark.parametrize("name, change, values, code, text, logged_begin, note", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_order_refusals(linked, trading_server, errors, workdir, name, change, values, code, text,
                        logged_begin, note):
    if change:
        change(linked)
    obj = order_object(**values)
    response = linked.order(obj)
    assert (response.errorcode, response.errormsg, response.issend, response.ok) == (
        code, text, False, False)
    assert response.note == ("n1" if note else "")
    assert errors == ["order " + text]
    linked.close()
    assert trading_server.orders == []
    lines = logged(workdir)
    assert (f"order {obj} begin" in lines) is logged_begin
    assert not any(text in line for line in lines)  # a refusal writes no line of its own


def test_a_symbol_refusal_is_not_counted_by_the_limiter(linked, trading_server):
    linked._limmiter._Countm_MAX = 1
    assert linked.order(order_object(symbol="NQ")).errormsg == "無此商品權限"
    assert linked.order(order_object()).issend is True


def test_a_failed_write_marks_the_booked_order_failed(linked, trading_server, errors, workdir):
    class BrokenSocket:
        def sendall(self, frame):
            raise BrokenPipeError(32, "Broken pipe")

    real = linked._holvane.socket
    linked._holvane.socket = BrokenSocket()
    try:
        response = linked.order(order_object())
    finally:
        linked._holvane.socket = real
    text = "orderSend -Exception [Errno 32] Broken pipe"
    assert (response.errorcode, response.errormsg, response.issend) == ("MSG016", text, False)
    assert errors == [text]
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode) == (Tolvek.ERR1, Tolvek.ERR1_CODE)
    linked.close()
    assert logged(workdir)[-2:][1] == text
    assert logged(workdir)[-2].startswith("order -seq AB1230003 data ")


# ---- signing ----

@pytest.fixture
def signing(linked, tmp_path):
    cert = make_user_pkcs12(tmp_path, "A123456789")
    s = linked._usersettings
    s.checkmode, s.signid, s.ca_path, s.ca_password = "2", "A123456789", cert.path, cert.password
    return cert


def test_a_signed_order_carries_a_signature_that_verifies(linked, trading_server, signing):
    assert linked.order(order_object()).issend is True
    f = sent_fields(trading_server, 1)
    text = f[BODY["oridata"]]
    assert f[BODY["id"]] == "New" and text.startswith("0  1 F004000 1234567  CME ES 202612 F ")
    assert " New " in text
    verify_pkcs7(f[BODY["signdata"]], text, signing.certificate)


@pytest.mark.parametrize("mode", ["0", "", 1])
def test_other_check_modes_send_unsigned(linked, trading_server, signing, mode):
    linked._usersettings.checkmode = mode
    linked.order(order_object())
    f = sent_fields(trading_server, 1)
    assert (f[BODY["id"]], f[BODY["oridata"]], f[BODY["signdata"]]) == ("N", "", "")


@pytest.mark.parametrize("op, prefix", [("order", ""), ("replace_order", "replace_order - ")])
def test_a_refused_signature_books_and_sends_nothing(linked, trading_server, signing, errors,
                                                     workdir, op, prefix):
    if op == "replace_order":
        linked._usersettings.checkmode = "0"
        booked(linked, trading_server)
        linked._usersettings.checkmode = "1"
    linked._usersettings.ca_password = "wrong"
    book = dict(linked._replylogic._SeqData)
    response = getattr(linked, op)(order_object() if op == "order" else change_object())
    assert response.errorcode == "MSG016"
    assert response.errormsg.startswith(("orderSend" if op == "order" else op) + " -sign error ")
    assert errors == [prefix + response.errormsg]
    assert dict(linked._replylogic._SeqData) == book
    trading_server.quiet(0.1)
    assert len(trading_server.orders) == (0 if op == "order" else 1)
    linked.close()
    assert logged(workdir)[-1] == response.errormsg


# ---- change, reduction, cancellation ----

CHANGES = [
    # (kind, caller's values, expected body terms, status after the request)
    ("4", {"stopprice": 9.5},
     {"ordertype": "2", "price": "4512.25", "orderqty": "2", "ordercondition": "0",
      "stopprice": "9.5"}, "取消中"),
    ("m", {"ordertype": "1", "price": 4520.5, "ordercondition": "1", "orderqty": 9},
     {"ordertype": "1", "price": "4520.5", "orderqty": "2", "ordercondition": "1"}, "改價中"),
    ("5", {"orderqty": 1, "price": 1.0},
     {"ordertype": "2", "price": "4512.25", "orderqty": "1", "ordercondition": "0"}, "減量中"),
]


@pytest.mark.parametrize("kind, values, terms, pending", CHANGES,
                         ids=["cancel", "price change", "reduction"])
def test_changes_send_their_request(linked, trading_server, errors, workdir, kind, values, terms,
                                    pending):
    booked(linked, trading_server)
    obj = change_object(replacetype=kind, **values)
    response = linked.replace_order(obj)
    assert (response.issend, response.seq, response.note, response.ok) == (
        True, "AB1230004", "c1", True)
    f = sent_fields(trading_server, 2)
    assert (f[BODY["exectype"]], f[BODY["orderno"]]) == (kind, "FA001")
    assert {k: f[BODY[k]] for k in terms} == terms
    assert (f[BODY["productkind"]], f[BODY["brokerid"]], f[BODY["symbol"]]) == ("1", "F004000", "ES")
    assert (f[BODY["opencloseflag"]], f[BODY["note"]], f[BODY["loginid"]]) == ("", "", "A123456789")
    assert linked._replylogic._ordernoData["FA001"].orderstatus == pending
    linked.close()
    assert logged(workdir)[-2:] == [f"replace_order {obj} begin",
                                    logged(workdir)[-1]]
    assert logged(workdir)[-1].startswith("replace_order -seq AB1230004 data ")
    assert errors == []


@pytest.mark.parametrize("kind, answer, final", [
    ("4", dict(befsqty=2, leavesqty=0), "刪單成功"),
    ("5", dict(befsqty=2, leavesqty=1), "減量成功"),
    ("m", dict(price="4520.5"), "改價成功"),
], ids=["cancel", "reduction", "price change"])
def test_changes_settle_on_their_reply(linked, trading_server, errors, kind, answer, final):
    booked(linked, trading_server)
    linked.replace_order(change_object(replacetype=kind, orderqty=1, price=4520.5))
    trading_server.wait_orders(2)
    trading_server.send(tf.reply310_frame("AB1230004", orderno="FA001", exectype=kind,
                                          orderqty=2, **answer))
    wait_until(lambda: len(linked.on_reply) == 2)
    order = linked._replylogic._ordernoData["FA001"]
    assert linked.on_reply[1] is order and order.orderstatus == final
    assert errors == []


CHANGE_REFUSALS = [
    ("unknown order", {"orderno": "NOPE", "replacetype": "x"}, "委託單不存在"),
    ("another account's order", {"actno": "7654321"}, "委託單帳號與操作帳號不符"),
    ("upper-case M", {"replacetype": "M"}, "修改方式不正確"),
    ("number 4", {"replacetype": 4}, "修改方式不正確"),
    ("4 and a blank", {"replacetype": "4 "}, "修改方式不正確"),
]


@pytest.mark.parametrize("name, values, text", CHANGE_REFUSALS, ids=[r[0] for r in CHANGE_REFUSALS])
def test_change_refusals(linked, trading_server, errors, name, values, text):
    booked(linked, trading_server)
    response = linked.replace_order(change_object(**values))
    assert (response.errorcode, response.errormsg, response.issend) == ("MSG016", text, False)
    assert response.note == "c1"
    assert errors == ["replace_order - " + text]
    trading_server.quiet(0.1)
    assert len(trading_server.orders) == 1


@pytest.mark.parametrize("change, code", [
    (lambda s: s.close(), "MSG011"),
    (no_limit, "MSG012"),
    (lambda s: s._holvane.close(), "MSG014"),
])
def test_change_shares_the_guards_of_order_entry(linked, errors, change, code):
    change(linked)
    response = linked.replace_order(change_object())
    text = getattr(Error, code)
    assert (response.errorcode, response.errormsg, errors) == (
        code, text, ["replace_order - " + text])


def test_a_failed_change_write_reports_with_the_change_prefix(linked, trading_server, errors):
    booked(linked, trading_server)

    class BrokenSocket:
        def sendall(self, frame):
            raise ConnectionResetError(104, "reset")

    real = linked._holvane.socket
    linked._holvane.socket = BrokenSocket()
    try:
        response = linked.replace_order(change_object())
    finally:
        linked._holvane.socket = real
    text = "orderSend -Exception [Errno 104] reset"
    assert (response.errorcode, response.errormsg) == ("MSG016", text)
    assert errors == ["replace_order - " + text]
    assert linked._replylogic._ordernoData["FA001"].statuscode == Tolvek.ERR1_CODE
