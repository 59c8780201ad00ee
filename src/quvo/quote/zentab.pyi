from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from quvo import _pybind11_type
from quvo.core.wendrix import Server
from quvo.quote.kaspel import (
    FContract,
    FTickDataTrade,
    FTickDataTradeResponse,
    FTickDataBid,
    FTickDataBidResponse,
    FTickDataOffer,
    FTickDataOfferResponse,
    FTickDataImplied,
    FTickDataImpliedResponse,
    FTickDataHighLow,
    FTickDataHighLowResponse,
    FTickDataOpenclose,
    FTickDataOpencloseResponse,
    FTickDataSettle,
    FTickDataSettleResponse,
)

class Format:
    TICKDATATRADE: str
    TICKDATABID: str
    TICKDATAOFFER: str
    TICKDATAIMPLIED: str
    TICKDATAHIGHLOW: str
    TICKDATAOPENCLOSE: str
    TICKDATASETTLE: str

class Zentab(metaclass=_pybind11_type):
    # Callbacks the caller sets; each is called as shown (its result is ignored).
    on_error: Optional[Callable[[Any], object]]
    on_connected: Optional[Callable[[], object]]
    on_disonnected: Optional[Callable[[], object]]
    on_tick_data_trade: Optional[Callable[[FTickDataTrade], object]]
    on_tick_data_bid: Optional[Callable[[FTickDataBid], object]]
    on_tick_data_offer: Optional[Callable[[FTickDataOffer], object]]
    on_tick_data_implied: Optional[Callable[[FTickDataImplied], object]]
    on_tick_data_high_low: Optional[Callable[[FTickDataHighLow], object]]
    on_tick_data_open_close: Optional[Callable[[FTickDataOpenclose], object]]
    on_tick_data_settle: Optional[Callable[[FTickDataSettle], object]]
    _usersettings: Any
    _holvane: Any
    logger: Any
    _enabled: Any
    last_disconnect_seconds: float
    last_disconnect_status: bool
    subscribes: List[FContract]
    timeoutinterval: float
    @property
    def tickdatatrade_queue(self) -> Any: ...
    tickdatatrade_temp: Any
    @property
    def tickdatabid_queue(self) -> Any: ...
    tickdatabid_temp: Any
    @property
    def tickdataoffer_queue(self) -> Any: ...
    tickdataoffer_temp: Any
    @property
    def tickdataimplied_queue(self) -> Any: ...
    tickdataimplied_temp: Any
    @property
    def tickdatahighlow_queue(self) -> Any: ...
    tickdatahighlow_temp: Any
    @property
    def tickdataopenclose_queue(self) -> Any: ...
    tickdataopenclose_temp: Any
    @property
    def tickdatasettle_queue(self) -> Any: ...
    tickdatasettle_temp: Any
    def __init__(self) -> None: ...
    def start(self) -> None: ...
    def _connect(self) -> None: ...
    def get_current_server(self) -> Tuple[Any, Any]: ...
    def get_server_list(self) -> Union[Dict[str, Server], Tuple[bool, str]]: ...
    def set_sever_by_name(self, servername: str) -> Optional[bool]: ...
    def get_subscribe(self) -> Optional[List[FContract]]: ...
    def query_tick_data_trade(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataTradeResponse: ...
    def query_tick_data_bid(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataBidResponse: ...
    def query_tick_data_offer(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataOfferResponse: ...
    def query_tick_data_implied(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataImpliedResponse: ...
    def query_tick_data_open_close(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataOpencloseResponse: ...
    def query_tick_data_high_low(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataHighLowResponse: ...
    def query_tick_data_settle(
        self, exchange: str, symbol: str, ym: str, strike: str, cp: str
    ) -> FTickDataSettleResponse: ...
    def subscribe(
        self, exchange: str, symbol: str, ym: str, cp: str, strike: str
    ) -> Tuple[bool, str]: ...
    def unsubscribe(
        self, exchange: str, symbol: str, ym: str, cp: str, strike: str
    ) -> Tuple[bool, str]: ...
    def _holvane_on_message(self, message: bytes) -> None: ...
    def _holvane_on_connected(self, error: Any) -> None: ...
    def _holvane_on_disconnected(self, error: Any) -> None: ...
    def _holvane_on_alive(self, error: Any) -> None: ...
    def _holvane_on_error(self, error: Any) -> None: ...
    def _callback(self, callback: Any, *args: Any) -> None: ...
    # The native frame handler the link installs (a capsule).
    __quvo_frame_handler__: Any
    def close(self) -> None: ...
