from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from quvo import _pybind11_type
from quvo.core.wendrix import Server
from quvo.trade.mevark import Mevark
from quvo.trade.vorlen import (
    DMatchReply,
    DOrderObject,
    DOrderResponse,
    DQueryMatchResponse,
    DQueryReplyResponse,
    DReplaceObject,
    DOrderReply,
)

SystemCodeMapping: List[Dict[str, str]]

class Kovrin(metaclass=_pybind11_type):
    # Callbacks the caller sets; each is called as shown (its result is ignored).
    on_error: Optional[Callable[[Any], object]]
    on_connected: Optional[Callable[[], object]]
    on_disonnected: Optional[Callable[[], object]]
    on_reply: Optional[Callable[[DOrderReply], object]]
    on_match: Optional[Callable[[DMatchReply], object]]
    _usersettings: Any
    _holvane: Any
    logger: Any
    _enabled: Any
    last_disconnect_seconds: float
    last_disconnect_status: bool
    _replylogic: Mevark
    _limmiter: Any
    jarnou: Any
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
    def order(self, obj: DOrderObject) -> DOrderResponse: ...
    def replace_order(self, obj: DReplaceObject) -> DOrderResponse: ...
    def query_reply(
        self, actno: Any, num_of_query: Any, network_id_start: Any, network_id_end: Any,
        begin_order_time: Any, end_order_time: Any,
    ) -> DQueryReplyResponse: ...
    def query_match(
        self, actno: Any, num_of_query: Any, network_id_start: Any, network_id_end: Any,
        begin_match_time: Any, end_match_time: Any,
    ) -> DQueryMatchResponse: ...
    def close(self) -> None: ...
