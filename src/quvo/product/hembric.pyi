from typing import Any, Dict

class HEMBRIC:
    exchange: str
    symbol: str
    type: str
    name: str
    shortname: str
    country: str
    currency: str
    def __init__(self, data: Dict[str, Any]) -> None: ...

class HEMBRICS:
    HEMBRICS: Dict[str, HEMBRIC]
