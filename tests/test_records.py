"""Every record class of the package, by kind.

Data-class records are the interpreter's own data classes: the `dataclasses`
functions, vars(), copies and pickling work on them as on a class written with
the decorator. Plain records keep their attributes in the instance dictionary,
in the order their constructor sets them.

A test walks the package's modules and fails on a record class missing from
the lists.
"""
import copy
import dataclasses
import importlib
import pickle
import pkgutil

import pytest

import quvo
from quvo.account import kaspel as account_kaspel
from quvo.account import vorlen as account_vorlen
from quvo.core.jarnou import HttpResponse
from quvo.core.sign import Sign
from quvo.core.wendrix import QuoteSpec, Server, ServiceSpec
from quvo.product.drevanti import DREVANTI
from quvo.product.exchange import EXCHANGE
from quvo.product.hembric import HEMBRIC
from quvo.product.kt2 import KT2
from quvo.product.kt5 import KT5
from quvo.product.morrigal import Morrigal
from quvo.product.ostrev import Ostrev
from quvo.product.pallisor import Pallisor
from quvo.product.yorvast import Yorvast
from quvo.quote import kaspel
from quvo.quote import vorlen as quote_vorlen
from quvo.quvo import LoginResponse, MorrigalResponse, PallisorResponse, UserSettings, account
from quvo.trade import kaspel as trade_kaspel
from quvo.trade import vorlen as trade_vorlen
from quvo.trade.mevark import Mevark
from quvo.trade.tolvek import Tolvek
from tests.fakes import trade_frames
from tests.fakes.web_api import account_item, login_answer
from tests.quvo.test_settings import ANSWER_ATTRIBUTES

CONTRACT = ("CME", "ES", "202512", "4500", "C", "100", "1")
TICK_FIELDS = ["P?"] + [str(i) for i in range(1, 21)]
DOMESTIC_QUOTE = ["TXFL6", "084500", "17250", "3\n"]
FOREIGN_ROW = {"TAG0": "CME", "TAG1": "ES", "TAG2": "12.5"}


def position_row():
    row = {f"TAG{i}": str(i) for i in range(35)}
    row.update(TAG6="TXF", TAG7="202612", TAG8="", TAG9="0")
    return row


def unliquidation_row():
    return {f"TAG{i}": f" {i}\n" for i in range(31)}


def margin_row():
    return {f"TAG{i}": f" {i}\n" for i in range(48)}


def catalogue_item(cls):
    return {name: f"{name}-value" for name in cls.__annotations__}


def quote_streams():
    for name in ["DTickDataTrade", "DTickDataHighLow", "DTickDataBeforeTrade", "DTickDataOpen",
                 "DIndexData", "DTickDataBidOffer", "DTickDataBeforeBidOffer"]:
        yield getattr(quote_vorlen, name), getattr(quote_vorlen, name + "Response")


def tick_classes():
    for name in ["Trade", "Bid", "Offer", "Implied", "HighLow", "Openclose", "Settle"]:
        yield getattr(kaspel, "FTickData" + name), getattr(kaspel, f"FTickData{name}Response")


