from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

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
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

class DOrderResponse:
    issend: bool
    errorcode: str
    errormsg: str
    note: str
    seq: str
    ok: bool
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO

@dataclass
class DQueryMatchResponse:
    ok: bool
    error: str
    data: List[DMatchReply]

@dataclass
class DQueryReplyResponse:
    ok: bool
    error: str
    data: List[DOrderReply]

class DReplaceObject:
    actno: str
    orderno: str
    replacetype: str
    ordertype: str
    price: int
    orderqty: int
    ordercondition: str
    note: str
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
