from dataclasses import dataclass
from typing import Any, List, Optional, Union

@dataclass
class DIndexData:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DIndexDataResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DIndexData]

@dataclass
class DTickDataBeforeBidOffer:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBeforeBidOfferResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBeforeBidOffer]

@dataclass
class DTickDataBeforeTrade:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBeforeTradeResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBeforeTrade]

@dataclass
class DTickDataBidOffer:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataBidOfferResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataBidOffer]

@dataclass
class DTickDataHighLow:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataHighLowResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataHighLow]

@dataclass
class DTickDataOpen:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataOpenResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataOpen]

@dataclass
class DTickDataTrade:
    fields: List[str]
    def __init__(self, data: List[Any]) -> None: ...

@dataclass
class DTickDataTradeResponse:
    ok: bool
    error: Union[str, Exception]
    data: Optional[DTickDataTrade]
