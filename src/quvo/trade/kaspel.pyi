from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

class FOrderResponse:
    issend: bool
    errorcode: str
    errormsg: str
    note: str
    seq: str
    ok: bool
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class FQueryMatchResponse:
    ok: bool
    error: str
    data: List[FMatchReply]

@dataclass
class FQueryReplyResponse:
    ok: bool
    error: str
    data: List[FOrderReply]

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
