"""A fake of the broker's web API on the loopback HTTP harness, for the tests.

The API lives at "<url>/QUVO_webapi", where `url` is what a test passes to
`Quvo.login`. Every route answers a POST and is scriptable; the defaults are a
good answer each:

    "/login"      the login answer `login_answer()` (a user with one right,
                  one account, no servers)
    "/APIInfo"    {} (no version test)
    "/VA"         checks the signed challenge against `certificate` (see below)
    "/KT5", "/hembric", "/exchange"            small catalogues
    "/KT2MF", "/KT2M", "/drevanti"             small contract lists
    "/DOrderReply", "/DMatchReply"             an account's order replies and fills
                                               (ORDER_REPLY_ROWS, MATCH_REPLY_ROWS);
                                               the query string carries the filter
    "/FOrderReply", "/FMatchReply"             the same, foreign (F_ORDER_REPLY_ROWS,
                                               F_MATCH_REPLY_ROWS)

Use::

    with FakeWebApi() as api:
        api.script("/APIInfo", json={"api_currenvesion": "1.0.0", ...})
        api.script("/login", status=500, body="down")        # a refusal
        api.script("/KT5", body="not json")                    # broken answer
        quvo.login(api.url, "A123456789", "pw", cert_path, cert_password)
        api.requests("/login")[0].json()                       # what arrived

`script` takes the harness's Answer keywords (status, body, json, delay, ...)
or a handler; `api.http` is the FakeHttpServer itself.

"/VA" checks what the facade sends as the server does: the JSON object's
"ori_data" and "sign_data" are URL-unquoted; the challenge must be the login
answer's "signid" followed by CHALLENGE_SUFFIX; the signature must be a base64
PKCS#7 signed-data structure of the challenge by `certificate` (a cryptography
X.509 certificate), as `tests.fakes.certs.verify_pkcs7` checks it. A good
signature gets 200 with {}; anything else 400 with the text "驗章失敗", and
`api.va_failures` keeps the reason.
"""

from __future__ import annotations

import urllib.parse
from typing import Any, List, Optional

from cryptography import x509

from tests.fakes.certs import verify_pkcs7
from tests.fakes.http_server import Answer, FakeHttpServer, RecordedRequest

WEBAPI = "/QUVO_webapi"

# What the server expects after the signing id in a login challenge.
CHALLENGE_SUFFIX = "QuvoLoginVerify"

ROUTES = ("/login", "/APIInfo", "/VA", "/KT5", "/hembric", "/exchange", "/KT2MF", "/KT2M",
          "/drevanti", "/DOrderReply", "/DMatchReply", "/FOrderReply", "/FMatchReply")

SERVICES = ("rindal", "gessup", "kovrin", "sarnel", "lomira", "zentab")


def account_item(actno: str = "1234567", company: str = "F004000", **changes: Any) -> dict:
    item = {"company": company, "actno": actno, "signid": "A123456789", "alloworder": True,
            "groupno": "01"}
    item.update(changes)
    return item


def login_answer(**changes: Any) -> dict:
    """A login answer that the facade accepts: domestic quotes granted, one
    account, every server list empty, no server address. Keyword arguments
    replace or add keys."""
    answer: dict = {
        "userid": "A123456789",
        "checkmode": "0",
        "signid": "A123456789",
        "auth_rindal": False,
        "auth_gessup": False,
        "auth_lomira": True,
        "auth_zentab": False,
        "auth_kovrin": False,
        "auth_sarnel": False,
        "kovrin_limit_counts": 60,
        "sarnel_limit_counts": 60,
        "rindal_limit_counts": 10,
        "gessup_limit_counts": 10,
        "lomria_max_reg_counts": 200,
        "zetnab_max_reg_counts": 100,
        "accounts": [account_item()],
        "rindal_server_list": [],
        "gessup_server_list": [],
        "kovrin_server_list": [],
        "sarnel_server_list": [],
        "lomria_server_list": [],
        "zetnab_server_list": [],
    }
    for service in SERVICES:
        answer[f"{service}_default_serverip"] = None
        answer[f"{service}_default_serverport"] = None
    answer.update(changes)
    return answer


