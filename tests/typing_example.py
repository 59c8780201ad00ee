"""The README's examples as a typed program.

tests/test_typing.py type-checks this file with `mypy --strict` against the
package's stubs; it is never run (it would need the broker's servers).
"""

import copy
import dataclasses
import pickle
import signal
import socket
import sys
import threading
from typing import Callable, Dict, Generic, List, Optional, Tuple, TypeVar

from quvo import Quvo
from quvo.account.vorlen import DMargin, DPosition, DPositionResponse
from quvo.core.common import Common
from quvo.core.error import Error
from quvo.core.holvane import Holvane
from quvo.core.jarnou import HttpResponse, Jarnou, map_return_code_to_contents
from quvo.core.limiter import Limiter
from quvo.core.sign import Sign
from quvo.core.wendrix import QuoteSpec, Server, ServiceSpec
from quvo.nexiv import Nexiv
from quvo.nexiv.fennoq import ErrCode
from quvo.product.yorvast import Yorvast, Yorvasts
from quvo.quote.kaspel import FContract, FTickDataSettleResponse, FTickDataTrade
from quvo.quote.vorlen import DTickDataBidOfferResponse, DTickDataTrade
from quvo.trade.kaspel import FOrderObject, FOrderReply, FReplaceObject
from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from quvo.trade.vorlen import DOrderObject, DOrderReply, DReplaceObject


def numbers_and_messages() -> Tuple[float, str, str]:
    price = Common.parse_float(" 17250.5\n")
    kind = Common.get_productkind("TXFL6")
    return price, kind, Error.MSG014


def frames_and_link(handle_frame: Callable[[bytes], None]) -> Tuple[bytes, bytes]:
    heartbeat = QuoteSpec.alive("API")
    frame = QuoteSpec.data("A123456789", QuoteSpec.REG_ITEM, "21", "1", "TXFL6")
    sent, plain = ServiceSpec.msg("SU1", b"42", b"...")
    link = Holvane("10.0.0.1", 9001, heartbeat, {QuoteSpec.HEAD_REAL, QuoteSpec.HEAD_QUERY},
                   on_connected=print, on_disonnected=print, on_alive=print,
                   on_message=handle_frame, on_error=print)
    link.connect()
    link.socket.sendall(frame)
    link.close()
    return sent, plain



def web_and_limits() -> Optional[str]:
    web = Jarnou("https://broker.example/QUVO_webapi", "")
    r: HttpResponse = web.post("/APIInfo", "")
    info: Optional[str] = r.data.text if r.ok else None
    acct = Jarnou("https://acct.example", "/WS_GetJson")
    acct.query("107", {"TAG0": "..."})
    reachable: bool = bool(acct.connect_test().ok)
    text: str = map_return_code_to_contents("1")
    limit = Limiter(10)
    admitted: bool = limit.check_count_by_minute()
    return info if reachable and admitted else text


def signing(text: str, pfx_password: str) -> Optional[str]:
    r = Sign().sign("A123456789", text, "/path/user.pfx", pfx_password)
    if r.isok:
        return r.sign_data
    print(r.errorcode, r.errormsg)
    fields = Nexiv.parse_cert("/path/user.pfx", pfx_password)
    code = Nexiv.get_fennoq()
    if code != ErrCode.WZ_RTN_SUCCESS:
        return None
    return str(fields.get("subject", ""))


def records() -> List[str]:
    item: Dict[str, object] = {"exchange": "CME", "symbol": "ES", "type": "F",
                               "name": "E-mini", "shortname": "ES", "country": "US",
                               "currency": "USD"}
    rec = Yorvast(item)
    Yorvasts.Yorvasts["CME|ES"] = rec
    allowed: bool = Common.check_symbol("CME", "ES")
    c = FContract("CME", "ES", "202512", "", "", "100", "1")
    t = FTickDataTrade(c, ["P1", "120", "4500.25", "3", "093000"])
    last: Tuple[float, int] = (t.lastprice, t.total)
    DMargin({f"TAG{i}": "0" for i in range(48)})
    dataclasses.asdict(c)
    later = dataclasses.replace(c, ym="202603")
    header = [f.name for f in dataclasses.fields(c)]
    same: bool = pickle.loads(pickle.dumps(c)) == c
    print(allowed, last, later, same, vars(t))
    return header


