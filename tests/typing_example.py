"""The README's examples as a typed program.

tests/test_typing.py type-checks this file with `mypy --strict` against the
package's stubs; it is never run (it would need the broker's servers).
"""

import copy
import dataclasses
import pickle
import threading
from typing import Callable, Dict, List, Optional, Tuple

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
from quvo.trade.kaspel import FMatchReply, FOrderObject, FOrderReply, FReplaceObject
from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from quvo.trade.vorlen import DOrderObject, DOrderResponse, DReplaceObject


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


def order_messages(body: bytes, fill_fields: List[str], header_seq: str) -> None:
    m = Mevark()
    req = Mevark.Send200()
    req.exectype, req.productid, req.price, req.orderqty = Mevark.NEW_ORDER, "TXFL6", 18000, 1
    seq, frame, plain = m.order_send(req)
    fields = body.decode("big5").split("\x01")
    rec = m.parse_reply(Mevark.Response300(fields), header_seq)
    matched = m.parse_match(Mevark.Response301(fill_fields), header_seq)
    if matched is not None:
        reply, fill = matched
        print(reply.orderstatus, fill.matchqty)
    m.mark_failed(seq)
    print(frame, plain, rec.orderstatus)


def facade(password: str, pfx_password: str) -> None:
    q = Quvo()
    q.on_error = print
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


def trading(q: Quvo, password: str, pfx_password: str) -> None:
    fo = q.sarnel
    up = threading.Event()
    seen: List[Optional[FOrderReply]] = []
    news = threading.Condition()

    def on_reply(rec: Optional[FOrderReply]) -> None:
        with news:
            seen.append(copy.copy(rec))
            news.notify_all()

    def wait_for(test: Callable[[FOrderReply], bool], timeout: float = 10) -> Optional[FOrderReply]:
        with news:
            return news.wait_for(lambda: next((r for r in seen if r and test(r)), None), timeout)

    def on_match(m: FMatchReply) -> None:
        print(m.orderno, m.matchprice, m.matchqty)

    fo.on_connected = up.set
    fo.on_reply = on_reply
    fo.on_match = on_match
    q.login("https://broker.example", "A123456789", password, "user.pfx", pfx_password)
    up.wait(10)
    sent = fo.order(FOrderObject(actno="1234567", exchange="CME", symbol="ES",
                                 maturitymonthyear="202612", putorcall="F", bs="B", ordertype="L",
                                 price=4512.25, orderqty=1, ordercondition="R", opencloseflag="Y"))
    result: Tuple[bool, str, str, str] = (sent.issend, sent.seq, sent.errorcode, sent.errormsg)
    accepted = wait_for(lambda r: r.seq == sent.seq and bool(r.orderno))
    if accepted is None:
        return
    change = fo.replace_order(FReplaceObject(actno="1234567", orderno=accepted.orderno,
                                             replacetype=Tolvek.CHANGE_ORDER, ordertype="L",
                                             price=4510.0, ordercondition="R"))
    changed = wait_for(lambda r: r.seq == change.seq)
    h = fo.query_reply("1234567", 100, "", "", "", "")
    d: DOrderResponse = q.kovrin.order(DOrderObject(actno="1234567", productid="TXFL6", bs="B",
                                                    ordertype="L", price=18000, orderqty=2,
                                                    ordercondition="R", opencloseflag="Y"))
    k = q.kovrin.replace_order(DReplaceObject(actno="1234567", orderno="A0001",
                                              replacetype=Mevark.CHANGE_ORDER, ordertype="L",
                                              price=17990, ordercondition="R"))
    print(result, changed and changed.orderstatus, h.ok, d.ok, k.seq)
    q.logout()