OSTREVS = [
    {"kind_id": "TXF", "name": "臺股期貨", "stock_id": "", "subtype": "I", "contract_size": 200.0,
     "strike_price_decimal_locator": 0},
    {"kind_id": "MXF", "name": "小型臺指", "stock_id": "", "subtype": "I", "contract_size": 50.0,
     "strike_price_decimal_locator": 0},
]
YORVASTS = [
    {"exchange": "CME", "symbol": "ES", "type": "F", "name": "E-mini S&P", "shortname": "ES",
     "country": "US", "currency": "USD"},
    {"exchange": "CBOT", "symbol": "YM", "type": "F", "name": "E-mini Dow", "shortname": "YM",
     "country": "US", "currency": "USD"},
]
EXCHANGES = [
    {"exchange": "CME", "name": "Chicago Mercantile Exchange", "country": "US", "currency": "USD"},
    {"exchange": "SGX", "name": "Singapore Exchange", "country": "SG", "currency": "USD"},
]
PALLISORS = [
    {"prod_id": "TXF", "month": "202701", "cp": "", "stikeprice": 0.0, "maxprice": 20000.0,
     "minprice": 16000.0, "premium": 0.0},
    {"prod_id": "TXF", "month": "202702", "cp": "", "stikeprice": 0.0, "maxprice": 20100.0,
     "minprice": 16100.0, "premium": 0.0},
]
MORRIGALS = [
    {"exchange": "CME", "symbol": "ES", "type": "F", "monthyear": "202703", "strikeprice": "",
     "cp": "", "lasttradedate": "20270319"},
]

# History rows as the web API answers them: every member a record takes, and
# one more that the records ignore.
ORDER_REPLY_KEYS = ("brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact",
                    "productkind", "productid", "bs", "ordertype", "price", "orderqty",
                    "nomatchqty", "matchqty", "delqty", "ordercondition", "opencloseflag", "ae",
                    "odrsrc", "odrmedia", "order_src", "tradedate", "note", "aeflag", "loginid",
                    "mdate", "orderstatus", "statuscode", "seq", "rawstatus")
MATCH_REPLY_KEYS = ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                    "productkind", "productid", "bs", "matchprice", "matchqty", "matchseq",
                    "matchpricefoot1", "matchpricefoot2", "note")


def order_reply_row(n: int = 1, **changes: Any) -> dict:
    row = {k: f"{k}{n}" for k in ORDER_REPLY_KEYS}
    row.update(price=17000.5 + n, orderqty=n, nomatchqty=0, matchqty=n, delqty=0,
               orderstatus="完全成交", extra="ignored")
    row.update(changes)
    return row


def match_reply_row(n: int = 1, **changes: Any) -> dict:
    row = {k: f"{k}{n}" for k in MATCH_REPLY_KEYS}
    row.update(matchprice=17001.0 + n, matchqty=n, note=None, extra=True)
    row.update(changes)
    return row


ORDER_REPLY_ROWS = [order_reply_row(1), order_reply_row(2)]
MATCH_REPLY_ROWS = [match_reply_row(1)]

# The foreign histories ("/FOrderReply", "/FMatchReply"): the members of the
# foreign records.
F_ORDER_REPLY_KEYS = ("brokerid", "investoracno", "networkid", "ordertime", "orderno", "subact",
                      "productkind", "exchange", "symbol", "maturitymonthyear", "putorcall",
                      "strikeprice", "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2",
                      "side1", "side2", "bs", "ordertype", "price", "stopprice", "orderqty",
                      "nomatchqty", "matchqty", "delqty", "pricebase", "ordercondition",
                      "opencloseflag", "ae", "odrsrc", "odrmedia", "order_src", "tradedate",
                      "note", "aeflag", "loginid", "mdate", "orderstatus", "statuscode", "seq",
                      "rawstatus")
