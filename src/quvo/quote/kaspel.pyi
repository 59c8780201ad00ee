from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

@dataclass
class FContract:
    exchage: str
    symbol: str
    ym: str
    strike: str
    cp: str
    display_denominator: float
    display_multiply: float

class FTickDataBid:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    BidDOM1Price: float
    BidDOM1Volume: int
    BidDOM2Price: float
    BidDOM2Volume: int
    BidDOM3Price: float
    BidDOM3Volume: int
    BidDOM4Price: float
    BidDOM4Volume: int
    BidDOM5Price: float
    BidDOM5Volume: int
    BidDOM6Price: float
    BidDOM6Volume: int
    BidDOM7Price: float
    BidDOM7Volume: int
    BidDOM8Price: float
    BidDOM8Volume: int
    BidDOM9Price: float
    BidDOM9Volume: int
    BidDOM10Price: float
    BidDOM10Volume: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataBidResponse:
    ok: bool
    error: str
    data: FTickDataBid

class FTickDataHighLow:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    High: float
    Low: float
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataHighLowResponse:
    ok: bool
    error: str
    data: FTickDataHighLow

class FTickDataImplied:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    ImpliedBidPrice: float
    ImpliedBidVolume: int
    ImpliedOfferPrice: float
    ImpliedOfferVolume: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataImpliedResponse:
    ok: bool
    error: str
    data: FTickDataImplied

class FTickDataOffer:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    OfferDOM1Price: float
    OfferDOM1Volume: int
    OfferDOM2Price: float
    OfferDOM2Volume: int
    OfferDOM3Price: float
    OfferDOM3Volume: int
    OfferDOM4Price: float
    OfferDOM4Volume: int
    OfferDOM5Price: float
    OfferDOM5Volume: int
    OfferDOM6Price: float
    OfferDOM6Volume: int
    OfferDOM7Price: float
    OfferDOM7Volume: int
    OfferDOM8Price: float
    OfferDOM8Volume: int
    OfferDOM9Price: float
    OfferDOM9Volume: int
    OfferDOM10Price: float
    OfferDOM10Volume: int
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataOfferResponse:
    ok: bool
    error: str
    data: FTickDataOffer

class FTickDataOpenclose:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    Opening: float
    Closing: float
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataOpencloseResponse:
    ok: bool
    error: str
    data: FTickDataOpenclose

class FTickDataSettle:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    CurrStl: float
    NewStl: float
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataSettleResponse:
    ok: bool
    error: str
    data: FTickDataSettle

class FTickDataTrade:
    exchage: str
    symbol: str
    ym: str
    cp: str
    strike: str
    display_denominator: float
    display_multiply: float
    total: int
    lastprice: float
    lastvolume: int
    time: str
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FTickDataTradeResponse:
    ok: bool
    error: str
    data: FTickDataTrade