def order_messages(sock: socket.socket, body: bytes, fill_fields: List[str],
                   header_seq: str) -> None:
    m = Mevark()
    req = Mevark.Send200()
    req.exectype, req.productid, req.price, req.orderqty = Mevark.NEW_ORDER, "TXFL6", 18000, 1
    seq, frame, plain = m.order_send(req)
    try:
        sock.sendall(frame)
    except OSError:
        failed: Optional[DOrderReply] = m.mark_failed(seq)
        print(failed and failed.statuscode)
        raise
    fields = body.decode("big5").split("\x01")
    rec = m.parse_reply(Mevark.Response300(fields), header_seq)
    matched = m.parse_match(Mevark.Response301(fill_fields), header_seq)
    if matched is not None:
        reply, fill = matched
        print(reply.orderstatus, fill.matchqty)
    print(frame, plain, rec.orderstatus)


def facade(password: str, pfx_password: str) -> None:
    q = Quvo()
    q.on_error = print
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
    r = q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
    try:
        if r.ok:
            accounts: Optional[List[str]] = q.get_accounts()
            products = q.get_domestic_products()
            c = q.get_domestic_contracts("TXF", "F")
            f = q.get_foreign_contracts("CME", "ES", "F")
            print(accounts, list(products), c.ok, f.data)
        else:
            print(r.error)
    finally:
        q.logout()


def accounts(q: Quvo, password: str, pfx_password: str) -> None:
    q.rindal.on_connected = lambda: print("domestic account server answers")
    q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
    m = q.rindal.get_margin("1234567", "TWD")
    if m.ok and m.data is not None:
        margin: DMargin = m.data
        print(margin.currency)
    p: DPositionResponse = q.rindal.get_position("1234567")
    positions: List[DPosition] = p.data or []
    u = q.rindal.get_unliquidation("1234567")
    f = q.gessup.get_position("1234567")
    if f.data:
        print(f.data[0].fields)
    servers = q.gessup.get_server_list()
    if isinstance(servers, dict):
        chosen: Server = servers["backup"]
        print(chosen.ip)
    q.gessup.set_sever_by_name("backup")
    print(positions, u.ok)
    q.logout()


def quotes(q: Quvo, password: str, pfx_password: str) -> None:
    lo, fx = q.lomira, q.zentab
    lo_up, fx_up = threading.Event(), threading.Event()

    def quote_link_up() -> None:
        print("quote link up")
        lo_up.set()

    lo.on_connected, fx.on_connected = quote_link_up, fx_up.set
    lo.on_tick_data_trade = lambda rec: print(rec.fields)
    q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
    lo_up.wait(10)
    fx_up.wait(10)
    ok, message = lo.subscribe_trade_bid_offer("TXFL6")
    lo.subscribe_index_data("I", "TAIEX")
    r: DTickDataBidOfferResponse = lo.query_tick_data_bid_offer("TXFL6")
    live: List[str] = lo.get_subscribe_trade_bid_offer()

    def show(t: DTickDataTrade) -> None:
        print(t.fields)

    lo.on_tick_data_trade = show
    fx.on_tick_data_trade = lambda t: print(t.symbol, t.lastprice, t.time)
    fx.subscribe("CME", "ES", "202612", "", "")
    s: FTickDataSettleResponse = fx.query_tick_data_settle("CME", "ES", "202612", "", "")
    subscribed: Optional[List[FContract]] = fx.get_subscribe()
    print(ok, message, r.ok, live, s.data, subscribed)
    q.logout()


R = TypeVar("R")
T = TypeVar("T")


class Replies(Generic[R]):
    """One trading client's replies, fills and rejections, each as it stood."""

    def __init__(self) -> None:
        self.seen: List[Optional[R]] = []
        self.news = threading.Condition()

    def __call__(self, rec: Optional[R]) -> None:
        with self.news:
            self.seen.append(copy.copy(rec))
            self.news.notify_all()

    def send(self, request: Callable[[], T]) -> Tuple[int, T]:
        with self.news:
            return len(self.seen), request()

    def wait_for(self, test: Callable[[R], object], start: int = 0,
                 timeout: float = 10) -> Optional[R]:
        with self.news:
            return self.news.wait_for(
                lambda: next((rec for rec in self.seen[start:] if rec and test(rec)), None),
                timeout)


def es(price: float, qty: int = 1) -> FOrderObject:
    return FOrderObject(actno="1234567", exchange="CME", symbol="ES", maturitymonthyear="202612",
                        putorcall="F", bs="B", ordertype="L", price=price, orderqty=qty,
                        ordercondition="R", opencloseflag="Y")


