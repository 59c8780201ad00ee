"""Catalogue records built from web-API objects, and their holder dictionaries."""
import collections
import subprocess
import sys

import pytest

from quvo.product.drevanti import DREVANTI
from quvo.product.exchange import EXCHANGE, EXCHANGES
from quvo.product.hembric import HEMBRIC, HEMBRICS
from quvo.product.kt2 import KT2
from quvo.product.kt5 import KT5, KT5S
from quvo.product.morrigal import Morrigal
from quvo.product.ostrev import Ostrev, Ostrevs
from quvo.product.pallisor import Pallisor
from quvo.product.yorvast import Yorvast, Yorvasts

FOREIGN_PRODUCT = {"exchange": "str", "symbol": "str", "type": "str", "name": "str",
                   "shortname": "str", "country": "str", "currency": "str"}
DOMESTIC_PRODUCT = {"kind_id": "str", "name": "str", "stock_id": "str", "subtype": "str",
                    "contract_size": "float", "strike_price_decimal_locator": "int"}
DOMESTIC_CONTRACT = {"prod_id": "str", "month": "str", "cp": "str", "stikeprice": "float",
                     "maxprice": "float", "minprice": "float", "premium": "float"}
FOREIGN_CONTRACT = {"exchange": "str", "symbol": "str", "type": "str", "monthyear": "str",
                    "strikeprice": "str", "cp": "str", "lasttradedate": "str"}
EXCHANGE_FIELDS = {"exchange": "str", "name": "str", "country": "str", "currency": "str"}

# (class, module, annotations, docstring)
RECORDS = [
    (Yorvast, "quvo.product.yorvast", FOREIGN_PRODUCT, "外期商品"),
    (HEMBRIC, "quvo.product.hembric", FOREIGN_PRODUCT, "外期商品"),
    (Ostrev, "quvo.product.ostrev", DOMESTIC_PRODUCT, "內期商品"),
    (KT5, "quvo.product.kt5", DOMESTIC_PRODUCT, "內期商品"),
    (Pallisor, "quvo.product.pallisor", DOMESTIC_CONTRACT, "內期商品合約檔"),
    (KT2, "quvo.product.kt2", DOMESTIC_CONTRACT, "內期商品合約檔"),
    (Morrigal, "quvo.product.morrigal", FOREIGN_CONTRACT, "外期商品合約檔"),
    (DREVANTI, "quvo.product.drevanti", FOREIGN_CONTRACT, "外期商品合約檔"),
    (EXCHANGE, "quvo.product.exchange", EXCHANGE_FIELDS, "外期交易所物件 "),
]
IDS = [r[0].__name__ for r in RECORDS]

HOLDERS = [(Yorvasts, "Yorvasts"), (Ostrevs, "Ostrevs"), (EXCHANGES, "EXCHANGES"),
           (HEMBRICS, "HEMBRICS"), (KT5S, "KT5S")]


def item_for(fields):
    """A catalogue item whose values are distinct objects of mixed types."""
    values = ["CME", 12, None, 4.5, ["a"], {"k": 1}, "  x  "]
    item = {"zz_extra": "ignored"}
    for i, name in enumerate(reversed(list(fields))):
        item[name] = values[i % len(values)]
    return item


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
def test_record_copies_the_very_values_in_field_order(cls, module, fields, doc):
    item = item_for(fields)
    rec = cls(item)
    assert list(vars(rec)) == list(fields)  # table order, not the item's key order
    for name in fields:
        assert getattr(rec, name) is item[name]
    assert not hasattr(rec, "zz_extra")
    assert vars(cls(data=item)) == vars(rec)


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
def test_record_class_shape(cls, module, fields, doc):
    assert cls.__doc__ == doc
    assert cls.__annotations__ == fields
    assert list(cls.__annotations__) == list(fields)
    assert cls.__module__ == module
    assert cls.__bases__ == (object,)
    with pytest.raises(AttributeError):
        getattr(cls, next(iter(fields)))
    # Ordinary objects: identity equality, hashable, default text form.
    a, b = cls(item_for(fields)), cls(item_for(fields))
    assert a != b and a == a
    hash(a)
    assert repr(a).startswith(f"<{module}.{cls.__name__} object at ")
    a.extra = 1  # callers may add attributes
    assert a.extra == 1


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
@pytest.mark.parametrize("bad,type_name", [
    (None, "NoneType"), ([], "list"), (collections.OrderedDict(), "collections.OrderedDict"),
    (type("D", (dict,), {})(), "D")], ids=["None", "list", "OrderedDict", "dict subclass"])
