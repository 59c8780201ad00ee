from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

@dataclass
class DIndexData:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DIndexDataResponse:
    ok: bool
    error: str
    data: DIndexData

@dataclass
class DTickDataBeforeBidOffer:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataBeforeBidOfferResponse:
    ok: bool
    error: str
    data: DTickDataBeforeBidOffer

@dataclass
class DTickDataBeforeTrade:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataBeforeTradeResponse:
    ok: bool
    error: str
    data: DTickDataBeforeTrade

@dataclass
class DTickDataBidOffer:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataBidOfferResponse:
    ok: bool
    error: str
    data: DTickDataBidOffer

@dataclass
class DTickDataHighLow:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataHighLowResponse:
    ok: bool
    error: str
    data: DTickDataHighLow

@dataclass
class DTickDataOpen:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataOpenResponse:
    ok: bool
    error: str
    data: DTickDataOpen

@dataclass
class DTickDataTrade:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DTickDataTradeResponse:
    ok: bool
    error: str
    data: DTickDataTrade