# (class, how the system builds one, whether the class keeps a constructor of its own)
DATA_RECORDS = [
    (ServiceSpec.Header, lambda: ServiceSpec.Header(
        b"R", b"093015123", b"0000000001", b"301", b"API", b"0000000", b"0", b" " * 14, 120),
     False),
    (QuoteSpec.Header, lambda: QuoteSpec.Header(b"#", b"093015123", b" " * 9, b" " * 9,
                                                b"A123456789".ljust(20), b"\x00\x10"), False),
    (HttpResponse, lambda: HttpResponse(False, 404, "not found", None), False),
    (kaspel.FContract, lambda: kaspel.FContract(*CONTRACT), False),
    *[(response, lambda response=response: response(ok=False, error="查無資料", data=None), False)
      for _, response in tick_classes()],
    *[(record, lambda record=record: record(list(DOMESTIC_QUOTE)), True)
      for record, _ in quote_streams()],
    *[(response, lambda record=record, response=response: response(
        ok=True, error="", data=record(list(DOMESTIC_QUOTE))), False)
      for record, response in quote_streams()],
    (account_vorlen.DPosition, lambda: account_vorlen.DPosition(position_row()), True),
    (account_vorlen.DUnliquidation,
     lambda: account_vorlen.DUnliquidation(unliquidation_row()), True),
    (account_vorlen.DMarginResponse,
     lambda: account_vorlen.DMarginResponse(ok=False, error="timeout", data=None), False),
    (account_vorlen.DPositionResponse, lambda: account_vorlen.DPositionResponse(
        ok=True, error="", data=[account_vorlen.DPosition(position_row())]), False),
    (account_vorlen.DUnliquidationResponse, lambda: account_vorlen.DUnliquidationResponse(
        ok=True, error="", data=[account_vorlen.DUnliquidation(unliquidation_row())]), False),
    (account_kaspel.FPosition, lambda: account_kaspel.FPosition(FOREIGN_ROW), True),
    (account_kaspel.FUnliquidation, lambda: account_kaspel.FUnliquidation(FOREIGN_ROW), True),
    (account_kaspel.FMarginResponse,
     lambda: account_kaspel.FMarginResponse(ok=True, error="", data=[]), False),
    (account_kaspel.FPositionResponse, lambda: account_kaspel.FPositionResponse(
        ok=True, error="", data=[account_kaspel.FPosition(FOREIGN_ROW)]), False),
    (account_kaspel.FUnliquidationResponse,
     lambda: account_kaspel.FUnliquidationResponse(ok=False, error="逾時", data=None), False),
    (trade_vorlen.DQueryReplyResponse,
     lambda: trade_vorlen.DQueryReplyResponse(ok=True, error="", data=[]), False),
    (trade_vorlen.DQueryMatchResponse,
     lambda: trade_vorlen.DQueryMatchResponse(ok=False, error="逾時", data=None), False),
    (trade_kaspel.FQueryReplyResponse,
     lambda: trade_kaspel.FQueryReplyResponse(ok=True, error="", data=[]), False),
    (trade_kaspel.FQueryMatchResponse,
     lambda: trade_kaspel.FQueryMatchResponse(ok=False, error="逾時", data=None), False),
    (LoginResponse, lambda: LoginResponse(ok=True, error=""), False),
    (PallisorResponse, lambda: PallisorResponse(ok=False, error="未登入", data=[]), False),
    (MorrigalResponse, lambda: MorrigalResponse(ok=False, error="未登入", data=[]), False),
    (trade_vorlen.DQueryReplyResponse, lambda: trade_vorlen.DQueryReplyResponse(
        ok=True, error="", data=[]), False),
    (trade_vorlen.DQueryMatchResponse, lambda: trade_vorlen.DQueryMatchResponse(
        ok=False, error="Timeout", data=None), False),
]
DATA_IDS = [r[0].__qualname__ for r in DATA_RECORDS]

SETTINGS_ORDER = (["url", "ca_path", "ca_password"] + ANSWER_ATTRIBUTES[:15] + [
    "accounts", "rindal_server_list", "gessup_server_list", "kovrin_server_list",
    "sarnel_server_list", "lomira_server_list", "zentab_server_list"]
    + ANSWER_ATTRIBUTES[15:] + ["intervalSeconds"])

def declared(cls, *but):
    return [name for name in cls.__annotations__ if name not in but]


def wire_fields(frame):
    return trade_frames.fields_of(trade_frames.body_bytes(frame))


