import select as select
import socket as socket
import threading as threading
import time as time
from typing import Any, Callable as Callable, Optional as Optional

from quvo import _pybind11_type
from quvo.core.wendrix import *

class Holvane(metaclass=_pybind11_type):
    host: str
    port: int
    handshakebuffer: Optional[bytes]
    accepthead: Any
    alive_interval: float
    reconnect_interval: float
    on_connected: Optional[Callable[[str], object]]
    on_disonnected: Optional[Callable[[str], object]]
    on_alive: Optional[Callable[[str], object]]
    on_message: Optional[Callable[[bytes], object]]
    on_error: Optional[Callable[[Any], object]]
    # The connection's socket object: sendall(frame) writes a whole frame.
    socket: Any
    thread: Any
    receive_thread: Any
    stop_event: threading.Event
    alive: bool
    connected: bool
    enabled: bool
    def __init__(
        self,
        host: str,
        port: int,
        handshakebuffer: Optional[bytes] = None,
        accepthead: Any = ...,
        alive_interval: float = 30,
        reconnect_interval: float = 5,
        on_connected: Optional[Callable[[str], object]] = None,
        on_disonnected: Optional[Callable[[str], object]] = None,
        on_alive: Optional[Callable[[str], object]] = None,
        on_message: Optional[Callable[[bytes], object]] = None,
        on_error: Optional[Callable[[Any], object]] = None,
    ) -> None: ...
    def connect(self) -> None: ...
    def close(self) -> None: ...
    def _connect(self) -> None: ...
    def _receive_loop(self) -> None: ...
    def _excetion_for_error(self, exception: Any) -> None: ...
    def _callback(self, callback: Any, *args: Any) -> None: ...