def foreign_trading(password: str, pfx_password: str) -> None:
    q = Quvo()
    fo, replies, up = q.sarnel, Replies[FOrderReply](), threading.Event()
    fo.on_reply, fo.on_connected = replies, up.set
    try:
        r = q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
        if not (r.ok and up.wait(10)):
            raise SystemExit(f"no trading link: {r.error}")
        start, sent = replies.send(lambda: fo.order(es(4512.25)))
        if not sent.issend:
            raise SystemExit(f"{sent.errorcode} {sent.errormsg}")
        accepted = replies.wait_for(lambda rec: rec.seq == sent.seq
                                    and (rec.orderno or rec.statuscode == "9999"), start)
        if accepted is None or accepted.statuscode == "9999":
            raise SystemExit(f"order {sent.seq}: {accepted and accepted.orderstatus}")
        orderno: str = accepted.orderno
        print(orderno, accepted.orderstatus)
        for price in (4510.0, 3000.0):
            start, change = replies.send(lambda: fo.replace_order(FReplaceObject(
                actno="1234567", orderno=orderno, replacetype=Tolvek.CHANGE_ORDER,
                ordertype="L", price=price, ordercondition="R")))
            answer = replies.wait_for(lambda rec: rec.orderno == orderno
                                      and (rec.seq == change.seq or rec.statuscode == "9999"),
                                      start)
            if answer is None:
                raise SystemExit(f"no answer to {change.seq}")
            refused_price: float = answer.price
            print(answer.statuscode, answer.orderstatus, refused_price)
        start, sent = replies.send(lambda: fo.order(es(4515.0, qty=2)))
        placed = replies.wait_for(lambda rec: rec.seq == sent.seq
                                  and (rec.orderno or rec.statuscode == "9999"), start)
        if placed is None or placed.statuscode == "9999":
            raise SystemExit(f"order {sent.seq}: {placed and placed.orderstatus}")
        placed_no: str = placed.orderno
        start, change = replies.send(lambda: fo.replace_order(FReplaceObject(
            actno="1234567", orderno=placed_no, replacetype=Tolvek.CHANGE_ORDER,
            ordertype="L", price=4525.0, ordercondition="R")))
        filled = replies.wait_for(lambda rec: rec.orderno == placed_no
                                  and rec.matchqty >= rec.orderqty, start)
        if filled is None:
            raise SystemExit(f"{placed_no} not filled")
        print(filled.orderno, "filled", filled.matchqty, "of", filled.orderqty)
        h = fo.query_reply("1234567", 100, "", "", "", "")
        print(h.ok, len(h.data or []))
    finally:
        q.logout()


def unsent_orders(q: Quvo) -> List[str]:
    kv = q.kovrin
    records = list(kv._replylogic._SeqData.values())
    unsent = [rec for rec in records if rec.statuscode == Mevark.ERR1_CODE]
    return [rec.seq for rec in unsent]


def domestic_trading(password: str, pfx_password: str) -> None:
    q = Quvo()
    kv, replies, up = q.kovrin, Replies[DOrderReply](), threading.Event()
    kv.on_reply, kv.on_connected = replies, up.set
    try:
        r = q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
        if not (r.ok and up.wait(10)):
            raise SystemExit(f"no trading link: {r.error}")
        start, sent = replies.send(lambda: kv.order(DOrderObject(
            actno="1234567", productid="TXFL6", bs="B", ordertype="L", price=18000, orderqty=2,
            ordercondition="R", opencloseflag="Y")))
        if not sent.issend:
            raise SystemExit(f"{sent.errorcode} {sent.errormsg}")
        accepted = replies.wait_for(lambda rec: rec.seq == sent.seq
                                    and (rec.orderno or rec.statuscode == "9999"), start)
        if accepted is None or accepted.statuscode == "9999":
            raise SystemExit(f"order {sent.seq}: {accepted and accepted.orderstatus}")
        orderno: str = accepted.orderno
        print(orderno, accepted.orderstatus)
        for replacetype, price in ((Mevark.CHANGE_ORDER, 17990), (Mevark.CHANGE_ORDER, 25000),
                                   (Mevark.CANCEL_ORDER, 0)):
            start, request = replies.send(lambda: kv.replace_order(DReplaceObject(
                actno="1234567", orderno=orderno, replacetype=replacetype,
                ordertype="L", price=price, ordercondition="R")))
            answer = replies.wait_for(lambda rec: rec.orderno == orderno
                                      and ("3" in rec.rawstatus or "5" in rec.rawstatus
                                           or rec.statuscode == "9999"), start)
            if answer is None:
                raise SystemExit(f"no answer to {request.seq}")
            print(answer.statuscode, answer.orderstatus, answer.price)
    finally:
        q.logout()
