from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Kovrin:
    on_error: Optional[Callable[[Any, Any], None]]
    on_connected: Optional[Callable[[Any, Any], None]]
    on_disonnected: Optional[Callable[[Any, Any], None]]
    on_reply: Optional[Callable[[Any, DOrderReply], None]]
    on_match: Optional[Callable[[Any, DMatchReply], None]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    _usersettings: Any  # TODO property
    _holvane: Any  # TODO property
    logger: Any  # TODO property
    _enabled: Any  # TODO property
    last_disconnect_seconds: Any  # TODO property
    last_disconnect_status: Any  # TODO property
    _replylogic: Any  # TODO property
    _limmiter: Any  # TODO property
    jarnou: Any  # TODO property
    def start(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _connect(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_current_server(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_server_list(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def set_sever_by_name(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_message(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_connected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_disconnected(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_alive(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _holvane_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _callback(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    __quvo_frame_handler__: Any
    def order(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def replace_order(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_reply(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def query_match(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def close(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO

SystemCodeMapping: List[Any]
