from typing import Any, Dict, List, Optional, Tuple

from quvo import _pybind11_type
from quvo.trade.kaspel import FMatchReply, FOrderReply

class Tolvek(metaclass=_pybind11_type):
    def __init__(self) -> None: ...
    START: str
    ORDERING: str
    ORDERINGCANCEL: str
    ORDERINGDEL: str
    ORDERINGCHANGE: str
    ORDERED: str
    ORDEREDCANCEL: str
    ORDEREDDEL: str
    ORDEREDCHANGE: str
    MATCHED: str
    MATCHEDPART: str
    ORDERED_CODE: str
    ORDEREDCANCEL_CODE: str
    ORDEREDDEL_CODE: str
    ORDEREDCHANGE_CODE: str
    MATCHED_CODE: str
    MATCHEDPART_CODE: str
    ERR1: str
    ERR1_CODE: str
    ERR3: str
    ERR3_CODE: str
    ERR2: str
    ERR2_CODE: str
    ERR5: str
    ERR5_CODE: str
    NEW_ORDER: str
    CANCEL_ORDER: str
    DELETE_ORDER: str
    CHANGE_ORDER: str
    ERROR_REPLY: str
    PART_MATCH: str
    FULL_MATCH: str
    ODRSRC: str
    ODRMEDIA: str
    ORDER_SRC: str
    INFOR_SRC: str
    class Send210:
        # Plain attributes: any value may be stored.
        exectype: Any
        orderno: Any
        productkind: Any
        brokerid: Any
        investoracno: Any
        subact: Any
        exchange: Any
        symbol: Any
        maturitymonthyear: Any
        putorcall: Any
        strikeprice: Any
        side1: Any
        symbol2: Any
        maturitymonthyear2: Any
        putorcall2: Any
        strikeprice2: Any
        side2: Any
        bs: Any
        ordertype: Any
        price: Any
        stopprice: Any
        orderqty: Any
        ordercondition: Any
        opencloseflag: Any
        ae: Any
        odrsrc: Any
        odrmedia: Any
        order_src: Any
        infor_src: Any
        device: Any
        pricebase: Any
        tradedate: Any
        ip: Any
        id: Any
        oridata: Any
        signdata: Any
        note: Any
        op: Any
        aeflag: Any
        loginid: Any
        def __init__(self) -> None: ...
    class Response310:
        tradeseq: str
        networkid: str
        exectype: str
        ordertime: str
        orderno: str
        productkind: str
        brokerid: str
        investoracno: str
        subact: str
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
        befsqty: int
        leavesqty: int
        cumqty: int
        statuscode: str
        orderstatus: str
        ae: str
        odrsrc: str
        odrmedia: str
        order_src: str
        tradedate: str
        pricebase: int
        note: str
        op: str
        aeflag: str
        loginid: str
        def __init__(self, data: List[str]) -> None: ...
    class Response311:
        tradeseq: str
        networkid: str
        exectype: str
        matchtime: str
        orderno: str
        productkind: str
        brokerid: str
        investoracno: str
        subact: str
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
        opencloseflag: str
        matchprice: float
        matchqty: int
        befsqty: int
        leavesqty: int
        cumqty: int
        ae: str
        exectranstype: str
        execid: str
        ordexecid: str
        tradedate: str
        pricebase: int
        def __init__(self, data: List[str]) -> None: ...
    @staticmethod
    def leg_productkind(symbol2: Any, putorcall: Any, putorcall2: Any) -> str: ...
    def order_send(self, obj: Send210) -> Tuple[str, bytes, bytes]: ...
    def parse_reply(self, obj: Response310, seq: Any) -> FOrderReply: ...
    def parse_match(self, obj: Response311, seq: Any) -> Optional[Tuple[FOrderReply, FMatchReply]]: ...
    def parse_error(self, returncode: Any, message: Any, seq: Any) -> Optional[FOrderReply]: ...
    # Called through the class too, with any object first.
    def convert_to_bytes(self: object, obj: Send210) -> bytes: ...
    def convert_to_str(self: object, obj: Send210) -> str: ...
    def getseq(self) -> str: ...
    def mark_failed(self, seq: Any) -> Optional[FOrderReply]: ...
    @property
    def _SeqData(self) -> Dict[str, FOrderReply]: ...
    @property
    def _NewSeqData(self) -> Dict[str, FOrderReply]: ...
    @property
    def _ordernoData(self) -> Dict[str, FOrderReply]: ...
    @property
    def _matchData(self) -> Dict[str, FMatchReply]: ...
    @property
    def _NetWorkidData(self) -> Dict[str, FOrderReply]: ...
    _order_current_serial: int
    @property
    def _lock(self) -> Any: ...
    _beginseq: Any
    # The trading client's way into order_send (a capsule).
    __quvo_order_logic__: Any
