from dataclasses import dataclass
from typing import Any, List, Optional, Union

@dataclass
class DIndexData:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DIndexDataResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DIndexData]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataBeforeBidOffer:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBeforeBidOfferResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBeforeBidOffer]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataBeforeTrade:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBeforeTradeResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBeforeTrade]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataBidOffer:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBidOfferResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBidOffer]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataHighLow:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataHighLowResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataHighLow]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataOpen:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataOpenResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataOpen]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DTickDataTrade:
    fields: List[str]
    __match_args__ = ("fields",)
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataTradeResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataTrade]
    __match_args__ = ("ok", "error", "data")
