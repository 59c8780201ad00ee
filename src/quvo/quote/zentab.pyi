from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Format:
    TICKDATATRADE: str
    TICKDATABID: str
    TICKDATAOFFER: str
    TICKDATAIMPLIED: str
    TICKDATAHIGHLOW: str
    TICKDATAOPENCLOSE: str
    TICKDATASETTLE: str

class Zentab:
    on_error: Optional[Callable[[Any, Any], None]]
    on_connected: Optional[Callable[[Any, Any], None]]
    on_disonnected: Optional[Callable[[Any, Any], None]]
    on_tick_data_trade: Optional[Callable[[Any, FTickDataTrade], None]]
    on_tick_data_bid: Optional[Callable[[Any, FTickDataBid], None]]
    on_tick_data_offer: Optional[Callable[[Any, FTickDataOffer], None]]
    on_tick_data_implied: Optional[Callable[[Any, FTickDataImplied], None]]
    on_tick_data_high_low: Optional[Callable[[Any, FTickDataHighLow], None]]
    on_tick_data_open_close: Optional[Callable[[Any, FTickDataOpenclose], None]]
    on_tick_data_settle: Optional[Callable[[Any, FTickDataSettle], None]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    _usersettings: Any  # TODO property
    _holvane: Any  # TODO property
    logger: Any  # TODO property
    _enabled: Any  # TODO property
    last_disconnect_seconds: Any  # TODO property
    last_disconnect_status: Any  # TODO property
    subscribes: Any  # TODO property
    timeoutinterval: Any  # TODO property
    @property
    def tickdatatrade_queue(self) -> Any: ...  # TODO
    tickdatatrade_temp: Any  # TODO property
    @property
    def tickdatabid_queue(self) -> Any: ...  # TODO
    tickdatabid_temp: Any  # TODO property
    @property
    def tickdataoffer_queue(self) -> Any: ...  # TODO
    tickdataoffer_temp: Any  # TODO property
    @property
    def tickdataimplied_queue(self) -> Any: ...  # TODO
    tickdataimplied_temp: Any  # TODO property
    @property
    def tickdatahighlow_queue(self) -> Any: ...  # TODO
    tickdatahighlow_temp: Any  # TODO property
    @property
    def tickdataopenclose_queue(self) -> Any: ...  # TODO
    tickdataopenclose_temp: Any  # TODO property
    @property
    def tickdatasettle_queue(self) -> Any: ...  # TODO
    tickdatasettle_temp: Any  # TODO property
    def start(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _connect(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_current_server(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_server_list(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def set_sever_by_name(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_subscribe(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_trade(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_bid(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_implied(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_open_close(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_high_low(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_settle(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def subscribe(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def unsubscribe(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_message(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_connected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_disconnected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_alive(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _callback(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    __quvo_frame_handler__: Any
    def close(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
