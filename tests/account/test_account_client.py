"""What the two account clients share, tested on both: construction, start()
and its server test, the server getters, the switch of server, close(), and
the guards and failures of the query procedure."""

import functools
import gc
import os
import re
import weakref

import pytest

from quvo.core.error import Error
from quvo.core.jarnou import HttpResponse, Jarnou, map_return_code_to_contents
from tests.account.conftest import ACTNO, OTHER_ACTNO, settings
from tests.fakes.calltexts import python_call_error

CALLBACK = "Optional[Callable[[Any, Any], None]]"
METHODS = ["__init__", "start", "get_current_server", "get_server_list", "set_sever_by_name",
           "get_margin", "get_position", "get_unliquidation", "close"]
OK = HttpResponse(True, 200, "", None)


def server_list(**servers):
    """A settings change: the twin's server list with the given name=url."""
    return [{"name": name, "ip": url, "port": 443} for name, url in servers.items()]


def log_text(entries):
    return [e[1] for e in entries if e[0] == "log"]


# -- the class and the module ----------------------------------------------------


def test_class_and_module_shape(twin):
    cls = twin.cls
    assert cls.__annotations__ == dict.fromkeys(["on_error", "on_connected", "on_disconnected"],
                                                CALLBACK)
    assert cls.__doc__ is None and cls.start.__doc__ is None
    assert [name for name in vars(cls) if name in METHODS] == METHODS
    title = {"rindal": "內期帳務", "gessup": "外期帳務"}[twin.name]
    assert twin.module.__doc__ == title + "\n   提供保證金.未平倉.即時部位查詢\n"
    assert cls.get_current_server.__doc__.startswith("目前連結主機IP 和 PORT")
    assert cls.get_server_list.__doc__.startswith("透過可連結主機")
    assert "| servername | str | 主機名稱 |" in cls.set_sever_by_name.__doc__
    assert cls.close.__doc__ == "關閉物件"
    for name in ("Jarnou", "HttpResponse", "BackgroundLogger", "Common", "Limiter", "Error",
                 "Any", "Callable", "Optional", "os") + tuple(q.result for q in twin.queries):
        assert hasattr(twin.module, name), name


def test_construction_sets_six_attributes(twin):
    c = twin.cls()
    assert (c.on_error, c.on_connected, c.on_disconnected, c._usersettings, c.logger) == (None,) * 5
    assert c._enabled is False
    for missing in ("jarnou", "_limmiter"):
        with pytest.raises(AttributeError, match=missing):
            getattr(c, missing)
    with pytest.raises(AttributeError):
        c.get_current_server()  # needs the HTTP client of a start()
    with pytest.raises(AttributeError):
        c.set_sever_by_name("A")  # needs the log of a start()
    assert c.close() is None and c._enabled is False  # nothing to close yet
    cls_name = twin.cls.__name__
    wrong_calls = [
        (lambda: c.start(1), python_call_error(f"{cls_name}.start", "self", c, 1)),
        (lambda: twin.cls(on_error=print), "unexpected keyword argument 'on_error'"),
        (lambda: c.set_sever_by_name(), "missing 1 required positional argument: 'servername'"),
    ]
    for call, text in wrong_calls:
        with pytest.raises(TypeError, match=re.escape(text)):
            call()


@pytest.mark.parametrize("attr", ["on_error", "on_connected", "on_disconnected", "_usersettings",
                                  "logger", "_enabled", "jarnou", "_limmiter"])
def test_a_cycle_through_any_attribute_is_freed(twin, attr):
    class Owner:
        def callback(self, *args):
            pass

    owner = Owner()
    owner.client = twin.cls()
    setattr(owner.client, attr, owner.callback)  # client -> bound method -> owner -> client
    gone = weakref.ref(owner)
    del owner
    gc.collect()
    assert gone() is None


# -- start() ---------------------------------------------------------------------


