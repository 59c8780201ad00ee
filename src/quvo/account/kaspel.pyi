from dataclasses import dataclass
from typing import Any, Dict, List, Optional

class FMargin:
    fields: List[Any]
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class FMarginResponse:
    ok: bool
    error: Any
    data: Optional[List[FMargin]]

@dataclass
class FPosition:
    fields: List[Any]
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class FPositionResponse:
    ok: bool
    error: Any
    data: Optional[List[FPosition]]

@dataclass
class FUnliquidation:
    fields: List[Any]
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class FUnliquidationResponse:
    ok: bool
    error: Any
    data: Optional[List[FUnliquidation]]
