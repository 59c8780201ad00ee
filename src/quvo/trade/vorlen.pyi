from dataclasses import dataclass as dataclass
from typing import Any, List as List, Optional

class DOrderReply:
    brokerid: str
    investoracno: str
    networkid: str
    ordertime: str
    orderno: str
    subact: str
    productkind: str
    productid: str
    bs: str
    ordertype: str
    price: float
    orderqty: int
    nomatchqty: int
    matchqty: int
    delqty: int
    ordercondition: str
    opencloseflag: str
    ae: str
    odrsrc: str
    odrmedia: str
    order_src: str
    tradedate: str
    note: str
    aeflag: str
    loginid: str
    mdate: str
    orderstatus: str
    statuscode: str
    seq: str
    rawstatus: str
    op: str
    def __init__(
        self,
        brokerid: str = "",
        investoracno: str = "",
        networkid: str = "",
        ordertime: str = "",
        orderno: str = "",
        subact: str = "",
        productkind: str = "",
        productid: str = "",
        bs: str = "",
        ordertype: str = "",
        price: float = 0.0,
        orderqty: int = 0,
        nomatchqty: int = 0,
        matchqty: int = 0,
        delqty: int = 0,
        ordercondition: str = "",
        opencloseflag: str = "",
        ae: str = "",
        odrsrc: str = "",
        odrmedia: str = "",
        order_src: str = "",
        tradedate: str = "",
        note: str = "",
        aeflag: str = "",
        loginid: str = "",
        mdate: str = "",
        orderstatus: str = "",
        statuscode: str = "",
        seq: str = "",
        rawstatus: str = "",
        op: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

class DMatchReply:
    brokerid: str
    investoracno: str
    networkid: str
    matchtime: str
    orderno: str
    subact: str
    productkind: str
    productid: str
    bs: str
    matchprice: float
    matchqty: int
    matchseq: str
    matchpricefoot1: float
    matchpricefoot2: float
    note: str
    mdate: str
    def __init__(
        self,
        brokerid: str = "",
        investoracno: str = "",
        networkid: str = "",
        matchtime: str = "",
        orderno: str = "",
        subact: str = "",
        productkind: str = "",
        productid: str = "",
        bs: str = "",
        matchprice: float = 0.0,
        matchqty: int = 0,
        matchseq: str = "",
        matchpricefoot1: float = 0.0,
        matchpricefoot2: float = 0.0,
        note: str = "",
        mdate: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

class DOrderResponse:
    issend: bool
    errorcode: str
    errormsg: str
    note: str
    seq: str
    # True exactly when the request went out: reads and sets issend.
    ok: bool
    def __init__(
        self,
        issend: bool = False,
        errorcode: str = "",
        errormsg: str = "",
        note: str = "",
        seq: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

@dataclass
class DQueryReplyResponse:
    ok: bool
    error: Any
    data: Optional[List[DOrderReply]]
    __match_args__ = ("ok", "error", "data")

@dataclass
class DQueryMatchResponse:
    ok: bool
    error: Any
    data: Optional[List[DMatchReply]]
    __match_args__ = ("ok", "error", "data")

class DOrderObject:
    actno: str
    subactno: str
    productid: str
    bs: str
    ordertype: str
    price: int
    orderqty: int
    ordercondition: str
    opencloseflag: str
    kovrin: str
    note: str
    def __init__(
        self,
        actno: str = "",
        subactno: str = "",
        productid: str = "",
        bs: str = "",
        ordertype: str = "",
        price: int = 0,
        orderqty: int = 0,
        ordercondition: str = "",
        opencloseflag: str = "",
        kovrin: str = "",
        note: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

class DReplaceObject:
    actno: str
    orderno: str
    replacetype: str
    ordertype: str
    price: int
    orderqty: int
    ordercondition: str
    note: str
    def __init__(
        self,
        actno: str = "",
        orderno: str = "",
        replacetype: str = "",
        ordertype: str = "",
        price: int = 0,
        orderqty: int = 0,
        ordercondition: str = "",
        note: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...