def test_start_tests_the_server_and_reports_it(twin, new_client, account_server, journal,
                                               loggers):
    c = new_client(account_server.url)
    assert c.start() is None
    assert journal == [("connected",), ("log", f"connect server -{account_server.url} {OK!r}")]
    assert account_server.heads == 1 and account_server.http.last.path == "/"
    assert (c.jarnou.url, c.jarnou.path, c.jarnou.systemcode) == (
        account_server.url, "/WS_GetJson", "API")
    assert c._enabled is True and c.logger is loggers[0]
    assert (loggers[0].folder, loggers[0].log_file_name) == (os.getcwd() + "/logs",
                                                            f"{twin.name}.txt")
    assert c._limmiter.check_count_by_minute() is True


@pytest.mark.parametrize("right", [False, 0, None], ids=["False", "0", "None"])
def test_start_without_the_right(twin, new_client, account_server, journal, loggers, right):
    # A null right counts as not granted, as False and 0 do.
    c = new_client(account_server.url, **{f"auth_{twin.name}": right})
    c.start()
    assert journal == [("error", "不允許連線")] and account_server.heads == 0
    assert c._enabled is right  # copied unchanged
    assert c.jarnou.url == account_server.url and c._limmiter and c.logger is loggers[0]
    c.close()
    assert journal[-1] == ("close log",)


def test_start_without_an_address(twin, new_client, journal):
    c = new_client(None)
    c.start()
    said = {"error": ("error", "不允許連線"), "log": ("log", "不允許連線")}
    assert journal == [said[step] for step in twin.no_address]
    assert c.jarnou.url is None and c._enabled is True


@pytest.mark.parametrize("case", ["status 503", "time-out", "refused", "empty address"])
def test_start_with_a_server_that_fails_the_test(twin, new_client, account_server, journal,
                                                 refused_url, monkeypatch, case):
    url = account_server.url
    if case == "status 503":
        account_server.head(status=503)
    elif case == "time-out":
        account_server.head(delay=5)
        monkeypatch.setattr(twin.module, "Jarnou", functools.partial(Jarnou, timeout=0.3))
    elif case == "refused":
        url = refused_url
    else:
        url = ""
    c = new_client(url)
    c.start()
    assert journal[:2] == [("error", "連線失敗"), ("disconnected",)] and len(journal) == 3
    line = log_text(journal)[0]
    assert line.startswith(f"connect server -{url} HttpResponse(ok=False, statuscode=")
    if case == "status 503":
        assert line.endswith(repr(HttpResponse(False, 503, "", None)))
    if case == "time-out":
        assert line.endswith(repr(HttpResponse(False, "", "Timeout", None)))


def test_start_without_callbacks_and_with_a_raising_one(twin, new_client, account_server,
                                                        journal):
    c = new_client(account_server.url)
    c.on_error = c.on_connected = c.on_disconnected = None
    c.start()
    assert log_text(journal) == [f"connect server -{account_server.url} {OK!r}"]
    journal.clear()

    def broken():
        raise RuntimeError("caller's bug")

    c.on_connected = broken
    with pytest.raises(RuntimeError, match="caller's bug"):
        c.start()
    assert journal == []  # the connect line is not written


def test_the_log_file_is_named_after_the_module(twin, account_server, workdir):
    c = twin.cls()
    c._usersettings = settings(twin, account_server.url)
    c.start()
    assert c.jarnou.timeout == 30
    c.get_position(ACTNO)
    c.close()
    text = (workdir / "logs" / f"{twin.name}.txt").read_text(encoding="utf-8")
    lines = [line.split(" ", 2)[2] for line in text.splitlines()]
    assert lines[0] == f"connect server -{account_server.url} {OK!r}"
    assert lines[1] == f"get_position actno{ACTNO} groupid trader begin"


# -- server getters and switch ------------------------------------------------------


