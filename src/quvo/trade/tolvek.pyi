from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Set, Tuple

class Tolvek:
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
    class Send210:
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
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
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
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
        def __init__(self, *args: Any, **kwargs: Any) -> None: ...  # TODO
    @staticmethod
    def leg_productkind(*args: Any, **kwargs: Any) -> Any: ...  # TODO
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
