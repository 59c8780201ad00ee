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
    __match_args__ = ("ok", "error", "data")

@dataclass
class FPosition:
    fields: List[Any]
    __match_args__ = ("fields",)
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class FPositionResponse:
    ok: bool
    error: Any
    data: Optional[List[FPosition]]
    __match_args__ = ("ok", "error", "data")

@dataclass
class FUnliquidation:
    fields: List[Any]
    __match_args__ = ("fields",)
    def __init__(self, data: Dict[str, Any]) -> None: ...

@dataclass
class FUnliquidationResponse:
    ok: bool
    error: Any
    data: Optional[List[FUnliquidation]]
    __match_args__ = ("ok", "error", "data")
