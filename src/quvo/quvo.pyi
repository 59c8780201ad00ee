from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class LoginData:
    userid: str
    password: str

@dataclass
class LoginResponse:
    ok: bool
    error: str

@dataclass
class MorrigalResponse:
    ok: bool
    error: str
    data: List[Morrigal]

@dataclass
class PallisorResponse:
    ok: bool
    error: str
    data: List[Pallisor]

class Quvo:
    login_status_flag: bool
    kovrin: Kovrin
    on_error: Optional[Callable[[Any, Any], None]]
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    url: Any  # TODO property
    _usersettings: Any  # TODO property
    logger: Any  # TODO property
    jarnou: Any  # TODO property
    sarnel: Any
    lomira: Any
    zentab: Any
    rindal: Any
    gessup: Any
    def login(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def logout(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def kovrin_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def sarnel_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def lomira_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def zentab_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def rindal_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def gessup_on_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _ini_products(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_domestic_products(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_foreign_products(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_exchanges(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_domestic_contracts(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_foreign_contracts(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def get_accounts(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def _callback(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO

SystemCodeMapping: List[Any]

class UserSettings:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

class account:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

def parse_version(*args: Any, **kwargs: Any) -> Any: ...  # TODO
