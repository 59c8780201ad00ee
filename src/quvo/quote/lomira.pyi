from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Format:
    I020_HEAD: Set[str]
    I021_HEAD: Set[str]
    I022_HEAD: Set[str]
    I023_HEAD: Set[str]
    I060_HEAD: Set[str]
    I080_HEAD: Set[str]
    I082_HEAD: Set[str]
    I020: str
    I021: str
    I022: str
    I023: str
    I060: str
    I080: str
    I082: str
    X010: str
    X020: str
    X021: str
    X060: str
    X080: str

class Lomira:
    on_error: Optional[Callable[[Any, Any], None]]
    on_connected: Optional[Callable[[Any, Any], None]]
    on_disonnected: Optional[Callable[[Any, Any], None]]
    on_tick_data_trade: Optional[Callable[[Any, DTickDataTrade], None]]
    on_tick_data_high_low: Optional[Callable[[Any, DTickDataHighLow], None]]
    on_index_data: Optional[Callable[[Any, DIndexData], None]]
    on_tick_data_bid_offer: Optional[Callable[[Any, DTickDataBidOffer], None]]
    on_tick_data_before_trade: Optional[Callable[[Any, DTickDataBeforeTrade], None]]
    on_tick_data_before_bid_offer: Optional[Callable[[Any, DTickDataBeforeBidOffer], None]]
    on_tick_data_open: Optional[Callable[[Any, DTickDataOpen], None]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    _usersettings: Any  # TODO property
    _holvane: Any  # TODO property
    logger: Any  # TODO property
    _enabled: Any  # TODO property
    last_disconnect_seconds: Any  # TODO property
    last_disconnect_status: Any  # TODO property
    timeoutinterval: Any  # TODO property
    @property
    def i020_queue(self) -> Any: ...  # TODO
    i020_temp: Any  # TODO property
    i020_subscribes: Any  # TODO property
    @property
    def i021_queue(self) -> Any: ...  # TODO
    i021_temp: Any  # TODO property
    i021_subscribes: Any  # TODO property
    @property
    def i022_queue(self) -> Any: ...  # TODO
    i022_temp: Any  # TODO property
    i022_subscribes: Any  # TODO property
    @property
    def i023_queue(self) -> Any: ...  # TODO
    i023_temp: Any  # TODO property
    i023_subscribes: Any  # TODO property
    @property
    def i060_queue(self) -> Any: ...  # TODO
    i060_temp: Any  # TODO property
    i060_subscribes: Any  # TODO property
    @property
    def i080_queue(self) -> Any: ...  # TODO
    i080_temp: Any  # TODO property
    i080_subscribes: Any  # TODO property
    @property
    def i082_queue(self) -> Any: ...  # TODO
    i082_temp: Any  # TODO property
    i082_subscribes: Any  # TODO property
    def start(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _connect(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_current_server(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_server_list(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def set_sever_by_name(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_subscribe_trade_bid_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_subscribe_highlow(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_subscribe_index_data(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_subscribe_open(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_trade(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_high_low(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_before_trade(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_open(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_index_data(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_bid_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_tick_data_before_bid_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def subscribe_trade_bid_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def unsubscribe_trade_bid_offer(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def subscribe_high_low(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def unsubscribe_high_low(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def subscribe_open(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def unsubscribe_open(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def subscribe_index_data(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def unsubscribe_index_data(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_message(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_connected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_disconnected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_alive(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _callback(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    __quvo_frame_handler__: Any
    def close(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
