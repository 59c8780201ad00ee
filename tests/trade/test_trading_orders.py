"""order and replace_order of both trading clients against the fake trading
server: the refusals, signing, a failed write, and the changes with the
replies that settle them. Each test runs once per client (`twin`)."""

import pytest

from quvo.core.error import Error
from tests.fakes.certs import make_user_pkcs12, verify_pkcs7
from tests.fakes.links import log_lines, wait_until
from tests.trade.clients import CHANGES, CLIENTS, KIND_NAMES, KOVRIN, SARNEL, write_through


def sent_fields(srv, n):
    return srv.wait_orders(n)[n - 1].fields


def logged(twin, workdir):
    return log_lines(workdir, twin.log)


# ---- new orders ----

# The order values and the request fields that are a client's own.
OWN_ORDERS = {
    "kovrin": (dict(price=95.5, orderqty=3, productid="TXO18000L6"),
               {"productkind": "2", "productid": "TXO18000L6", "price": "95.5", "orderqty": "3",
                "note": ""}),
    "sarnel": (dict(stopprice=4500.0),
               {"productkind": "1", "exchange": "CME", "symbol": "ES",
                "maturitymonthyear": "202612", "price": "4512.25", "stopprice": "4500.0",
                "orderqty": "2", "pricebase": "0"}),
}


def test_a_new_order_frame(twin, linked, trading_server, errors, workdir):
    values, own = OWN_ORDERS[twin.name]
    obj = twin.order(subactno="s1", kovrin="Y", opencloseflag="1", **values)
    response = linked.order(obj)
    assert (response.issend, response.seq, response.ok) == (True, "AB1230003", True)
    assert (response.errorcode, response.errormsg, response.note) == ("", "", "n1")
    frame = trading_server.wait_orders(1)[0]
    assert (frame.seq_field, frame.function, frame.encode) == (b"AB1230003 ", twin.request, b"1")
    f = frame.fields
    assert len(f) == len(twin.body) + 1 and f[-1] == ""
    got = {name: f[i] for name, i in twin.body.items()}
    assert (got["id"], got["oridata"], got["signdata"]) == ("N", "", "")
    assert (got["exectype"], got["orderno"]) == ("0", "")
    assert (got["brokerid"], got["investoracno"], got["subact"]) == ("F004000", "1234567", "s1")
    assert (got["opencloseflag"], got["loginid"]) == ("2", "A123456789")
    assert {k: got[k] for k in own} == own
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode, record.note) == ("委託中", "STAR", "")
    linked.close()
    lines = logged(twin, workdir)
    assert lines[-2] == f"order {obj} begin"
    assert lines[-1].startswith("order -seq AB1230003 data b'0") and lines[-1].endswith("\\n'")
    assert errors == []


@pytest.mark.parametrize("daytrade, flag, sent", [("Y", "1", "2"), ("y", "1", "1"), ("N", "0", "0")])
def test_day_trade_flag(twin, linked, trading_server, daytrade, flag, sent):
    linked.order(twin.order(kovrin=daytrade, opencloseflag=flag))
    assert sent_fields(trading_server, 1)[twin.body["opencloseflag"]] == sent


def no_limit(c):
    c._limmiter._Countm_MAX = 1
    c._limmiter.check_count_by_minute()


def not_allowed(permission):
    return lambda c: setattr(c._usersettings.accounts["1234567"], "alloworder", permission)


REFUSALS = [
    # (name, change to the client, order values, code, text, begin line logged)
    ("closed", lambda c: c.close(), {}, "MSG011", Error.MSG011, False),
    ("limit", no_limit, {}, "MSG012", Error.MSG012, True),
    ("link down", lambda c: c._holvane.close(), {}, "MSG014", Error.MSG014, True),
    ("other account", None, {"actno": "5555555"}, "MSG005", Error.MSG005, True),
    ("not allowed", not_allowed(False), {}, "MSG016", "不允許下單", True),
    ("null permission", not_allowed(None), {}, "MSG016", "不允許下單", True),
]
# The foreign client also checks the user's right to the symbol.
SYMBOL_REFUSAL = ("no right to the symbol", None, {"exchange": "SGX"}, "MSG012", "無此商品權限",
                  True)


@pytest.mark.parametrize("twin, name, change, values, code, text, logged_begin", [
    pytest.param(twin, *case, id=f"{twin}-{case[0]}")
    for twin, case in [(t, c) for t in CLIENTS for c in REFUSALS] + [(SARNEL, SYMBOL_REFUSAL)]
], indirect=["twin"])
def test_order_refusals(twin, linked, trading_server, errors, workdir, name, change, values, code,
                        text, logged_begin):
    if change:
        change(linked)
    obj = twin.order(**values)
    response = linked.order(obj)
    assert (response.errorcode, response.errormsg, response.issend, response.ok) == (
        code, text, False, False)
    assert response.note == ("n1" if code not in ("MSG011", "MSG012") else "")
    assert errors == [twin.order_report + text]
    linked.close()
    assert trading_server.orders == []
    lines = logged(twin, workdir)
    assert (f"order {obj} begin" in lines) is logged_begin
    assert not any(text in line for line in lines)  # a refusal writes no line of its own