def test_record_takes_exactly_a_dict(cls, module, fields, doc, bad, type_name):
    if isinstance(bad, dict):
        bad.update(item_for(fields))  # every key present: refused for its type alone
    with pytest.raises(TypeError) as e:
        cls(bad)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {type_name})"


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
def test_missing_key_raises_the_first_in_field_order(cls, module, fields, doc):
    names = list(fields)
    with pytest.raises(KeyError) as e:
        cls({})
    assert e.value.args == (names[0],)
    item = item_for(fields)
    del item[names[1]], item[names[-1]]
    with pytest.raises(KeyError) as e:
        cls(item)
    assert e.value.args == (names[1],)


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
def test_failed_reinit_keeps_fields_set_before_the_missing_key(cls, module, fields, doc):
    names = list(fields)
    rec = cls(item_for(fields))
    old = dict(vars(rec))
    new = {names[0]: "new0", names[1]: "new1"}
    with pytest.raises(KeyError):
        rec.__init__(new)
    assert vars(rec) == {**old, names[0]: "new0", names[1]: "new1"}


@pytest.mark.parametrize("cls,module,fields,doc", RECORDS, ids=IDS)
@pytest.mark.parametrize("args,kwargs", [((), {}), (({}, {}), {}), ((), {"item": {}}),
                                          (({},), {"data": {}})],
                         ids=["none", "two", "other keyword", "twice"])
def test_wrong_arguments(cls, module, fields, doc, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


def test_twins_are_classes_of_their_own():
    item = item_for(DOMESTIC_CONTRACT)
    kt2, pal = KT2(item), Pallisor(item)
    assert vars(kt2) == vars(pal)
    assert not isinstance(kt2, Pallisor) and not isinstance(pal, KT2)
    assert not isinstance(HEMBRIC(item_for(FOREIGN_PRODUCT)), Yorvast)


def test_records_can_be_subclassed():
    class Mine(Yorvast):
        def __init__(self, data):
            super().__init__(data)
            self.mine = True

    rec = Mine(item_for(FOREIGN_PRODUCT))
    assert rec.mine and rec.currency == item_for(FOREIGN_PRODUCT)["currency"]
    assert list(vars(rec))[-1] == "mine"


@pytest.mark.parametrize("holder,attr", HOLDERS, ids=[h[1] for h in HOLDERS])
def test_holder_is_one_dict_per_process(holder, attr):
    assert holder.__doc__ is None
    d = getattr(holder, attr)
    assert type(d) is dict and getattr(holder, attr) is d
    module = sys.modules[holder.__module__]
    assert getattr(getattr(module, attr), attr) is d
    assert [n for n in vars(module) if not n.startswith("_")] == [attr, attr[:-1]]


def test_holders_start_empty_and_apart():
    code = ("from quvo.product.yorvast import Yorvasts, Yorvast\n"
            "from quvo.product.hembric import HEMBRICS\n"
            "from quvo.product.ostrev import Ostrevs\n"
            "from quvo.product.kt5 import KT5S\n"
            "from quvo.product.exchange import EXCHANGES\n"
            "ds = [Yorvasts.Yorvasts, HEMBRICS.HEMBRICS, Ostrevs.Ostrevs, KT5S.KT5S,"
            " EXCHANGES.EXCHANGES]\n"
            "assert all(d == {} for d in ds) and len({id(d) for d in ds}) == 5\n"
            "Yorvasts.Yorvasts['CME|ES'] = 1\n"
            "import quvo.product.yorvast as again\n"
            "assert again.Yorvasts.Yorvasts == {'CME|ES': 1} and HEMBRICS.HEMBRICS == {}\n")
    subprocess.run([sys.executable, "-c", code], check=True, timeout=30)
