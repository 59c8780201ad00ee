from typing import Any, Dict

class EXCHANGE:
    exchange: str
    name: str
    country: str
    currency: str
    def __init__(self, data: Dict[str, Any]) -> None: ...

class EXCHANGES:
    EXCHANGES: Dict[str, EXCHANGE]
