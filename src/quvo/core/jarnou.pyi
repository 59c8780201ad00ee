from dataclasses import dataclass
from typing import Any, Dict, List

@dataclass
class HttpResponse:
    ok: Any
    statuscode: Any
    errormessage: Any
    data: Any
    __match_args__ = ("ok", "statuscode", "errormessage", "data")

SystemCodeMapping: List[Dict[str, str]]

def map_return_code_to_contents(return_code: Any) -> str: ...

class Jarnou:
    url: Any
    path: Any
    systemcode: Any
    timeout: Any
    def __init__(self, url: Any, path: Any, systemcode: Any = "API", timeout: Any = 30) -> None: ...
    def post(self, route: str, data: Any) -> HttpResponse: ...
    def query(self, fucntion: Any, request: Any) -> HttpResponse: ...
    def connect_test(self) -> HttpResponse: ...
    def change_url(self, url: Any) -> None: ...
