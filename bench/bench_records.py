"""Record construction: the native record classes against pure-Python classes
doing the same work in the same run.

- 100,000 foreign trade tick records (`FTickDataTrade`) from a contract and the
  split fields of a "P1" element, the numbers converted with the parsers of
  `Common`; then the same per received package as the quote client does it:
  the package's contract (`FContract` from its texts), then its tick record;
- 10,000 catalogue records (`Yorvast`, foreign products) from decoded JSON
  objects, the values copied under their keys;
- 100,000 data-class records of the kinds built per received package: a
  trading header (`ServiceSpec.Header`, nine values by position), a foreign
  contract (`FContract`, seven values by position) and a query result
  (`FTickDataTradeResponse`, three values by keyword), against classes made by
  the standard `dataclasses.dataclass`.

Run from the repository root, with quvo installed:

    python bench/bench_records.py
"""
import dataclasses
import sys
import timeit

from quvo.core.common import Common
from quvo.core.wendrix import ServiceSpec
from quvo.product.yorvast import Yorvast
from quvo.quote.kaspel import FContract, FTickDataTrade, FTickDataTradeResponse


class PyContract:
    def __init__(self, exchage, symbol, ym, strike, cp, display_denominator, display_multiply):
        self.exchage, self.symbol, self.ym, self.strike, self.cp = exchage, symbol, ym, strike, cp
        self.display_denominator = display_denominator
        self.display_multiply = display_multiply


class PyTrade:
    """The trade tick record written as a plain Python class."""

    def __init__(self, contract, data):
        if type(data) is not list:
            raise TypeError("Argument 'data' has incorrect type")
        self.exchage = contract.exchage
        self.symbol = contract.symbol
        self.ym = contract.ym
        self.cp = contract.cp
        self.strike = contract.strike
        self.display_denominator = Common.parse_float(contract.display_denominator)
        self.display_multiply = Common.parse_float(contract.display_multiply)
        self.total = Common.parse_number(data[1])
        self.lastprice = Common.parse_float(data[2])
        self.lastvolume = Common.parse_number(data[3])
        self.time = data[4]


class PyProduct:
    """The foreign product record written as a plain Python class."""

    def __init__(self, data):
        if type(data) is not dict:
            raise TypeError("Argument 'data' has incorrect type")
        self.exchange = data["exchange"]
        self.symbol = data["symbol"]
        self.type = data["type"]
        self.name = data["name"]
        self.shortname = data["shortname"]
        self.country = data["country"]
        self.currency = data["currency"]


@dataclasses.dataclass
class PyHeader:
    head: "any"
    messagetime: "any"
    seq: "any"
    function: "any"
    systemcode: "any"
    returnCode: "any"
    encode: "any"
    data: "any"
    length: "any"


@dataclasses.dataclass
class PyFContract:
    exchage: "str"
    symbol: "str"
    ym: "str"
    strike: "str"
    cp: "str"
    display_denominator: "float"
    display_multiply: "float"


@dataclasses.dataclass
class PyTradeResponse:
    ok: "bool"
    error: "str"
    data: "FTickDataTrade"


TICKS = 100_000
RECORDS = 100_000
PRODUCTS = 10_000


def tick_inputs():
    return [["P1", str(1000 + i), f"{4500 + i % 400}.25", str(1 + i % 9), "093000123"]
            for i in range(TICKS)]


def product_inputs():
    return [{"exchange": "CME", "symbol": f"S{i}", "type": "F", "name": f"Product {i}",
             "shortname": f"P{i}", "country": "US", "currency": "USD"} for i in range(PRODUCTS)]


def best_seconds(fn, rounds=9):
    """The best of several rounds: on a shared machine the others measure the load."""
    return min(timeit.repeat(fn, number=1, repeat=rounds))


def main():
    ticks, products = tick_inputs(), product_inputs()
    native_contract = FContract("CME", "ES", "202512", "", "", "100", "1")
    py_contract = PyContract("CME", "ES", "202512", "", "", "100", "1")
    assert vars(FTickDataTrade(native_contract, ticks[0])) == vars(PyTrade(py_contract, ticks[0]))
    assert vars(Yorvast(products[0])) == vars(PyProduct(products[0]))

    header = (b"R", b"093000123", b"0000000001", b"301", b"API", b"0000000", b"0",
              b"00000000000000", 120)
    contract = ("CME", "ES", "202512", "4500", "C", "100", "1")
    tick = FTickDataTrade(native_contract, ticks[0])
    records = range(RECORDS)
    rows = [
        ("100,000 trade ticks", TICKS,
         lambda: [FTickDataTrade(native_contract, d) for d in ticks],
         lambda: [PyTrade(py_contract, d) for d in ticks]),
        ("100,000 packages: contract + tick", TICKS,
         lambda: [FTickDataTrade(FContract(*contract), d) for d in ticks],
         lambda: [PyTrade(PyFContract(*contract), d) for d in ticks]),
        ("10,000 catalogue records", PRODUCTS,
         lambda: [Yorvast(d) for d in products],
         lambda: [PyProduct(d) for d in products]),
        ("100,000 trading headers", RECORDS,
         lambda: [ServiceSpec.Header(*header) for _ in records],
         lambda: [PyHeader(*header) for _ in records]),
        ("100,000 contracts", RECORDS,
         lambda: [FContract(*contract) for _ in records],
         lambda: [PyFContract(*contract) for _ in records]),
        ("100,000 query results", RECORDS,
         lambda: [FTickDataTradeResponse(ok=True, error="", data=tick) for _ in records],
         lambda: [PyTradeResponse(ok=True, error="", data=tick) for _ in records]),
    ]
    print(f"Python {sys.version.split()[0]}; best of 9 rounds")
    print(f"{'work':28} {'native ms':>10} {'python ms':>10} {'ns/record':>20} {'speed-up':>9}")
    for name, n, native, python in rows:
        t_native, t_python = best_seconds(native), best_seconds(python)
        per = f"{t_native / n * 1e9:.0f} vs {t_python / n * 1e9:.0f}"
        print(f"{name:28} {t_native * 1e3:10.1f} {t_python * 1e3:10.1f} {per:>20} "
              f"{t_python / t_native:8.2f}x")


if __name__ == "__main__":
    main()
