from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Mevark:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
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
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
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
        def __new__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __getattribute__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __setattr__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __delattr__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __getstate__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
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
        def __new__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __getattribute__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __setattr__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __delattr__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __getstate__(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    def order_send(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def parse_reply(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def parse_match(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def parse_error(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def convert_to_bytes(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def convert_to_str(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def getseq(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    def mark_failed(self, *args: Any, **kwargs: Any) -> Any: ...  # TODO
    @property
    def _SeqData(self) -> Any: ...  # TODO
    @property
    def _NewSeqData(self) -> Any: ...  # TODO
    @property
    def _ordernoData(self) -> Any: ...  # TODO
    @property
    def _matchData(self) -> Any: ...  # TODO
    @property
    def _NetWorkidData(self) -> Any: ...  # TODO
    _order_current_serial: Any  # TODO property
    @property
    def _lock(self) -> Any: ...  # TODO
    _beginseq: Any  # TODO property