def test_a_failed_write_marks_the_booked_order_failed(twin, linked, trading_server, errors,
                                                      workdir):
    response = write_through(linked, BrokenPipeError(32, "Broken pipe"), "order", twin.order())
    text = "orderSend -Exception [Errno 32] Broken pipe"
    assert (response.errorcode, response.errormsg, response.issend) == ("MSG016", text, False)
    assert errors == [twin.order_failure_report + text]
    record = linked._replylogic._SeqData["AB1230003"]
    assert (record.orderstatus, record.statuscode) == (twin.logic.ERR1, twin.logic.ERR1_CODE)
    linked.close()
    assert logged(twin, workdir)[-1] == text
    assert logged(twin, workdir)[-2].startswith("order -seq AB1230003 data ")


class InterruptedLog:
    """A client's log whose first line of a booked request raises `error`."""

    def __init__(self, error):
        self.error = error

    def log(self, text):
        if " -seq " in text and self.error:
            error, self.error = self.error, None
            raise error

    def close(self):
        pass


def interrupted_at_log(client, error, step, obj):
    client.logger = InterruptedLog(error)
    return getattr(client, step)(obj)


@pytest.mark.parametrize("op", ["order", "replace_order"])
@pytest.mark.parametrize("interrupt, where", [
    (KeyboardInterrupt, write_through), (SystemExit, write_through),
    (KeyboardInterrupt, interrupted_at_log),
], ids=["KeyboardInterrupt in the write", "SystemExit in the write", "KeyboardInterrupt in the log"])
def test_an_interrupt_after_booking_marks_the_request_failed_and_reaches_the_caller(
        twin, linked, trading_server, errors, op, interrupt, where):
    book = linked._replylogic
    if op == "replace_order":
        twin.booked(linked, trading_server)
        accepted = dict(vars(book._ordernoData[twin.orderno]))
    obj = twin.order() if op == "order" else twin.change()
    with pytest.raises(interrupt):
        where(linked, interrupt(), op, obj)
    if op == "order":  # a new order shows the failed send
        record = book._SeqData["AB1230003"]
        assert (record.orderstatus, record.statuscode) == (twin.logic.ERR1, twin.logic.ERR1_CODE)
    else:  # a change is taken back: the order is as the server keeps it
        assert vars(book._ordernoData[twin.orderno]) == accepted
    assert errors == []
    # The client goes on; the interrupted request never reached the server.
    assert linked.order(twin.order()).issend is True
    interrupted = "AB1230003" if op == "order" else "AB1230004"
    sent = trading_server.wait_orders(1 if op == "order" else 2)
    assert interrupted not in [f.seq for f in sent] and sent[-1].seq == "AB123000" + str(
        int(interrupted[-1]) + 1)


# ---- signing ----

@pytest.fixture
def signing(linked, tmp_path):
    cert = make_user_pkcs12(tmp_path, "A123456789")
    s = linked._usersettings
    s.checkmode, s.signid, s.ca_path, s.ca_password = "1", "A123456789", cert.path, cert.password
    return cert


# The id a signed request carries, and how its signed text starts.
SIGNED = {
    "kovrin": ("A123456789", "0  1 F004000 1234567  TXFL6 B L 17000 2 R "),
    "sarnel": ("New", "0  1 F004000 1234567  CME ES 202612 F "),
}


@pytest.mark.parametrize("mode", ["1", "2"])
def test_a_signed_order_carries_a_signature_that_verifies(twin, linked, trading_server, signing,
                                                          mode):
    linked._usersettings.checkmode = mode
    assert linked.order(twin.order()).issend is True
    f = sent_fields(trading_server, 1)
    text = f[twin.body["oridata"]]
    signer, start = SIGNED[twin.name]
    assert f[twin.body["id"]] == signer and text.startswith(start)
    assert text.split(" ")[twin.body["id"]] == signer
    verify_pkcs7(f[twin.body["signdata"]], text, signing.certificate)


@pytest.mark.parametrize("mode", ["0", "", 1])
def test_other_check_modes_send_unsigned(twin, linked, trading_server, signing, mode):
    linked._usersettings.checkmode = mode
    linked.order(twin.order())
    f = sent_fields(trading_server, 1)
    body = twin.body
    assert (f[body["id"]], f[body["oridata"]], f[body["signdata"]]) == ("N", "", "")


@pytest.mark.parametrize("op", ["order", "replace_order"])
def test_a_refused_signature_books_and_sends_nothing(twin, linked, trading_server, signing, errors,
                                                     workdir, op):
    if op == "replace_order":
        linked._usersettings.checkmode = "0"
        twin.booked(linked, trading_server)
        linked._usersettings.checkmode = "1"
    linked._usersettings.ca_password = "wrong"
    book = dict(linked._replylogic._SeqData)
    response = getattr(linked, op)(twin.order() if op == "order" else twin.change())
    assert response.errorcode == "MSG016"
    assert response.errormsg.startswith(("orderSend" if op == "order" else op) + " -sign error ")
    prefix = twin.order_failure_report if op == "order" else "replace_order - "
    assert errors == [prefix + response.errormsg]
    assert dict(linked._replylogic._SeqData) == book
    trading_server.quiet(0.1)
    assert len(trading_server.orders) == (0 if op == "order" else 1)
    linked.close()
    assert logged(twin, workdir)[-1] == response.errormsg


