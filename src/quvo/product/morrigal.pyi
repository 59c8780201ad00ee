from typing import Any, Dict

class Morrigal:
    exchange: str
    symbol: str
    type: str
    monthyear: str
    strikeprice: str
    cp: str
    lasttradedate: str
    def __init__(self, data: Dict[str, Any]) -> None: ...
