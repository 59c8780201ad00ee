from typing import Any, Dict

class Yorvast:
    exchange: str
    symbol: str
    type: str
    name: str
    shortname: str
    country: str
    currency: str
    def __init__(self, data: Dict[str, Any]) -> None: ...

class Yorvasts:
    Yorvasts: Dict[str, Yorvast]