F_MATCH_REPLY_KEYS = ("brokerid", "investoracno", "networkid", "matchtime", "orderno", "subact",
                      "exchange", "symbol", "maturitymonthyear", "putorcall", "strikeprice",
                      "symbol2", "maturitymonthyear2", "putorcall2", "strikeprice2", "side1",
                      "side2", "bs", "matchprice", "matchqty", "matchseq", "pricebase", "note")


def f_order_reply_row(n: int = 1, **changes: Any) -> dict:
    row = {k: f"{k}{n}" for k in F_ORDER_REPLY_KEYS}
    row.update(price=4512.25 + n, stopprice=0.0, orderqty=n, nomatchqty=0, matchqty=n, delqty=0,
               pricebase=0, orderstatus="完全成交", extra="ignored")
    row.update(changes)
    return row


def f_match_reply_row(n: int = 1, **changes: Any) -> dict:
    row = {k: f"{k}{n}" for k in F_MATCH_REPLY_KEYS}
    row.update(matchprice=4512.5 + n, matchqty=n, pricebase=0, note=None, extra=True)
    row.update(changes)
    return row


F_ORDER_REPLY_ROWS = [f_order_reply_row(1), f_order_reply_row(2)]
F_MATCH_REPLY_ROWS = [f_match_reply_row(1)]


class FakeWebApi:
    """The web API on loopback; see the module text."""

    def __init__(self, certificate: Optional[x509.Certificate] = None) -> None:
        self.http = FakeHttpServer()
        self.certificate = certificate
        self.va_failures: List[str] = []
        self.login = login_answer()
        self.script("/login", handler=lambda req: Answer(json=self.login))
        self.script("/APIInfo", json={})
        self.script("/VA", handler=self._check_challenge)
        self.script("/KT5", json=OSTREVS)
        self.script("/hembric", json=YORVASTS)
        self.script("/exchange", json=EXCHANGES)
        self.script("/KT2MF", json=PALLISORS)
        self.script("/KT2M", json=PALLISORS[:1])
        self.script("/drevanti", json=MORRIGALS)
        self.script("/DOrderReply", json=ORDER_REPLY_ROWS)
        self.script("/DMatchReply", json=MATCH_REPLY_ROWS)
        self.script("/FOrderReply", json=F_ORDER_REPLY_ROWS)
        self.script("/FMatchReply", json=F_MATCH_REPLY_ROWS)

    @property
    def url(self) -> str:
        """The address to log in at (the harness's "http://127.0.0.1:<port>")."""
        return self.http.url

    def close(self) -> None:
        self.http.close()

    def __enter__(self) -> "FakeWebApi":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def script(self, route: str, **answer: Any) -> None:
        """Set the standing answer of a route (Answer keywords or handler=)."""
        self.http.answer("POST", WEBAPI + route, **answer)

    def requests(self, route: Optional[str] = None) -> List[RecordedRequest]:
        """The requests that arrived, all or those of one route (without query)."""
        got = self.http.requests
        if route is None:
            return got
        return [r for r in got if r.route == WEBAPI + route]

    def routes(self) -> List[str]:
        """The routes asked, in order, with their query strings."""
        return [r.path[len(WEBAPI):] for r in self.http.requests]

    # -- "/VA" ---------------------------------------------------------------

    def _check_challenge(self, req: RecordedRequest) -> Answer:
        try:
            self._verify(req.json())
        except Exception as exc:  # every failure is the server's refusal
            self.va_failures.append(str(exc))
            return Answer(status=400, body="驗章失敗")
        return Answer(json={})

    def _verify(self, sent: Any) -> None:
        if list(sent) != ["ori_data", "sign_data"]:
            raise ValueError(f"keys {list(sent)}")
        challenge = urllib.parse.unquote(sent["ori_data"])
        sign_data = urllib.parse.unquote(sent["sign_data"])
        if challenge != self.login["signid"] + CHALLENGE_SUFFIX:
            raise ValueError(f"challenge {challenge!r}")
        if self.certificate is None:
            raise ValueError("no certificate to check against")
        verify_pkcs7(sign_data, challenge, self.certificate)
