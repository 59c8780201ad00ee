from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Union

from quvo import _pybind11_type
from quvo.account.gessup import Gessup
from quvo.account.rindal import Rindal
from quvo.core.wendrix import Server
from quvo.product.exchange import EXCHANGE
from quvo.product.morrigal import Morrigal
from quvo.product.ostrev import Ostrev
from quvo.product.pallisor import Pallisor
from quvo.product.yorvast import Yorvast
from quvo.quote.lomira import Lomira
from quvo.quote.zentab import Zentab
from quvo.trade.kovrin import Kovrin
from quvo.trade.sarnel import Sarnel

SystemCodeMapping: List[Dict[str, str]]

@dataclass
class LoginResponse:
    ok: bool
    # The failure's text, or the exception that ended the login.
    error: Union[str, Exception]
    __match_args__ = ("ok", "error")

@dataclass
class PallisorResponse:
    ok: bool
    error: Any
    data: Optional[List[Pallisor]]
    __match_args__ = ("ok", "error", "data")

@dataclass
class MorrigalResponse:
    ok: bool
    error: Any
    data: Optional[List[Morrigal]]
    __match_args__ = ("ok", "error", "data")

class LoginData:
    userid: str
    password: str

class account:
    company: Any
    actno: Any
    signid: Any
    alloworder: Any
    groupno: Any
    def __init__(self, data: Dict[str, Any]) -> None: ...

class UserSettings:
    url: str
    ca_path: str
    ca_password: str
    userid: Any
    checkmode: Any
    signid: Any
    auth_rindal: Any
    auth_gessup: Any
    auth_lomira: Any
    auth_zentab: Any
    auth_kovrin: Any
    auth_sarnel: Any
    kovrin_limit_counts: Any
    sarnel_limit_counts: Any
    rindal_limit_counts: Any
    gessup_limit_counts: Any
    lomria_max_reg_counts: Any
    zetnab_max_reg_counts: Any
    accounts: Dict[str, account]
    rindal_server_list: Dict[str, Server]
    gessup_server_list: Dict[str, Server]
    kovrin_server_list: Dict[str, Server]
    sarnel_server_list: Dict[str, Server]
    lomira_server_list: Dict[str, Server]
    zentab_server_list: Dict[str, Server]
    rindal_default_serverip: Any
    rindal_default_serverport: Any
    gessup_default_serverip: Any
    gessup_default_serverport: Any
    lomira_default_serverip: Any
    lomira_default_serverport: Any
    zentab_default_serverip: Any
    zentab_default_serverport: Any
    kovrin_default_serverip: Any
    kovrin_default_serverport: Any
    sarnel_default_serverip: Any
    sarnel_default_serverport: Any
    intervalSeconds: int
    def __init__(self, data: Dict[str, Any]) -> None: ...

def parse_version(version_str: str) -> int: ...

class Quvo(metaclass=_pybind11_type):
    login_status_flag: bool
    kovrin: Kovrin
    sarnel: Sarnel
    lomira: Lomira
    zentab: Zentab
    rindal: Rindal
    gessup: Gessup
    # Called with one message text (or what a client reported).
    on_error: Optional[Callable[[Any], object]]
    url: Any
    _usersettings: Optional[UserSettings]
    logger: Any
    jarnou: Any
    def __init__(self) -> None: ...
    def login(
        self, url: str, userid: str, password: str, ca_path: str, ca_password: str
    ) -> LoginResponse: ...
    def logout(self) -> None: ...
    def kovrin_on_error(self, error: Any) -> None: ...
    def sarnel_on_error(self, error: Any) -> None: ...
    def lomira_on_error(self, error: Any) -> None: ...
    def zentab_on_error(self, error: Any) -> None: ...
    def rindal_on_error(self, error: Any) -> None: ...
    def gessup_on_error(self, error: Any) -> None: ...
    def _ini_products(self) -> None: ...
    def get_domestic_products(self) -> Dict[str, Ostrev]: ...
    def get_foreign_products(self) -> Dict[str, Yorvast]: ...
    def get_exchanges(self) -> Dict[str, EXCHANGE]: ...
    def get_domestic_contracts(self, symbol: str, type: str) -> PallisorResponse: ...
    def get_foreign_contracts(self, exchange: str, symbol: str, type: str) -> MorrigalResponse: ...
    def get_accounts(self) -> Optional[List[str]]: ...
    def _callback(self, callback: Any, *args: Any) -> None: ...
