"""Kovrin.order and Kovrin.replace_order against the fake trading server:
the frames sent, the refusals, signing, a failed write, and the replies that
settle each request."""

import pytest

from quvo.core.error import Error
from quvo.trade.kovrin import Kovrin
from quvo.trade.mevark import Mevark
from tests.fakes.certs import make_user_pkcs12, verify_pkcs7
from tests.trade.conftest import log_lines, make_settings, wait_until
from tests.trade.kovrin_helpers import BODY, Change, Order, booked, reply, start_linked


@pytest.fixture
def linked(kovrin, trading_server):
    return start_linked(kovrin, trading_server)


def sent_fields(srv, n):
    return srv.wait_orders(n)[n - 1].fields


def test_a_new_order_frame(linked, trading_server, errors, workdir):
    response = linked.order(Order(price=95.5, orderqty=3, productid="TXO18000L6", kovrin="Y",
                                  opencloseflag="1", subactno="s1"))
    assert (response.issend, response.seq, response.ok) == (True, "AB1230003", True)
    assert (response.errorcode, response.errormsg, response.note) == ("", "", "n1")
    frame = trading_server.wait_orders(1)[0]
    assert (frame.seq_field, frame.function, frame.encode) == (b"AB1230003 ", "200", b"1")
    f = frame.fields
    assert len(f) == 30 and f[-1] == ""
    got = {name: f[i] for name, i in BODY.items()}
    assert got["exectype"] == "0" and got["orderno"] == "" and got["productkind"] == "2"
    assert (got["brokerid"], got["investoracno"], got["subact"]) == ("F004000", "1234567", "s1")
    assert (got["price"], got["orderqty"], got["opencloseflag"]) == ("95.5", "3", "2")
    assert (got["id"], got["oridata"], got["signdata"], got["note"]) == ("N", "", "", "")
    assert got["loginid"] == "A123456789"
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode, record.note) == ("委託中", "STAR", "")
    linked.close()
    lines = log_lines(workdir)
    assert lines[-2] == f"order {Order(price=95.5, orderqty=3, productid='TXO18000L6', kovrin='Y', opencloseflag='1', subactno='s1')} begin"
    assert lines[-1].startswith("order -seq AB1230003 data b'0")
    assert errors == []


@pytest.mark.parametrize("daytrade, flag, sent", [("Y", "1", "2"), ("y", "1", "1"), ("N", "0", "0")])
def test_day_trade_flag(linked, trading_server, daytrade, flag, sent):
    linked.order(Order(kovrin=daytrade, opencloseflag=flag))
    assert sent_fields(trading_server, 1)[BODY["opencloseflag"]] == sent


def no_limit(k):
    k._limmiter._Countm_MAX = 1
    k._limmiter.check_count_by_minute()


REFUSALS = [
    # (name, change to the client, order values, code, text, begin line logged)
    ("closed", lambda k: k.close(), {}, "MSG011", Error.MSG011, False),
    ("limit", no_limit, {}, "MSG012", Error.MSG012, True),
    ("link down", lambda k: k._holvane.close(), {}, "MSG014", Error.MSG014, True),
    ("other account", None, {"actno": "5555555"}, "MSG005", Error.MSG005, True),
    ("not allowed", lambda k: setattr(k._usersettings.accounts["1234567"], "alloworder", False),
     {}, "MSG016", "不允許下單", True),
    ("null permission", lambda k: setattr(k._usersettings.accounts["1234567"], "alloworder", None),
     {}, "MSG016", "不允許下單", True),
]


@pytest.mark.parametrize("name, change, values, code, text, logged", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_order_refusals(linked, trading_server, errors, workdir, name, change, values, code, text,
                        logged):
    if change:
        change(linked)
    response = linked.order(Order(**values))
    assert (response.errorcode, response.errormsg, response.issend, response.ok) == (
        code, text, False, False)
    assert response.note == ("n1" if code not in ("MSG011", "MSG012") else "")
    assert errors == ["order - " + text]
    linked.close()
    assert trading_server.orders == []
    assert (f"order {Order(**values)} begin" in log_lines(workdir)) is logged


def test_a_failed_write_marks_the_booked_order_failed(linked, trading_server, errors):
    class BrokenSocket:
        def sendall(self, frame):
            raise BrokenPipeError(32, "Broken pipe")

    real = linked._holvane.socket
    linked._holvane.socket = BrokenSocket()
    try:
        response = linked.order(Order())
    finally:
        linked._holvane.socket = real
    assert (response.errorcode, response.issend) == ("MSG016", False)
    assert response.errormsg == "orderSend -Exception [Errno 32] Broken pipe"
    assert errors == ["order - orderSend -Exception [Errno 32] Broken pipe"]
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode) == (Mevark.ERR1, Mevark.ERR1_CODE)


# ---- signing ----

@pytest.fixture
def signing(linked, tmp_path):
    cert = make_user_pkcs12(tmp_path, "A123456789")
    s = linked._usersettings
    s.checkmode, s.signid, s.ca_path, s.ca_password = "1", "A123456789", cert.path, cert.password
    return cert


