from typing import Any, Dict

class Ostrev:
    kind_id: str
    name: str
    stock_id: str
    subtype: str
    contract_size: float
    strike_price_decimal_locator: int
    def __init__(self, data: Dict[str, Any]) -> None: ...

class Ostrevs:
    Ostrevs: Dict[str, Ostrev]
