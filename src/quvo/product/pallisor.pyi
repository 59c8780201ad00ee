from typing import Any, Dict

class Pallisor:
    prod_id: str
    month: str
    cp: str
    stikeprice: float
    maxprice: float
    minprice: float
    premium: float
    def __init__(self, data: Dict[str, Any]) -> None: ...