def test_server_getters(twin, client, journal):
    servers = getattr(client._usersettings, f"{twin.name}_server_list")
    assert client.get_current_server() == client.jarnou.url
    assert client.get_server_list() is servers
    assert journal == []
    client.close()
    refused = (False, Error.MSG011)
    assert client.get_current_server() == refused and client.get_server_list() == refused
    assert journal == [("close log",), ("error", Error.MSG011), ("error", Error.MSG011)]
    client.on_error = None  # off, but nobody to tell: the usual answers
    assert client.get_current_server() == client.jarnou.url
    assert client.get_server_list() is servers


def test_switching_to_a_server_that_answers(twin, new_client, make_account_server, journal):
    first, second = make_account_server(), make_account_server()
    c = new_client(first.url, **{f"{twin.name}_server_list": server_list(B=second.url)})
    c.start()
    journal.clear()
    assert c.set_sever_by_name("B") == OK
    assert c.jarnou.url == second.url and second.heads == 2 and first.heads == 1
    assert journal == [("log", "set_severbyname B begin"), ("connected",),
                       ("log", "set_severbyname OK")]
    assert c.get_position(ACTNO).ok and len(second.calls) == 1 and first.calls == []


def test_switching_to_a_server_that_does_not_answer(twin, new_client, account_server, journal,
                                                    refused_url):
    c = new_client(account_server.url,
                   **{f"{twin.name}_server_list": server_list(DOWN=refused_url)})
    c.start()
    journal.clear()
    result = c.set_sever_by_name(servername="DOWN")
    assert result.ok is False and result.statuscode == ""  # the second test's answer
    assert c.jarnou.url == refused_url  # switched anyway
    assert journal == [("log", "set_severbyname DOWN begin"), ("error", "連線失敗"),
                       ("disconnected",), ("log", "set_severbyname OK")]


@pytest.mark.parametrize("name", ["C", "b", None, 1])
def test_switching_to_an_unknown_name(twin, new_client, account_server, journal, name):
    c = new_client(account_server.url, **{f"{twin.name}_server_list": server_list(B="https://x")})
    c.start()
    journal.clear()
    assert c.set_sever_by_name(name) is False
    assert journal == [("log", f"set_severbyname {name} begin"), ("error", twin.unknown_server_text)]
    assert c.jarnou.url == account_server.url and account_server.heads == 1


def test_switching_while_off(twin, new_client, account_server, journal):
    c = new_client(account_server.url, **{f"auth_{twin.name}": False,
                                          f"{twin.name}_server_list": server_list(B="https://x")})
    c.start()
    journal.clear()
    assert c.set_sever_by_name("B") is None
    assert journal == [("log", "set_severbyname B begin"), ("error", "不允許連線")]
    assert c.jarnou.url == account_server.url


def test_close_and_start_again(twin, new_client, make_account_server, journal, loggers):
    first, second = make_account_server(), make_account_server()
    c = new_client(first.url, **{f"{twin.name}_server_list": server_list(B=second.url)})
    c.start()
    c.set_sever_by_name("B")
    limiter = c._limmiter
    c.close()
    c.close()
    assert journal.count(("close log",)) == 2 and c._enabled is False
    c.start()
    # A new HTTP client at the default address, a new limiter and a new log.
    assert c.jarnou.url == first.url and c._limmiter is not limiter
    assert c.logger is loggers[1] and c._enabled is True


# -- the query procedure ---------------------------------------------------------


@pytest.mark.parametrize("off", [False, 0, None], ids=["False", "0", "None"])
def test_queries_refused_while_off(twin, new_client, account_server, journal, off):
    c = new_client(account_server.url, **{f"{twin.name}_limit_counts": 1})
    for query in twin.queries:  # before start()
        assert query(c) == twin.refusal(query, Error.MSG011)
    c.start()
    c._enabled = off
    journal.clear()
    for query in twin.queries:
        assert query(c) == twin.refusal(query, Error.MSG011)
    assert journal == [("error", Error.MSG011)] * 3  # nothing logged
    c._enabled = True
    assert twin.queries[1](c).ok  # the refusals did not count against the limit
    assert account_server.calls[0].function == twin.queries[1].function