# (class, how the system builds one, attribute names in the order they are set;
# None: no declared order, the same for every instance)
PLAIN_RECORDS = [
    *[(tick, lambda tick=tick: tick(kaspel.FContract(*CONTRACT), list(TICK_FIELDS)),
       list(tick.__annotations__)) for tick, _ in tick_classes()],
    *[(cls, lambda cls=cls: cls(catalogue_item(cls)), list(cls.__annotations__))
      for cls in [Yorvast, HEMBRIC, Ostrev, KT5, Pallisor, KT2, Morrigal, DREVANTI, EXCHANGE]],
    (account_vorlen.DMargin, lambda: account_vorlen.DMargin(margin_row()),
     list(account_vorlen.DMargin.__annotations__)),
    (account_kaspel.FMargin, lambda: account_kaspel.FMargin(FOREIGN_ROW), ["fields"]),
    (Server, lambda: Server({"port": 8000, "ip": "10.0.0.1", "name": "main"}),
     ["name", "ip", "port"]),
    (account, lambda: account(account_item()), ["company", "actno", "signid", "alloworder",
                                                "groupno"]),
    (UserSettings, lambda: UserSettings(login_answer()), SETTINGS_ORDER),
    *[(cls, cls, list(cls.__annotations__)) for cls in [
        trade_vorlen.DOrderReply, trade_vorlen.DMatchReply, trade_vorlen.DOrderObject,
        trade_vorlen.DReplaceObject, Mevark.Send200]],
    (trade_vorlen.DOrderResponse, trade_vorlen.DOrderResponse,
     ["issend", "errorcode", "errormsg", "note", "seq"]),
    # A failed signing sets what it changes; the other fields read the class's defaults.
    (Sign.SignResponse, lambda: Sign().sign("A123456789", "text", "/nonexistent/user.pfx", "pw"),
     ["errorcode", "errormsg"]),
    (Mevark.Response300, lambda: Mevark.Response300(trade_frames.reply300()),
     list(trade_frames.REPLY300_FIELDS)),
    (Mevark.Response301, lambda: Mevark.Response301(trade_frames.fill301()),
     list(trade_frames.FILL301_FIELDS)),
]
PLAIN_IDS = [r[0].__qualname__ for r in PLAIN_RECORDS]


def field_names(cls):
    return [f.name for f in dataclasses.fields(cls)]


def as_plain(value, as_tuples=False):
    """What asdict (astuple) makes of a value: records as dicts (tuples), lists
    element-wise."""
    if dataclasses.is_dataclass(value):
        values = [as_plain(getattr(value, name), as_tuples) for name in field_names(value)]
        return tuple(values) if as_tuples else dict(zip(field_names(value), values))
    if isinstance(value, list):
        return [as_plain(v, as_tuples) for v in value]
    return value


@pytest.mark.parametrize("cls,make,own_init", DATA_RECORDS, ids=DATA_IDS)
def test_data_class_shape(cls, make, own_init):
    rec = make()
    assert dataclasses.is_dataclass(cls) and dataclasses.is_dataclass(rec)
    declared = list(cls.__annotations__.items())
    assert declared, "a data class declares its fields"
    assert [(f.name, f.type) for f in dataclasses.fields(cls)] == declared
    assert all(isinstance(t, str) for _, t in declared)
    assert cls.__match_args__ == tuple(name for name, _ in declared)
    assert cls.__hash__ is None
    with pytest.raises(TypeError):
        hash(rec)


@pytest.mark.parametrize("cls,make,own_init", DATA_RECORDS, ids=DATA_IDS)
def test_data_class_values(cls, make, own_init):
    rec = make()
    names = field_names(cls)
    assert rec.__dict__ is vars(rec)
    # DPosition's constructor stores its last two fields in reverse.
    stored = names[:-2] + names[:-3:-1] if cls is account_vorlen.DPosition else names
    assert list(vars(rec)) == stored
    assert all(vars(rec)[n] is getattr(rec, n) for n in names)
    assert dataclasses.asdict(rec) == as_plain(rec)
    assert list(dataclasses.asdict(rec)) == names
    assert dataclasses.astuple(rec) == as_plain(rec, as_tuples=True)
    shown = ", ".join(f"{n}={getattr(rec, n)!r}" for n in names)
    assert repr(rec) == f"{cls.__qualname__}({shown})"


