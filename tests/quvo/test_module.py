"""The facade module: its namespace, records, version numbers, creation."""

import re
import subprocess
import sys

import pytest

import quvo
import quvo.quvo as qm
from quvo.quvo import LoginData, LoginResponse, MorrigalResponse, PallisorResponse, Quvo
from tests.fakes.calltexts import python_call_error


def test_namespace_holds_what_callers_and_the_facade_use():
    import base64
    import json
    import os
    import typing
    import urllib.parse
    from dataclasses import dataclass

    from quvo.core.jarnou import Jarnou
    from quvo.core.logger import BackgroundLogger
    from quvo.core.sign import Sign
    from quvo.core.wendrix import Server
    from quvo.product.exchange import EXCHANGES
    from quvo.product.ostrev import Ostrevs
    from quvo.quote.kaspel import FTickDataTrade
    from quvo.quote.vorlen import DTickDataTrade

    assert qm.Jarnou is Jarnou and qm.BackgroundLogger is BackgroundLogger
    assert qm.Sign is Sign and qm.Server is Server and qm.dataclass is dataclass
    assert qm.Ostrevs is Ostrevs and qm.EXCHANGES is EXCHANGES
    assert qm.FTickDataTrade is FTickDataTrade and qm.DTickDataTrade is DTickDataTrade
    assert qm.os is os and qm.json is json and qm.base64 is base64 and qm.List is typing.List
    assert qm.urllib is urllib and qm.urllib.parse is urllib.parse
    assert qm.__version__ == quvo.__version__ == "1.0.0"
    for name in ("Holvane", "Error", "Yorvasts", "Yorvast", "Ostrev", "Pallisor", "Morrigal",
                 "EXCHANGE", "UserSettings", "account", "parse_version"):
        assert hasattr(qm, name), name


# The fork holds every open logger's locks (the loggers' fork handler): more
# than ThreadSanitizer's deadlock detector can track in a long test run.
@pytest.mark.forks
def test_package_exports_quvo_without_loading_it_on_import():
    code = ("import sys, quvo.core.error, quvo; assert 'quvo.quvo' not in sys.modules; "
            "from quvo import Quvo; import quvo.quvo; assert Quvo is quvo.quvo.Quvo; "
            "print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=30)
    assert out.stdout.strip() == "ok", out.stderr


def test_creation_prints_the_version_and_starts_logged_out(capsys, workdir):
    q = Quvo()
    assert capsys.readouterr().out == "The package version is 1.0.0\n"
    assert (q.on_error, q.url, q._usersettings, q.logger, q.jarnou) == (None,) * 5
    assert q.login_status_flag is False
    assert not (workdir / "logs").exists()
    with pytest.raises(TypeError):
        Quvo(1)


def test_class_level_clients_are_made_at_import(workdir):
    q = Quvo()
    for name in ("sarnel", "lomira", "zentab", "rindal", "gessup"):
        if name in vars(q):
            shared = getattr(Quvo, name)
            assert type(shared) is type(vars(q)[name]) and shared is not vars(q)[name]
    with pytest.raises(AttributeError):
        Quvo.kovrin


def test_class_shape():
    assert list(Quvo.__annotations__.items()) == [
        ("login_status_flag", "bool"), ("kovrin", "Kovrin"),
        ("on_error", "Optional[Callable[[Any, Any], None]]")]
    assert Quvo.login.__doc__.startswith("登入\n")
    assert "| ca_password | str | 憑證密碼 |" in Quvo.login.__doc__
    assert "##### Returns LoginResponse" in Quvo.login.__doc__
    assert Quvo.logout.__doc__.startswith("登出") and not Quvo.logout.__doc__[2:].strip()
    firsts = {"get_domestic_products": "取得內期商品檔", "get_foreign_products": "取得外期商品檔",
              "get_exchanges": "取得外期交易所", "get_domestic_contracts": "取得內期合約檔  ",
              "get_foreign_contracts": "取得外期商品檔  "}
    for name, first in firsts.items():
        assert getattr(Quvo, name).__doc__.split("\n")[0] == first, name
    assert Quvo._callback.__doc__ == "引發註冊事件\nArg:\ncallback 引發function\n*args 參數"


def test_result_records_behave_as_data_classes():
    assert LoginResponse(True, "") == LoginResponse(ok=True, error="")
    assert LoginResponse(True, "") != LoginResponse(False, "")
    assert repr(LoginResponse(False, "x")) == "LoginResponse(ok=False, error='x')"
    assert LoginResponse.__doc__ == "登入回覆物件"
    assert list(PallisorResponse.__annotations__.items()) == [
        ("ok", "bool"), ("error", "str"), ("data", "List[Pallisor]")]
    assert MorrigalResponse.__annotations__["data"] == "List[Morrigal]"
    error = ValueError("e")
    r = PallisorResponse(ok=False, error=error, data=None)
    assert r.error is error and r.data is None
    with pytest.raises(TypeError):
        LoginResponse(True)
    with pytest.raises(TypeError):
        hash(r)


def test_login_data_is_an_empty_plain_class():
    assert LoginData.__annotations__ == {"userid": "str", "password": "str"}
    d = LoginData()
    assert not hasattr(d, "userid") and not hasattr(d, "password")
    d.userid = "u"
    assert d.userid == "u"


@pytest.mark.parametrize("text, number", [("1.2.3", 123), ("10", 10), (" 1.2 ", 12),
                                          ("1.10", 110), ("2.0", 20)])
def test_parse_version_joins_the_digits(text, number):
    assert qm.parse_version(text) == number
    assert qm.parse_version(version_str=text) == number


@pytest.mark.parametrize("value, error", [("1.0.0b1", ValueError), ("", ValueError),
                                          (None, AttributeError), (b"1.0", TypeError)])
def test_parse_version_refuses_what_is_not_a_dotted_number(value, error):
    with pytest.raises(error):
        qm.parse_version(value)


def test_a_facade_in_a_cycle_through_its_callback_is_collected(workdir):
    import gc
    import weakref

    class App:
        def __init__(self):
            self.q = Quvo()
            self.q.on_error = self.report
            self.q.url = self         # any member may close the cycle

        def report(self, text):
            pass

    app = App()
    gone = weakref.ref(app)
    del app
    gc.collect()
    assert gone() is None


@pytest.mark.parametrize("name", ["on_error", "url", "_usersettings", "logger", "jarnou"])
def test_a_cycle_through_each_held_attribute_is_freed(workdir, name):
    from tests.fakes.cycles import cycle_is_freed

    class Holder:
        pass

    assert cycle_is_freed(Quvo, name, Holder)


def test_a_wrong_construction_gets_the_interpreters_text(workdir):
    text = python_call_error("Quvo.__init__", "self", None, 1)
    with pytest.raises(TypeError, match=re.escape(text)):
        Quvo(1)
