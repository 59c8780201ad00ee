import time as time
from typing import Any

from quvo import _pybind11_type

class Limiter(metaclass=_pybind11_type):
    _Countm_MAX: Any
    _minute_MAX: int
    _Countm: int
    _start_time: Any
    def __init__(self, countm_max: Any) -> None: ...
    def onTracem(self, message: Any) -> None: ...
    def check_count_by_minute(self) -> bool: ...
