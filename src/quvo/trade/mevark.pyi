from typing import Any, Dict, List, Optional, Tuple, final

from quvo import _pybind11_type
from quvo.trade.vorlen import DMatchReply, DOrderReply

class Mevark(metaclass=_pybind11_type):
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
    class Send200:
        exectype: str
        orderno: str
        productkind: str
        brokerid: str
        investoracno: str
        subact: str
        productid: str
        bs: str
        ordertype: str
        price: int
        orderqty: int
        ordercondition: str
        opencloseflag: str
        ae: str
        odrsrc: str
        odrmedia: str
        order_src: str
        infor_src: str
        device: str
        flowgroup: str
        tradedate: str
        ip: str
        id: str
        oridata: str
        signdata: str
        note: str
        op: str
        aeflag: str
        loginid: str
        def __init__(self) -> None: ...
    @final
    class Response300:
        tradeseq: str
        networkid: str
        orinetworkid: str
        exectype: str
        ordertime: str
        orderno: str
        productkind: str
        brokerid: str
        investoracno: str
        subact: str
        productid: str
        bs: str
        ordertype: str
        price: float
        orderqty: int
        ordercondition: str
        opencloseflag: str
        befsqty: int
        leavesqty: int
        statuscode: str
        orderstatus: str
        ordernoserialno: str
        orderreplyserialno: str
        ae: str
        odrsrc: str
        odrmedia: str
        order_src: str
        flowgroup: str
        tradedate: str
        acccountdate: str
        note: str
        op: str
        aeflag: str
        loginid: str
        sourcecode: str
        oriseq: str
        def __init__(self, data: List[str]) -> None: ...
    @final
    class Response301:
        tradeseq: str
        networkid: str
        orinetworkid: str
        exectype: str
        matchtime: str
        orderno: str
        productkind: str
        brokerid: str
        investoracno: str
        subact: str
        productid: str
        bs: str
        matchprice: float
        matchqty: int
        opencloseflag: str
        befsqty: int
        leavesqty: int
        cumqty: int
        execid: str
        ae: str
        productid1: str
        bs1: str
        matchprice1: float
        matchqty1: int
        productid2: str
        bs2: str
        matchprice2: float
        matchqty2: int
        cuttype: str
        flowgroup: str
        tradedate: str
        accountdate: str
        def __init__(self, data: List[str]) -> None: ...
    def order_send(self, obj: Send200) -> Tuple[str, bytes, bytes]: ...
    def parse_reply(self, obj: Response300, seq: Any) -> DOrderReply: ...
    def parse_match(self, obj: Response301, seq: Any) -> Optional[Tuple[DOrderReply, DMatchReply]]: ...
    def parse_error(self, returncode: Any, message: Any, seq: Any) -> Optional[DOrderReply]: ...
    # Called through the class too, with any object first.
    def convert_to_bytes(self: object, obj: Send200) -> bytes: ...
    def convert_to_str(self: object, obj: Send200) -> str: ...
    def getseq(self) -> str: ...
    def mark_failed(self, seq: Any) -> Optional[DOrderReply]: ...
    @property
    def _SeqData(self) -> Dict[str, DOrderReply]: ...
    @property
    def _NewSeqData(self) -> Dict[str, DOrderReply]: ...
    @property
    def _ordernoData(self) -> Dict[str, DOrderReply]: ...
    @property
    def _matchData(self) -> Dict[str, DMatchReply]: ...
    @property
    def _NetWorkidData(self) -> Dict[str, DOrderReply]: ...
    _order_current_serial: int
    @property
    def _lock(self) -> Any: ...
    _beginseq: Any
    # The trading client's way into order_send (a capsule).
    __quvo_order_logic__: Any