@pytest.mark.parametrize("cls,make,own_init", DATA_RECORDS, ids=DATA_IDS)
def test_data_class_replace(cls, make, own_init):
    rec = make()
    names = field_names(cls)
    before = dict(vars(rec))
    marker = object()
    if own_init:
        # The decorator keeps the class's own constructor, which takes no fields.
        with pytest.raises(TypeError):
            dataclasses.replace(rec, **{names[0]: marker})
    else:
        new = dataclasses.replace(rec, **{names[-1]: marker})
        assert type(new) is cls and new is not rec
        assert getattr(new, names[-1]) is marker
        assert all(getattr(new, n) is getattr(rec, n) for n in names[:-1])
        assert new != rec
    assert vars(rec) == before


@pytest.mark.parametrize("cls,make,own_init", DATA_RECORDS, ids=DATA_IDS)
def test_data_class_equality_copies_and_pickling(cls, make, own_init):
    rec = make()
    assert rec == make() and not rec != make()
    for twin in (copy.copy(rec), copy.deepcopy(rec), pickle.loads(pickle.dumps(rec))):
        assert type(twin) is cls and twin is not rec
        assert twin == rec and list(vars(twin)) == list(vars(rec))
    other = make()
    setattr(other, field_names(cls)[0], "changed")
    assert other != rec
    assert rec != tuple(vars(rec).values())


@pytest.mark.parametrize("cls,make,own_init", DATA_RECORDS, ids=DATA_IDS)
def test_data_class_constructor(cls, make, own_init):
    rec = make()
    values = list(vars(rec).values())
    with pytest.raises(TypeError):
        cls()
    if own_init:
        return
    assert cls(*values) == rec and cls(**vars(rec)) == rec
    with pytest.raises(TypeError, match="missing 1 required positional argument"):
        cls(*values[:-1])
    with pytest.raises(TypeError, match="unexpected keyword argument 'extra'"):
        cls(*values, extra=1)


@pytest.mark.parametrize("cls,make,names", PLAIN_RECORDS, ids=PLAIN_IDS)
def test_plain_record_attributes_in_setting_order(cls, make, names):
    rec = make()
    assert not dataclasses.is_dataclass(cls)
    if names is None:
        names = list(vars(make()))
        assert names
    assert list(vars(rec)) == names
    assert all(vars(rec)[n] is getattr(rec, n) for n in names)
    assert rec == rec and rec != make()  # identity equality
    hash(rec)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        twin = pickle.loads(pickle.dumps(rec, protocol))
        assert type(twin) is cls and list(vars(twin)) == names, protocol


# ---- message records ----

MESSAGE_RECORDS = [
    (Mevark.Response300, lambda: Mevark.Response300(trade_frames.reply300())),
    (Mevark.Response301, lambda: Mevark.Response301(trade_frames.fill301())),
    (Tolvek.Response310, lambda: Tolvek.Response310(wire_fields(trade_frames.reply310()))),
    (Tolvek.Response311, lambda: Tolvek.Response311(wire_fields(trade_frames.fill311()))),
]
MESSAGE_IDS = [cls.__qualname__ for cls, _ in MESSAGE_RECORDS]


def copies_of(rec):
    yield "copy", copy.copy(rec)
    yield "deepcopy", copy.deepcopy(rec)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        yield f"pickle {protocol}", pickle.loads(pickle.dumps(rec, protocol))