# ---- change, reduction, cancellation ----

# A field of the instrument, as the booked order names it.
INSTRUMENT = {"kovrin": ("productid", "TXFL6"), "sarnel": ("symbol", "ES")}


@pytest.mark.parametrize("twin, kind, values, terms, pending, answer, final", [
    pytest.param(*case, id=f"{case[0]}-{KIND_NAMES[case[1]]}") for case in CHANGES
], indirect=["twin"])
def test_changes_send_their_request_and_settle_on_the_reply(twin, linked, trading_server, errors,
                                                            workdir, kind, values, terms,
                                                            pending, answer, final):
    twin.booked(linked, trading_server)
    obj = twin.change(replacetype=kind, **values)
    response = linked.replace_order(obj)
    assert (response.issend, response.seq, response.note, response.ok) == (
        True, "AB1230004", "c1", True)
    f = sent_fields(trading_server, 2)
    body = twin.body
    assert (f[body["exectype"]], f[body["orderno"]]) == (kind, twin.orderno)
    assert {k: f[body[k]] for k in terms} == terms
    assert (f[body["productkind"]], f[body["brokerid"]], f[body["opencloseflag"]]) == (
        "1", "F004000", "")
    assert (f[body["note"]], f[body["loginid"]]) == ("", "A123456789")
    field, value = INSTRUMENT[twin.name]
    assert f[body[field]] == value
    order = linked._replylogic._ordernoData[twin.orderno]
    assert order.orderstatus == pending
    trading_server.send(twin.reply("AB1230004", **answer))
    wait_until(lambda: len(linked.on_reply) == 2)
    assert linked.on_reply[1] is order and order.orderstatus == final
    assert errors == []
    linked.close()
    lines = logged(twin, workdir)
    at = lines.index(f"replace_order {obj} begin")
    assert lines[at + 1].startswith("replace_order -seq AB1230004 data ")


CHANGE_REFUSALS = [
    ("unknown order", {"orderno": "NOPE", "replacetype": "x"}, "委託單不存在"),
    ("another account's order", {"actno": "7654321"}, "委託單帳號與操作帳號不符"),
    ("upper-case M", {"replacetype": "M"}, "修改方式不正確"),
    ("number 4", {"replacetype": 4}, "修改方式不正確"),
    ("4 and a blank", {"replacetype": "4 "}, "修改方式不正確"),
]


@pytest.mark.parametrize("name, values, text", CHANGE_REFUSALS, ids=[r[0] for r in CHANGE_REFUSALS])
def test_change_refusals(twin, linked, trading_server, errors, name, values, text):
    twin.booked(linked, trading_server)
    response = linked.replace_order(twin.change(**values))
    assert (response.errorcode, response.errormsg, response.issend) == ("MSG016", text, False)
    assert response.note == "c1"
    assert errors == ["replace_order - " + text]
    trading_server.quiet(0.1)
    assert len(trading_server.orders) == 1


@pytest.mark.parametrize("change, code", [
    (lambda c: c.close(), "MSG011"),
    (no_limit, "MSG012"),
    (lambda c: c._holvane.close(), "MSG014"),
], ids=["closed", "limit", "link down"])
def test_change_shares_the_guards_of_order_entry(twin, linked, errors, change, code):
    change(linked)
    response = linked.replace_order(twin.change())
    text = getattr(Error, code)
    assert (response.errorcode, response.errormsg, errors) == (
        code, text, ["replace_order - " + text])


def test_a_signed_change_carries_a_signature_that_verifies(twin, linked, trading_server, signing):
    twin.booked(linked, trading_server)
    assert linked.replace_order(twin.change(replacetype="m", price=17050)).issend is True
    f = sent_fields(trading_server, 2)
    verify_pkcs7(f[twin.body["signdata"]], f[twin.body["oridata"]], signing.certificate)


@pytest.mark.parametrize("error, text", [
    (OSError("gone"), "gone"),
    (ConnectionResetError(104, "reset"), "[Errno 104] reset"),
], ids=["plain", "errno"])
def test_a_failed_change_write_reports_with_the_change_prefix(twin, linked, trading_server, errors,
                                                              error, text):
    twin.booked(linked, trading_server)
    order = linked._replylogic._ordernoData[twin.orderno]
    accepted = dict(vars(order))
    response = write_through(linked, error, "replace_order", twin.change())
    assert (response.errorcode, response.errormsg) == ("MSG016", twin.change_send_failure + text)
    assert errors == ["replace_order - " + response.errormsg]
    assert vars(order) == accepted