def test_limit_and_account_guards(twin, new_client, account_server, journal, capsys):
    c = new_client(account_server.url, **{f"{twin.name}_limit_counts": 2})
    c.start()
    journal.clear()
    query = twin.queries[1]
    unknown = [query(c, OTHER_ACTNO + "0"), query(c, int(ACTNO))]  # a number is no text key
    assert unknown == [twin.refusal(query, Error.MSG005)] * 2
    assert query(c) == twin.refusal(query, Error.MSG012)  # both counted
    assert journal == [
        ("log", f"get_position actno{OTHER_ACTNO}0 groupid trader begin"), ("error", Error.MSG005),
        ("log", f"get_position actno{ACTNO} groupid trader begin"), ("error", Error.MSG005),
        ("log", f"get_position actno{ACTNO} groupid trader begin"), ("error", Error.MSG012)]
    assert account_server.calls == []
    assert "count = " in capsys.readouterr().out  # the limiter's trace


FAILURES = [
    # (what the server does, the errormessage the client passes on)
    ("code 881", lambda s, f: s.code(f, "881"), map_return_code_to_contents("881")),
    ("unknown code", lambda s, f: s.code(f, "42"), "錯誤代碼42"),
    ("code with a BODY", lambda s, f: s.code(f, "1", body={"MSG": "無資料"}), {"MSG": "無資料"}),
    ("status 500", lambda s, f: s.reply(f, status=500, body="伺服器忙碌"), "伺服器忙碌"),
    ("not JSON", lambda s, f: s.reply(f, body="<html>"),
     "Expecting value: line 1 column 1 (char 0)"),
    ("time-out", lambda s, f: s.reply(f, json={}, delay=5), "Timeout"),
]


@pytest.mark.parametrize("script, message", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_failure_answer_reaches_on_error_by_position(twin, client, account_server, journal,
                                                       script, message):
    client.jarnou.timeout = 0.3
    received = []
    client.on_error = received.append  # takes no keywords
    for query in twin.queries:
        script(account_server, query.function)
        assert query(client) == twin.refusal(query, message)
        assert log_text(journal)[-1].startswith(f"{query.kind} -response HttpResponse(ok=False")
    assert received == [message] * 3


@pytest.mark.parametrize("rows", [[None], None, "rows"], ids=["null row", "null DATA", "text"])
def test_rows_that_make_no_records_fail_the_query(twin, client, account_server, journal, rows):
    for query in twin.queries:
        account_server.rows(query.function, rows)
        journal.clear()
        result = query(client)
        assert (result.ok, result.data) == (False, None)
        assert isinstance(result.error, TypeError)
        text = f"{query.kind} -Exception {result.error}"
        assert journal[-2:] == [("error", text), ("log", text)]


def test_a_raising_on_error_is_caught_once(twin, client, journal):
    calls = []

    def on_error(message):
        calls.append(message)
        if len(calls) == 1:
            raise ValueError("first report fails")

    client.on_error = on_error
    query = twin.queries[0]
    result = query(client, OTHER_ACTNO + "0", *query.args[1:])
    assert isinstance(result.error, ValueError) and result.ok is False and result.data is None
    assert calls == [Error.MSG005, f"{query.kind} -Exception first report fails"]
    assert log_text(journal)[-1] == f"{query.kind} -Exception first report fails"

    def always(message):
        raise ValueError("always")

    client.on_error = always
    with pytest.raises(ValueError, match="always"):
        query(client, OTHER_ACTNO + "0", *query.args[1:])


def test_without_on_error_failures_still_return(twin, client, account_server):
    client.on_error = None
    for query in twin.queries:
        account_server.code(query.function, "999")
        assert query(client) == twin.refusal(query, "WEB系統錯誤")
    client.close()
    assert all(query(client).error == Error.MSG011 for query in twin.queries)