def test_a_signed_order_carries_a_signature_that_verifies(linked, trading_server, signing):
    assert linked.order(Order()).issend is True
    f = sent_fields(trading_server, 1)
    text = f[BODY["oridata"]]
    assert f[BODY["id"]] == "A123456789" and text.startswith("0  1 F004000 1234567  TXFL6 B L 17000 2 R ")
    assert text.split(" ")[BODY["id"]] == "A123456789"
    verify_pkcs7(f[BODY["signdata"]], text, signing.certificate)


@pytest.mark.parametrize("mode", ["0", "", 1])
def test_other_check_modes_send_unsigned(linked, trading_server, signing, mode):
    linked._usersettings.checkmode = mode
    linked.order(Order())
    f = sent_fields(trading_server, 1)
    assert (f[BODY["id"]], f[BODY["oridata"]], f[BODY["signdata"]]) == ("N", "", "")


def test_a_refused_signature_books_and_sends_nothing(linked, trading_server, signing, errors):
    linked._usersettings.ca_password = "wrong"
    response = linked.order(Order())
    assert response.errorcode == "MSG016"
    assert response.errormsg.startswith("orderSend -sign error ")
    assert errors == ["order - " + response.errormsg]
    assert linked._replylogic._SeqData == {}
    trading_server.quiet(0.1)
    assert trading_server.orders == []


# ---- change, reduction, cancellation ----

CHANGES = [
    # (kind, caller's values, expected body terms, status after the request, reply values, final)
    ("4", {}, {"ordertype": "L", "price": "17000.0", "orderqty": "2", "ordercondition": "R"},
     "取消中", {"exectype": "4", "befsqty": "2", "leavesqty": "0"}, "刪單成功"),
    ("m", {"ordertype": "M", "price": 17100, "ordercondition": "I", "orderqty": 9},
     {"ordertype": "M", "price": "17100", "orderqty": "2", "ordercondition": "I"},
     "改價中", {"exectype": "m"}, "改價成功"),
    ("5", {"orderqty": 1, "price": 1},
     {"ordertype": "L", "price": "17000.0", "orderqty": "1", "ordercondition": "R"},
     "減量中", {"exectype": "5", "befsqty": "2", "leavesqty": "1"}, "減量成功"),
]


@pytest.mark.parametrize("kind, values, terms, pending, answer, final", CHANGES,
                         ids=["cancel", "price change", "reduction"])
def test_changes_send_their_request_and_settle_on_the_reply(linked, trading_server, errors, kind,
                                                            values, terms, pending, answer, final):
    booked(linked, trading_server)
    response = linked.replace_order(Change(replacetype=kind, **values))
    assert (response.issend, response.seq, response.note) == (True, "AB1230004", "c1")
    f = sent_fields(trading_server, 2)
    assert f[BODY["exectype"]] == kind and f[BODY["orderno"]] == "A0001"
    assert {k: f[BODY[k]] for k in terms} == terms
    assert (f[BODY["productkind"]], f[BODY["brokerid"]], f[BODY["opencloseflag"]]) == ("1", "F004000", "")
    order = linked._replylogic._ordernoData["A0001"]
    assert order.orderstatus == pending
    trading_server.send(reply(seq="AB1230004", oriseq="AB1230004", **answer))
    wait_until(lambda: len(linked.on_reply) == 2)
    assert linked.on_reply[1] is order and order.orderstatus == final
    assert errors == []


CHANGE_REFUSALS = [
    ("unknown order", {"orderno": "NOPE", "replacetype": "x"}, "委託單不存在"),
    ("another account's order", {"actno": "7654321"}, "委託單帳號與操作帳號不符"),
    ("upper-case M", {"replacetype": "M"}, "修改方式不正確"),
    ("number 4", {"replacetype": 4}, "修改方式不正確"),
]


@pytest.mark.parametrize("name, values, text", CHANGE_REFUSALS, ids=[r[0] for r in CHANGE_REFUSALS])
def test_change_refusals(linked, trading_server, errors, name, values, text):
    booked(linked, trading_server)
    response = linked.replace_order(Change(**values))
    assert (response.errorcode, response.errormsg, response.issend) == ("MSG016", text, False)
    assert errors == ["replace_order - " + text]
    trading_server.quiet(0.1)
    assert len(trading_server.orders) == 1


def test_change_shares_the_guards_of_order_entry(linked, trading_server, errors):
    linked._holvane.close()
    response = linked.replace_order(Change())
    assert (response.errorcode, errors) == ("MSG014", ["replace_order - " + Error.MSG014])


def test_a_signed_change_and_a_failed_change_write(linked, trading_server, signing, errors):
    booked(linked, trading_server)
    assert linked.replace_order(Change(replacetype="m", price=17050)).issend is True
    f = sent_fields(trading_server, 2)
    verify_pkcs7(f[BODY["signdata"]], f[BODY["oridata"]], signing.certificate)

    class BrokenSocket:
        def sendall(self, frame):
            raise OSError("gone")

    real, linked._holvane.socket = linked._holvane.socket, BrokenSocket()
    try:
        response = linked.replace_order(Change())
    finally:
        linked._holvane.socket = real
    assert response.errormsg == "replace_order -Exception gone"
    assert errors == ["replace_order - replace_order -Exception gone"]
