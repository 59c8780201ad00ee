"""The documentation texts users read through help(): exact to the white
space, for every class, method and module that has a fixed text."""
import importlib

import pytest


def indented(text):
    """A class docstring as a class body writes it on its own line."""
    return f"\n    {text}\n    "


CALLBACK = "引發註冊事件\nArg:\ncallback 引發function\n*args 參數"
ORDER_DESK = "\n    負責下單,改單,回報接收,回報查詢\n"
ACCOUNTS = "\n   提供保證金.未平倉.即時部位查詢\n"

# (module, dotted name in it or "" for the module itself, the whole text)
WHOLE = [
    ("quvo.product.yorvast", "Yorvast", "外期商品"),
    ("quvo.product.ostrev", "Ostrev", "內期商品"),
    ("quvo.product.hembric", "HEMBRIC", "外期商品"),
    ("quvo.product.kt5", "KT5", "內期商品"),
    ("quvo.product.pallisor", "Pallisor", "內期商品合約檔"),
    ("quvo.product.morrigal", "Morrigal", "外期商品合約檔"),
    ("quvo.product.kt2", "KT2", "內期商品合約檔"),
    ("quvo.product.drevanti", "DREVANTI", "外期商品合約檔"),
    ("quvo.product.exchange", "EXCHANGE", "外期交易所物件 "),
    ("quvo.quote.kaspel", "", "外期行情物件"),
    ("quvo.quote.kaspel", "FTickDataTrade", "即時成交價量"),
    ("quvo.quote.kaspel", "FTickDataBid", "即時最佳買進報價"),
    ("quvo.quote.kaspel", "FTickDataImplied", "即時隱含買賣價量"),
    ("quvo.quote.kaspel", "FTickDataHighLow", "即時最高最低價"),
    ("quvo.quote.kaspel", "FTickDataOpenclose", "即時開收盤價"),
    ("quvo.quote.kaspel", "FTickDataSettle", "即時結算價"),
    ("quvo.quote.kaspel", "FTickDataTradeResponse", indented("成交價量查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataBidResponse", indented("最佳買價量查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataOfferResponse", indented("最佳賣價量查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataImpliedResponse", indented("隱含價量查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataHighLowResponse", indented("最高最低價查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataOpencloseResponse", indented("開收盤價查詢回覆物件")),
    ("quvo.quote.kaspel", "FTickDataSettleResponse", indented("結算價查詢回覆物件")),
    ("quvo.account.vorlen", "DMargin", indented("內期保證金物件")),
    ("quvo.account.vorlen", "DMarginResponse", indented("保證金查詢回覆物件")),
    ("quvo.account.vorlen", "DPosition", indented("內期即時部位物件")),
    ("quvo.account.vorlen", "DPositionResponse", indented("即時部位查詢回覆物件")),
    ("quvo.account.vorlen", "DUnliquidation", indented("內期未平倉物件")),
    ("quvo.account.vorlen", "DUnliquidationResponse", indented("未平倉查詢回覆物件")),
    ("quvo.trade.mevark", "Mevark.Response300", "回報資料"),
    ("quvo.trade.mevark", "Mevark.Response301", "成回"),
    ("quvo.trade.tolvek", "Tolvek.Response310", "回報資料"),
    ("quvo.trade.tolvek", "Tolvek.Response311", "成回"),
    ("quvo.quvo", "LoginResponse", "登入回覆物件"),
    ("quvo.quvo", "Quvo._callback", CALLBACK),
    ("quvo.quote.lomira", "Lomira._callback", CALLBACK),
    ("quvo.quote.zentab", "Zentab._callback", CALLBACK),
    ("quvo.trade.kovrin", "Kovrin._callback", CALLBACK),
    ("quvo.trade.sarnel", "Sarnel._callback", CALLBACK),
    ("quvo.core.wendrix", "QuoteSpec.connecting", "產生connecting電文\n\nArg:\nuserid:登入id "),
    ("quvo.core.wendrix", "QuoteSpec.alive", "產生alive電文\n\nArg:\nuserid:登入id "),
    ("quvo.core.wendrix", "QuoteSpec.msg",
     "產生傳輸電文\n\nArg:\nsystemcode:應用系統代碼\nfunction:功能代碼\nbody:bytes"),
    ("quvo.quote.lomira", "", "內期行情\n   註冊接收即時和查詢"),
    ("quvo.trade.kovrin", "", "\n內期交易" + ORDER_DESK),
    ("quvo.trade.sarnel", "", "\n外期交易" + ORDER_DESK),
    ("quvo.account.rindal", "", "內期帳務" + ACCOUNTS),
    ("quvo.account.gessup", "", "外期帳務" + ACCOUNTS),
    ("quvo.quote.lomira", "Lomira.get_subscribe_trade_bid_offer", "查詢已註冊成交.賣賣價量 商品"),
    ("quvo.quote.lomira", "Lomira.get_subscribe_highlow", "查詢已註冊最高最低價"),
    ("quvo.quote.lomira", "Lomira.get_subscribe_index_data", "查詢已註冊現貨 商品"),
    ("quvo.quote.lomira", "Lomira.get_subscribe_open", "查詢已註冊開盤價 商品"),
    ("quvo.quote.zentab", "Zentab.get_subscribe", "查詢已註冊商品"),
    ("quvo.trade.sarnel", "Sarnel.get_current_server", "目前連結主機IP 和 PORT"),
    ("quvo.trade.sarnel", "Sarnel.get_server_list", "透過可連結主機"),
    ("quvo.trade.sarnel", "Sarnel.set_sever_by_name", "透過主機名稱連結主機"),
] + [(f"quvo.{m}", f"{c}.close", "關閉物件") for m, c in [
    ("quote.lomira", "Lomira"), ("quote.zentab", "Zentab"), ("trade.kovrin", "Kovrin"),
    ("trade.sarnel", "Sarnel"), ("account.rindal", "Rindal"), ("account.gessup", "Gessup")]]

SERVER_TITLES = [("get_current_server", "目前連結主機IP 和 PORT"), ("get_server_list", "透過可連結主機"),
                 ("set_sever_by_name", "透過主機名稱連結主機")]
LOMIRA_TITLES = [
    ("query_tick_data_trade", "查詢最後成交價量"), ("query_tick_data_high_low", "查詢最高(低)價"),
    ("query_tick_data_before_trade", "查詢最後盤前成交價量"), ("query_tick_data_open", "查詢開盤價"),
    ("query_index_data", "查詢現貨成交價"), ("query_tick_data_bid_offer", "查詢最後五檔"),
    ("query_tick_data_before_bid_offer", "查詢最後盤前五檔"),
    ("subscribe_trade_bid_offer", "註冊成交.賣賣價量"), ("unsubscribe_trade_bid_offer", "反註冊成交.賣賣價量"),
    ("subscribe_high_low", "註冊最高最低價"), ("unsubscribe_high_low", "反註冊最高最低價"),
    ("subscribe_open", "註冊開盤價"), ("unsubscribe_open", "反註冊開盤價"),
    ("subscribe_index_data", "註冊現貨價"), ("unsubscribe_index_data", "反註冊現貨價"),
]
ZENTAB_TITLES = [
    ("query_tick_data_trade", "查詢最後成交價量"), ("query_tick_data_bid", "查詢最佳買進報價"),
    ("query_tick_data_offer", "最佳賣出報價"), ("query_tick_data_implied", "隱含買賣價量"),
    ("query_tick_data_open_close", "查詢開收盤價"), ("query_tick_data_high_low", "查詢最高最低價"),
    ("query_tick_data_settle", "查詢結算價"), ("subscribe", "註冊"), ("unsubscribe", "反註冊"),
]
TRADING_TITLES = [("order", "下單"), ("replace_order", "改單"), ("query_reply", "查詢委託回報"),
                  ("query_match", "查詢成交回報")]
ACCOUNT_TITLES = [("get_margin", " 查詢保證金 "), ("get_position", "查詢即時部位"),
                  ("get_unliquidation", "查詢未平倉彙總")]
QUVO_TITLES = [("login", "登入"), ("get_domestic_products", "取得內期商品檔"),
               ("get_foreign_products", "取得外期商品檔"), ("get_exchanges", "取得外期交易所"),
               ("get_domestic_contracts", "取得內期合約檔  "), ("get_foreign_contracts", "取得外期商品檔  ")]

# (module, dotted name, the first line of a text that goes on with tables)
FIRST_LINE = (
    [("quvo.quote.lomira", f"Lomira.{m}", t) for m, t in SERVER_TITLES + LOMIRA_TITLES]
    + [("quvo.quote.zentab", f"Zentab.{m}", t) for m, t in SERVER_TITLES + ZENTAB_TITLES]
    + [("quvo.trade.kovrin", f"Kovrin.{m}", t) for m, t in SERVER_TITLES + TRADING_TITLES]
    + [("quvo.trade.sarnel", f"Sarnel.{m}", t) for m, t in [("order", "   下單   ")]
       + TRADING_TITLES[1:]]
    + [(f"quvo.account.{m}", f"{c}.{n}", t) for m, c in [("rindal", "Rindal"), ("gessup", "Gessup")]
       for n, t in SERVER_TITLES + ACCOUNT_TITLES]
    + [("quvo.quvo", f"Quvo.{m}", t) for m, t in QUVO_TITLES]
)


def lookup(module, dotted):
    obj = importlib.import_module(module)
    for part in filter(None, dotted.split(".")):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("module, name, text", WHOLE, ids=[f"{m}:{n}" for m, n, _ in WHOLE])
def test_whole_text(module, name, text):
    assert lookup(module, name).__doc__ == text


@pytest.mark.parametrize("module, name, title", FIRST_LINE, ids=[f"{m}:{n}" for m, n, _ in FIRST_LINE])
def test_first_line(module, name, title):
    assert lookup(module, name).__doc__.split("\n")[0] == title


def test_logout_is_its_word_and_white_space():
    doc = lookup("quvo.quvo", "Quvo.logout").__doc__
    assert doc.startswith("登出") and doc[2:] and not doc[2:].strip()
