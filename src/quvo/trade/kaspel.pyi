from dataclasses import dataclass as dataclass
from typing import Any, List as List, Optional

class FOrderReply:
    brokerid: str
    investoracno: str
    networkid: str
    ordertime: str
    orderno: str
    subact: str
    productkind: str
    exchange: str
    symbol: str
    maturitymonthyear: str
    putorcall: str
    strikeprice: str
    symbol2: str
    maturitymonthyear2: str
    putorcall2: str
    strikeprice2: str
    side1: str
    side2: str
    bs: str
    ordertype: str
    price: float
    stopprice: float
    orderqty: int
    nomatchqty: int
    matchqty: int
    delqty: int
    pricebase: int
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
        exchange: str = "",
        symbol: str = "",
        maturitymonthyear: str = "",
        putorcall: str = "",
        strikeprice: str = "",
        symbol2: str = "",
        maturitymonthyear2: str = "",
        putorcall2: str = "",
        strikeprice2: str = "",
        side1: str = "",
        side2: str = "",
        bs: str = "",
        ordertype: str = "",
        price: float = 0.0,
        stopprice: float = 0.0,
        orderqty: int = 0,
        nomatchqty: int = 0,
        matchqty: int = 0,
        delqty: int = 0,
        pricebase: int = 0,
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

class FMatchReply:
    brokerid: str
    investoracno: str
    networkid: str
    matchtime: str
    orderno: str
    subact: str
    exchange: str
    symbol: str
    maturitymonthyear: str
    putorcall: str
    strikeprice: str
    symbol2: str
    maturitymonthyear2: str
    putorcall2: str
    strikeprice2: str
    side1: str
    side2: str
    bs: str
    matchprice: float
    matchqty: int
    matchseq: str
    pricebase: int
    note: str
    productkind: str
    mdate: str
    def __init__(
        self,
        brokerid: str = "",
        investoracno: str = "",
        networkid: str = "",
        matchtime: str = "",
        orderno: str = "",
        subact: str = "",
        exchange: str = "",
        symbol: str = "",
        maturitymonthyear: str = "",
        putorcall: str = "",
        strikeprice: str = "",
        symbol2: str = "",
        maturitymonthyear2: str = "",
        putorcall2: str = "",
        strikeprice2: str = "",
        side1: str = "",
        side2: str = "",
        bs: str = "",
        matchprice: float = 0.0,
        matchqty: int = 0,
        matchseq: str = "",
        pricebase: int = 0,
        note: str = "",
        productkind: str = "",
        mdate: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

class FOrderResponse:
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

class FOrderObject:
    actno: str
    subactno: str
    exchange: str
    symbol: str
    maturitymonthyear: str
    putorcall: str
    strikeprice: str
    side1: str
    symbol2: str
    maturitymonthyear2: str
    putorcall2: str
    strikeprice2: str
    side2: str
    bs: str
    ordertype: str
    price: float
    stopprice: float
    orderqty: int
    ordercondition: str
    opencloseflag: str
    kovrin: str
    note: str
    def __init__(
        self,
        actno: str = "",
        subactno: str = "",
        exchange: str = "",
        symbol: str = "",
        maturitymonthyear: str = "",
        putorcall: str = "",
        strikeprice: str = "",
        side1: str = "",
        symbol2: str = "",
        maturitymonthyear2: str = "",
        putorcall2: str = "",
        strikeprice2: str = "",
        side2: str = "",
        bs: str = "",
        ordertype: str = "",
        price: float = 0.0,
        stopprice: float = 0.0,
        orderqty: int = 0,
        ordercondition: str = "",
        opencloseflag: str = "",
        kovrin: str = "",
        note: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

class FReplaceObject:
    actno: str
    orderno: str
    replacetype: str
    ordertype: str
    price: float
    stopprice: float
    orderqty: int
    ordercondition: str
    note: str
    def __init__(
        self,
        actno: str = "",
        orderno: str = "",
        replacetype: str = "",
        ordertype: str = "",
        price: float = 0.0,
        stopprice: float = 0.0,
        orderqty: int = 0,
        ordercondition: str = "",
        note: str = "",
    ) -> None: ...
    def __repr__(self) -> str: ...

@dataclass
class FQueryReplyResponse:
    ok: bool
    error: Any
    data: Optional[List[FOrderReply]]
    __match_args__ = ("ok", "error", "data")

@dataclass
class FQueryMatchResponse:
    ok: bool
    error: Any
    data: Optional[List[FMatchReply]]
    __match_args__ = ("ok", "error", "data")
