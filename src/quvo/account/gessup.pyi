from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Gessup:
    on_error: Optional[Callable[[Any, Any], None]]
    on_connected: Optional[Callable[[Any, Any], None]]
    on_disconnected: Optional[Callable[[Any, Any], None]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    _usersettings: Any  # TODO property
    logger: Any  # TODO property
    _enabled: Any  # TODO property
    def start(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_current_server(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_server_list(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def set_sever_by_name(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_margin(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_position(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_unliquidation(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def close(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    jarnou: Any  # TODO property
    _limmiter: Any  # TODO property

SystemCodeMapping: List[Any]
