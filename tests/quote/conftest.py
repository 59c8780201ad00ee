"""Fixtures of the quote client tests: the fake quote servers, login
settings pointing at them, started clients that are always closed, and the
table of what differs between the two clients for the tests they share."""

import threading
import time
from dataclasses import dataclass
from types import ModuleType
from typing import Callable

import pytest

import quvo.quote.lomira as lomira_module
import quvo.quote.zentab as zentab_module
from quvo.product.yorvast import Yorvasts
from quvo.quote.kaspel import FContract
from tests.fakes.links import Calls, sessions
from tests.fakes.quote_server import (SPLIT, DomesticQuoteServer, ForeignQuoteServer,
                                      parse_domestic)
from tests.fakes.web_api import login_answer


def subscribe_while_reconnecting(client, server, subscribe, items, resets=3):
    """Call subscribe(*item) for every item on a thread of its own while the
    server drops the link `resets` times; return the items whose subscription
    succeeded, once the link is up again."""
    failed = []

    def run():
        for item in items:
            if subscribe(*item) != (True, ""):
                failed.append(item)
            time.sleep(0.002)

    watch = sessions(client)
    begun = watch.count
    t = threading.Thread(target=run)
    t.start()
    for n in range(resets):
        time.sleep(0.03)
        server.connection.reset()
        server.wait_connects(n + 2)
        watch.wait(begun + n + 1)
    t.join(10)
    return [item for item in items if item not in failed]


def settings_for(service, server=None, **changes):
    """UserSettings of a login whose default server for `service` is `server`."""
    from quvo.quvo import UserSettings

    answer = login_answer(**{f"auth_{service}": True})
    if server is not None:
        answer[f"{service}_default_serverip"] = server.host
        answer[f"{service}_default_serverport"] = server.port
    answer.update(changes)
    return UserSettings(answer)


@pytest.fixture
def catalogue():
    """The foreign product catalogue the symbol check reads."""
    keys = ["CME|ES", "CME|NQ", "SGX|CN"]
    for k in keys:
        Yorvasts.Yorvasts[k] = object()
    yield
    for k in keys:
        Yorvasts.Yorvasts.pop(k, None)


@pytest.fixture
def domestic_server():
    with DomesticQuoteServer() as srv:
        yield srv


@pytest.fixture
def foreign_server():
    with ForeignQuoteServer() as srv:
        yield srv


@pytest.fixture
def make_client(workdir):
    """make_client(cls, service, server=None, start=True, **settings) -> a client
    with `errors` recording on_error, reconnecting every 0.1 s; all closed after
    the test. A started client with a server (unless connected=False) is
    returned once its session has begun (its on_connected, a Sessions
    counting them, has run), then once the server has read its connect
    frame."""
    clients = []

    def make(cls, service, server=None, start=True, connected=True, **changes):
        client = cls()
        client.errors = Calls()
        client.on_error = client.errors
        client._usersettings = settings_for(service, server, **changes)
        clients.append(client)
        if start:
            watch = sessions(client)
            seen = len(server.connects) if server is not None else 0
            client.start()
            client._holvane.reconnect_interval = 0.1
            if server is not None and connected:
                watch.wait(1)
                server.wait_connects(seen + 1)      # and the server has its connection
        return client

    yield make
    for client in clients:
        client.close()


# ---- the two clients side by side ----

ES = ("CME", "ES", "202612", "C", "5000")          # exchange, symbol, ym, cp, strike
FOREIGN_CONTRACT = ForeignQuoteServer.contract_element("CME", "ES", "202612", "5000", "C", "100", "2")


def foreign_contract(args, denominator=0, multiply=0):
    """The FContract a subscription of (exchange, symbol, ym, cp, strike) keeps."""
    exchange, symbol, ym, cp, strike = args
    return FContract(exchange, symbol, ym, strike, cp, denominator, multiply)


