from typing import Any, Dict

class KT5:
    kind_id: str
    name: str
    stock_id: str
    subtype: str
    contract_size: float
    strike_price_decimal_locator: int
    def __init__(self, data: Dict[str, Any]) -> None: ...

class KT5S:
    KT5S: Dict[str, KT5]
