from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class FMargin:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FMarginResponse:
    ok: bool
    error: str
    data: List[FMargin]

@dataclass
class FPosition:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FPositionResponse:
    ok: bool
    error: str
    data: List[FPosition]

@dataclass
class FUnliquidation:
    fields: List[Any]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FUnliquidationResponse:
    ok: bool
    error: str
    data: List[FUnliquidation]
