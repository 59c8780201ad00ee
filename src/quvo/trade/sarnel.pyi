from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from quvo import _pybind11_type
from quvo.core.wendrix import Server
from quvo.trade.tolvek import Tolvek
from quvo.trade.kaspel import (
    FMatchReply,
    FOrderResponse,
    FQueryMatchResponse,
    FQueryReplyResponse,
    FOrderReply,
)

SystemCodeMapping: List[Dict[str, str]]

class Sarnel(metaclass=_pybind11_type):
    # Callbacks the caller sets; each is called as shown (its result is ignored).
    on_error: Optional[Callable[[Any], object]]
    on_connected: Optional[Callable[[], object]]
    on_disonnected: Optional[Callable[[], object]]
    on_reply: Optional[Callable[[FOrderReply], object]]
    on_match: Optional[Callable[[FMatchReply], object]]
    _usersettings: Any
    _holvane: Any
    logger: Any
    _enabled: Any
    last_disconnect_seconds: float
    last_disconnect_status: bool
    _replylogic: Tolvek
    _limmiter: Any
    jarnou: Any
    START: str
    ORDERING: str
    ORDERINGCANCEL: str
    ORDERINGDEL: str
    ORDERINGCHANGE: str
    ORDERED: str
    ORDEREDCANCEL: str
    ORDEREDDEL: str
    ORDEREDCHANGE: str
    MATCHED: str
    MATCHEDPART: str
    ORDERED_CODE: str
    ORDEREDCANCEL_CODE: str
    ORDEREDDEL_CODE: str
    ORDEREDCHANGE_CODE: str
    MATCHED_CODE: str
    MATCHEDPART_CODE: str
    ERR1: str
    ERR1_CODE: str
    ERR3: str
    ERR3_CODE: str
    ERR2: str
    ERR2_CODE: str
    ERR5: str
    ERR5_CODE: str
    NEW_ORDER: str
    CANCEL_ORDER: str
    DELETE_ORDER: str
    CHANGE_ORDER: str
    ERROR_REPLY: str
    PART_MATCH: str
    FULL_MATCH: str
    ODRSRC: str
    ODRMEDIA: str
    ORDER_SRC: str
    INFOR_SRC: str
    def __init__(self) -> None: ...
    def start(self) -> None: ...
    def _connect(self) -> None: ...
    def get_current_server(self) -> Tuple[Any, Any]: ...
    def get_server_list(self) -> Union[Dict[str, Server], Tuple[bool, str]]: ...
    def set_sever_by_name(self, servername: str) -> Optional[bool]: ...
    def _holvane_on_message(self, message: bytes) -> None: ...
    def _holvane_on_connected(self, error: Any) -> None: ...
    def _holvane_on_disconnected(self, error: Any) -> None: ...
    def _holvane_on_alive(self, error: Any) -> None: ...
    def _holvane_on_error(self, error: Any) -> None: ...
    def _callback(self, callback: Any, *args: Any) -> None: ...
    # The native frame handler the link installs (a capsule).
    __quvo_frame_handler__: Any
    def order(self, obj: Any) -> FOrderResponse: ...
    def replace_order(self, obj: Any) -> FOrderResponse: ...
    def query_reply(
        self, actno: Any, num_of_query: Any, network_id_start: Any, network_id_end: Any,
        begin_order_time: Any, end_order_time: Any,
    ) -> FQueryReplyResponse: ...
    def query_match(
        self, actno: Any, num_of_query: Any, network_id_start: Any, network_id_end: Any,
        begin_match_time: Any, end_match_time: Any,
    ) -> FQueryMatchResponse: ...
    def close(self) -> None: ...
