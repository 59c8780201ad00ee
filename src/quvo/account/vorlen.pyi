from dataclasses import dataclass
from typing import Any, Dict, List, Optional

class DMargin:
    total_count: int
    current_count: int
    network_id: str
    company: str
    actno: str
    account_date: str
    currency: str
    exrate: float
    lctdab: float
    ltdab: float
    dwamt: float
    osprtlos: float
    prtlos: float
    optosprtlos: float
    optprtlos: float
    tpremium: float
    orignfee: float
    ctaxamt: float
    ordpremium: float
    ctdab: float
    ordiamt: float
    iamt: float
    mamt: float
    ordcexcess: float
    bpremium: float
    spremium: float
    optequity: float
    inirate: float
    matrate: float
    liquidation_ratio: float
    twdoptequity: float
    twdinirate: str
    twdordexcess: float
    securities_payment_amount: float
    tmp1prices: float
    optrate: float
    update_date: str
    update_time: str
    securities_valuation: str
    excerciseprice: float
    transaction_total_quota: float
    excess_margin: float
    data_source_type: str
    night_session_closing_ctdab: float
    night_session_optrate: float
    night_session_optequity: float
    night_session_iamt: float
    night_session_mamt: float
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class DMarginResponse:
    ok: bool
    error: Any
    data: Optional[DMargin]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DPosition:
    total_count: int
    current_count: int
    network_id: str
    company: str
    actno: str
    currency: str
    product: str
    month: str
    call_put: str
    strike_price: float
    ot_qty_b: int
    ot_qty_s: int
    noworder_qty_b: int
    noworder_qty_s: int
    nowmatch_qty_b: int
    nowmatch_qty_s: int
    today_close_position: int
    current_buy_open_position: int
    current_sell_open_position: int
    combined_buy_balance: float
    combined_sell_balance: float
    open_buy_position_average_cost: float
    open_sell_position_average_cost: float
    buyer_IAMT: float
    seller_IAMT: float
    buyer_MAMT: float
    seller_MAMT: float
    product_base_number: int
    reference_realPrice: float
    close_position_pnl: float
    product_name: str
    buy_spread_points: float
    sell_spread_points: float
    floating_pnl: float
    data_source_type: str
    productkind: str
    productid: str
    __match_args__ = ("total_count", "current_count", "network_id", "company", "actno", "currency", "product", "month", "call_put", "strike_price", "ot_qty_b", "ot_qty_s", "noworder_qty_b", "noworder_qty_s", "nowmatch_qty_b", "nowmatch_qty_s", "today_close_position", "current_buy_open_position", "current_sell_open_position", "combined_buy_balance", "combined_sell_balance", "open_buy_position_average_cost", "open_sell_position_average_cost", "buyer_IAMT", "seller_IAMT", "buyer_MAMT", "seller_MAMT", "product_base_number", "reference_realPrice", "close_position_pnl", "product_name", "buy_spread_points", "sell_spread_points", "floating_pnl", "data_source_type", "productkind", "productid")
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class DPositionResponse:
    ok: bool
    error: Any
    data: Optional[List[DPosition]]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DUnliquidation:
    total_count: int
    current_count: int
    network_id: str
    company: str
    actno: str
    productid: str
    bs: str
    totalotqty: int
    avgmatchprice: float
    realprice: float
    reftotalpl: float
    ctaxamt: float
    commission_fee: float
    net_profit_loss: float
    leg1_product_category: str
    leg1_product_date: str
    leg1_strike_price: str
    leg1_call_put: str
    leg1_buy_sell: str
    leg1_average_price: float
    leg2_product_category: str
    leg2_product_date: str
    leg2_strike_price: str
    leg2_call_put: str
    leg2_buy_sell: str
    leg2_average_price: float
    product_name: str
    leg1_productid: str
    leg2_productid: str
    multiname: str
    data_source_type: str
    __match_args__ = ("total_count", "current_count", "network_id", "company", "actno", "productid", "bs", "totalotqty", "avgmatchprice", "realprice", "reftotalpl", "ctaxamt", "commission_fee", "net_profit_loss", "leg1_product_category", "leg1_product_date", "leg1_strike_price", "leg1_call_put", "leg1_buy_sell", "leg1_average_price", "leg2_product_category", "leg2_product_date", "leg2_strike_price", "leg2_call_put", "leg2_buy_sell", "leg2_average_price", "product_name", "leg1_productid", "leg2_productid", "multiname", "data_source_type")
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class DUnliquidationResponse:
    ok: bool
    error: Any
    data: Optional[List[DUnliquidation]]
    __match_args__ = ("ok", "error", "data")