@dataclass(frozen=True)
class QuoteTwin:
    """What a test shared by both quote clients needs to know of one of them."""
    name: str                           # service name: settings, log file, facade attribute
    module: ModuleType
    server_class: type
    settings_key: str                   # prefix of the login keys the settings read
    link_error_prefix: str              # on_error text of a link failure, before its text
    answers_pairs: bool                 # set_sever_by_name answers (ok, text), not ok alone
    subscribe: Callable                 # subscribe(client, item) -> (ok, text)
    unsubscribe: Callable               # unsubscribe(client, item) -> (ok, text)
    subscribed: Callable                # subscribed(client) -> its list of subscriptions
    listed: Callable                    # listed(item) -> what the list keeps of an item
    sample_item: tuple
    subscribe_trades: Callable          # subscribe_trades(client): the trades of one product
    all_subscriptions: Callable         # all_subscriptions(client) -> every list, joined
    failure_answer: str                 # a failed subscribe_trades's answer, before its text
    failure_report: str                 # its report, before the text
    registered: Callable                # registered(connection) -> what it registered, listed
    unregister_head: bytes              # the head of an unregister frame
    query: Callable                     # query(client) -> the result of a trade query
    query_begin: str                    # its begin line
    trade_frame: Callable               # trade_frame() -> a real-time frame of trades

    @property
    def cls(self):
        return getattr(self.module, self.name.capitalize())

    def server_answer(self, ok, text):
        return (ok, text) if self.answers_pairs else ok


LOMIRA = QuoteTwin(
    name="lomira", module=lomira_module, server_class=DomesticQuoteServer, settings_key="lomria",
    link_error_prefix="holvane_on_connected -Exception ", answers_pairs=True,
    subscribe=lambda c, item: c.subscribe_open(*item),
    unsubscribe=lambda c, item: c.unsubscribe_open(*item),
    subscribed=lambda c: c.i023_subscribes,
    listed=lambda item: item[0],
    sample_item=("TXFL6",),
    subscribe_trades=lambda c: c.subscribe_trade_bid_offer("TXFL6"),
    all_subscriptions=lambda c: sum((getattr(c, f"i0{n}_subscribes") for n in
                                     ("20", "21", "22", "23", "60", "80", "82")), []),
    failure_answer="註冊發生失敗 ", failure_report="subscribe_tradebidoffer -Exception ",
    registered=lambda conn: [parse_domestic(f[:1], f[50:-1]).fields[2]
                             for f in conn.frames if f[:1] == b" "],
    unregister_head=b"!",
    query=lambda c: c.query_tick_data_trade("TXFL6"),
    query_begin="query_tickdatatrade productidTXFL6 begin",
    trade_frame=lambda: DomesticQuoteServer.real_frame(["21a@1"] * 20))

ZENTAB = QuoteTwin(
    name="zentab", module=zentab_module, server_class=ForeignQuoteServer, settings_key="zetnab",
    link_error_prefix="holvane_on_message -Exception ", answers_pairs=False,
    subscribe=lambda c, item: c.subscribe(*item),
    unsubscribe=lambda c, item: c.unsubscribe(*item),
    subscribed=lambda c: c.subscribes,
    listed=lambda item: foreign_contract(item),
    sample_item=ES,
    subscribe_trades=lambda c: c.subscribe(*ES),
    all_subscriptions=lambda c: list(c.subscribes),
    failure_answer="註冊商品發生失敗 ", failure_report="subscribe_tradebidoffer -Exception ",
    registered=lambda conn: [foreign_contract(f[50:-1].decode().split(SPLIT)[1:])
                             for f in conn.frames if f[:1] == b"P"],
    unregister_head=b"Q",
    query=lambda c: c.query_tick_data_trade("CME", "ES", "202612", "5000", "C"),
    query_begin="query_tickdatatrade exchangeCME symbolES ym202612 cpC strike5000begin",
    trade_frame=lambda: ForeignQuoteServer.real_frame([ForeignQuoteServer.package(
        FOREIGN_CONTRACT, [ForeignQuoteServer.record_element("P1")])] * 20))


@pytest.fixture(params=[LOMIRA, ZENTAB], ids=lambda t: t.name)
def twin(request, catalogue):
    """Each quote client in turn, with the foreign catalogue in place."""
    return request.param


@pytest.fixture
def twin_server(twin):
    with twin.server_class() as srv:
        yield srv
