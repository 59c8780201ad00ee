from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Union

from quvo import _pybind11_type

@dataclass
class HttpResponse:
    ok: bool
    # The HTTP status, or "" when no answer came.
    statuscode: Union[int, str]
    # A text, or the exception of a failed connection test.
    errormessage: Any
    data: Any
    __match_args__ = ("ok", "statuscode", "errormessage", "data")

SystemCodeMapping: List[Dict[str, str]]

def map_return_code_to_contents(return_code: Any) -> str: ...

class Jarnou(metaclass=_pybind11_type):
    # None when the login answer named no account server.
    url: Optional[str]
    path: str
    systemcode: str
    timeout: float
    def __init__(
        self, url: Optional[str], path: str, systemcode: str = "API", timeout: float = 30
    ) -> None: ...
    def post(self, route: str, data: Any) -> HttpResponse: ...
    def query(self, fucntion: Any, request: Any) -> HttpResponse: ...
    def connect_test(self) -> HttpResponse: ...
    def change_url(self, url: str) -> None: ...
