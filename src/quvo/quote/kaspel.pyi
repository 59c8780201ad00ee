from dataclasses import dataclass
from typing import Any, List, Optional, Union

@dataclass
class FContract:
    exchage: str
    symbol: str
    ym: str
    strike: str
    cp: str
    # Stored as given: the quote server's texts, or 0 for a subscription.
    display_denominator: Union[float, str]
    display_multiply: Union[float, str]
    __match_args__ = ("exchage", "symbol", "ym", "strike", "cp", "display_denominator", "display_multiply")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataBidResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataBid]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataHighLowResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataHighLow]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataImpliedResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataImplied]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataOfferResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataOffer]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataOpencloseResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataOpenclose]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataSettleResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataSettle]
    __match_args__ = ("ok", "error", "data")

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
    def __init__(self, contract: FContract, data: List[Any]) -> None: ...

@dataclass
class FTickDataTradeResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[FTickDataTrade]
    __match_args__ = ("ok", "error", "data")