@pytest.mark.parametrize("cls, make", MESSAGE_RECORDS, ids=MESSAGE_IDS)
def test_a_message_record_copies_and_pickles_with_its_values(cls, make):
    # Each copy from a record that still holds its values natively.
    values = dict(vars(make()))
    for how, twin in copies_of(make()):
        assert type(twin) is cls and vars(twin) == values, how
        assert all(getattr(twin, name) == value for name, value in values.items()), how


# Made without its constructor (as copyreg's reconstructor makes one), a
# message record has no fields: reading one, or handing the record to the
# order logic, raises AttributeError; nothing reads a value that is not there.
def test_a_message_record_made_without_its_constructor():
    for cls, _ in MESSAGE_RECORDS:
        rec = object.__new__(cls)
        assert vars(rec) == {} and repr(rec).startswith(f"<{cls.__module__}.{cls.__qualname__} ")
        with pytest.raises(AttributeError):
            rec.tradeseq
        for _, twin in copies_of(rec):
            assert type(twin) is cls and vars(twin) == {}
    for logic, parse, cls in [(Mevark, "parse_reply", Mevark.Response300),
                              (Mevark, "parse_match", Mevark.Response301),
                              (Tolvek, "parse_reply", Tolvek.Response310),
                              (Tolvek, "parse_match", Tolvek.Response311)]:
        with pytest.raises(AttributeError):
            getattr(logic(), parse)(object.__new__(cls), "")
    rec = object.__new__(Mevark.Response300)
    rec.__init__(trade_frames.reply300())
    assert vars(rec) == vars(Mevark.Response300(trade_frames.reply300()))


# ---- the lists above hold every record class of the package ----

# Ordinary classes of the package that declare fields but whose instances the
# package never makes: shapes, not records.
DECLARATIONS = {"quvo.core.wendrix.QuoteSpec.Data", "quvo.quvo.LoginData"}


def package_modules():
    """Every module of the package, imported."""
    names = ["quvo"] + [info.name for info in pkgutil.walk_packages(quvo.__path__, "quvo.")]
    return [importlib.import_module(name) for name in names]


def classes_in(owner, module, prefix=""):
    """The classes `owner` (a module or a class) defines, nested ones included;
    what a module carries on from another is not its own."""
    for name, value in list(vars(owner).items()):
        if (isinstance(value, type) and value.__module__ == module
                and value.__qualname__ == prefix + name):
            yield value
            yield from classes_in(value, module, value.__qualname__ + ".")


def package_classes():
    """Every class the package's modules define."""
    for module in package_modules():
        yield from classes_in(module, module.__name__)


def full_name(cls):
    return f"{cls.__module__}.{cls.__qualname__}"


def is_record_class(cls):
    """An ordinary class (the bound clients have pybind11's metaclass) that
    declares fields or has a constructor of its own; constant tables,
    namespaces and holders have neither. (An empty `__annotations__` is
    what reading a class's annotations leaves on a class without any.)"""
    own = vars(cls)
    return type(cls) is type and bool(own.get("__annotations__") or "__init__" in own)


def test_the_lists_hold_every_record_class():
    found = {full_name(cls) for cls in package_classes() if is_record_class(cls)}
    assert DECLARATIONS <= found
    listed = {full_name(type(make())) for _, make in WHOLE_RECORDS}
    assert sorted(found - DECLARATIONS - listed) == []    # a record class missing above
    assert sorted(listed - found) == []                   # or one not recognised as such


# ---- every attribute survives whatever is done to a record ----

def booked_by(logic, request):
    request.exectype = "0"
    seq, _, _ = logic.order_send(request)
    return logic._SeqData[seq]


def tolvek_message(cls, fields):
    return cls(trade_frames.fields_of(trade_frames.body_bytes(fields)))


def mevark_fill():
    """(order record, fill record) of a fill for an order the logic did not hold."""
    return Mevark().parse_match(Mevark.Response301(trade_frames.fill301(orderno="B0001")), "")


def tolvek_fill():
    return Tolvek().parse_match(
        tolvek_message(Tolvek.Response311, trade_frames.fill311(orderno="FB001")), "")


