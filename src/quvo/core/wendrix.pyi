import struct as struct
import sys as sys
from dataclasses import dataclass as dataclass
from datetime import datetime as datetime
from typing import Any, Dict, Tuple

from quvo.core.common import Common as Common

class Raw:
    HEADER_LENGTH: int
    END_LENGTH: int
    HEAD_CONNECTING: bytes
    HEAD_CONNECTED: bytes
    HEAD_ALIVE: bytes
    HEAD_MSG: bytes
    HEAD_VIPMSG: bytes
    END: bytes
    @staticmethod
    def get_body_len(buffer: bytes) -> int: ...

class QuoteSpec:
    HEADER_FORMAT: str
    DATA_FORMAT: str
    REG_ITEM: bytes
    UNREG_ITEM: bytes
    HEAD_REAL: bytes
    HEAD_QUERY: bytes
    FREG_ITEM: bytes
    FUNREG_ITEM: bytes
    FHEAD_REAL: bytes
    FHEAD_QUERY: bytes
    SPLIT_CODE: str
    @dataclass
    class Header:
        head: Any
        messagetime: Any
        oldseq: Any
        newseq: Any
        userid: Any
        length: Any
        __match_args__ = ("head", "messagetime", "oldseq", "newseq", "userid", "length")
    class Data:
        type: Any
        productkind: Any
        productid: Any
    @staticmethod
    def connecting(userid: str) -> bytes: ...
    @staticmethod
    def alive(userid: str) -> bytes: ...
    @staticmethod
    def msg(systemcode: str, function: str, body: bytes) -> bytes: ...
    @staticmethod
    def data(userid: str, format: bytes, type: str, productkind: str, productid: str) -> bytes: ...
    @staticmethod
    def xdata(userid: str, format: bytes, type: str, productkind: str, productid: str) -> bytes: ...
    @staticmethod
    def kaspel(
        userid: str, format: bytes, function: str, exchage: str, symbol: str, Ym: str, cp: str,
        strike: str,
    ) -> bytes: ...

class ServiceSpec:
    KOVRIN_ORDER: str
    KOVRIN_RERLY: str
    KOVRIN_MATCH: str
    SARNEL_ORDER: str
    SARNEL_RERLY: str
    SARNEL_MATCH: str
    HEADER_FORMAT: str
    SYSTEMCODE: str
    @dataclass
    class Header:
        head: Any
        messagetime: Any
        seq: Any
        function: Any
        systemcode: Any
        returnCode: Any
        encode: Any
        data: Any
        length: Any
        __match_args__ = ("head", "messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data", "length")
    @staticmethod
    def connecting(userid: bytes) -> bytes: ...
    @staticmethod
    def alive() -> bytes: ...
    @staticmethod
    def msg(function: str, seq: bytes, body: bytes) -> Tuple[bytes, bytes]: ...

class Server:
    """One named server of a server list."""
    name: Any
    ip: Any
    port: Any
    def __init__(self, data: Dict[str, Any]) -> None: ...