# (id, how the system builds one); the record's attributes are those it has
# when built. Besides the classes' own constructors: the records the order
# logics make for an order, for a reply or fill of an order they do not hold,
# and for a fill.
WHOLE_RECORDS = [
    *[(cls.__qualname__, make) for cls, make, _ in PLAIN_RECORDS],
    *[(cls.__qualname__, make) for cls, make, _ in DATA_RECORDS],
    *[(cls.__qualname__, cls) for cls in [
        trade_kaspel.FOrderReply, trade_kaspel.FMatchReply, trade_kaspel.FOrderObject,
        trade_kaspel.FReplaceObject, trade_kaspel.FOrderResponse, Tolvek.Send210]],
    ("Tolvek.Response310", lambda: tolvek_message(Tolvek.Response310, trade_frames.reply310())),
    ("Tolvek.Response311", lambda: tolvek_message(Tolvek.Response311, trade_frames.fill311())),
    ("Mevark order", lambda: booked_by(Mevark(), Mevark.Send200())),
    ("Mevark reply", lambda: Mevark().parse_reply(
        Mevark.Response300(trade_frames.reply300(orderno="B0001", oriseq="")), "")),
    ("Mevark fill's order", lambda: mevark_fill()[0]),
    ("Mevark fill", lambda: mevark_fill()[1]),
    ("Tolvek order", lambda: booked_by(Tolvek(), Tolvek.Send210())),
    ("Tolvek reply", lambda: Tolvek().parse_reply(
        tolvek_message(Tolvek.Response310, trade_frames.reply310(orderno="FB001")), "")),
    ("Tolvek fill's order", lambda: tolvek_fill()[0]),
    ("Tolvek fill", lambda: tolvek_fill()[1]),
]


def assert_whole(rec, names):
    """Every attribute is in vars() and reads as what vars() holds."""
    assert list(vars(rec)) == names
    for name in names:
        assert getattr(rec, name) is vars(rec)[name], name


def set_first(rec, names):
    setattr(rec, names[0], "changed")
    return rec


def set_last(rec, names):
    setattr(rec, names[-1], "changed")
    return rec


def set_new(rec, names):
    rec.added = 1
    names.append("added")
    return rec


def compare(rec, names):
    assert rec == rec
    assert rec != object()
    return rec


def round_trip(rec, names):
    return pickle.loads(pickle.dumps(rec))


# What is done to a record; each gives the record to look at afterwards.
WHOLE_OPERATIONS = [
    ("set first", set_first),
    ("set last", set_last),
    ("set new", set_new),
    ("copy", lambda rec, names: copy.copy(rec)),
    ("deepcopy", lambda rec, names: copy.deepcopy(rec)),
    ("pickle", round_trip),
    ("compare", compare),
]


@pytest.mark.parametrize("operation", [op for _, op in WHOLE_OPERATIONS],
                         ids=[name for name, _ in WHOLE_OPERATIONS])
@pytest.mark.parametrize("make", [make for _, make in WHOLE_RECORDS],
                         ids=[name for name, _ in WHOLE_RECORDS])
def test_every_attribute_stays_after_any_operation(make, operation):
    rec = make()
    # The names from a twin: nothing looks at the record as a whole before the
    # operation (a message record still holds its values natively then).
    names = list(vars(make()))
    assert names
    before = {name: getattr(rec, name) for name in names}
    after = operation(rec, names)
    assert_whole(after, names)
    assert_whole(rec, names)
    # A copy is whole too after one of its own attributes is set.
    if after is not rec:
        setattr(after, names[0], "changed again")
        assert_whole(after, names)
        assert_whole(rec, names)
        assert getattr(rec, names[0]) == before[names[0]]
    changed = {name for name in names if name in before and getattr(rec, name) is not before[name]}
    assert changed <= {names[0], names[-1]}
