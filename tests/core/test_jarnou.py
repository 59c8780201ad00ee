"""quvo.core.jarnou against the loopback fake HTTP server."""

import datetime
import json
import urllib.parse

import pytest
import requests

from tests.fakes.cycles import cycle_is_freed
from tests.fakes.links import bound
from quvo.core.jarnou import HttpResponse, Jarnou, SystemCodeMapping, map_return_code_to_contents
from tests.fakes.calltexts import python_call_error


def fail(statuscode, errormessage):
    return HttpResponse(False, statuscode, errormessage, None)


@pytest.fixture
def web(http_server):
    """A client for the fake web API, as the login facade makes one."""
    return Jarnou(http_server.url + "/QUVO_webapi", "", timeout=bound(2))


@pytest.fixture
def account(http_server):
    """A client for the fake account server, as the account clients make one."""
    return Jarnou(http_server.url, "/WS_GetJson", timeout=bound(2))


def envelope_answer(head, **root):
    return {"json": {"ROOT": dict({"HEAD": head}, **root)}}


# -- the record and the code table ---------------------------------------------


def test_http_response_record():
    r = HttpResponse(False, "", "Timeout", None)
    assert (r.ok, r.statuscode, r.errormessage, r.data) == (False, "", "Timeout", None)
    assert repr(r) == "HttpResponse(ok=False, statuscode='', errormessage='Timeout', data=None)"
    assert r == HttpResponse(ok=False, statuscode="", errormessage="Timeout", data=None)
    assert r != HttpResponse(False, 500, "Timeout", None)
    with pytest.raises(TypeError):
        HttpResponse(True, 200, "")


def test_system_code_mapping_table():
    assert SystemCodeMapping == [
        {"SYSTEMCODE": "0", "CONTENTS": "成功"},
        {"SYSTEMCODE": "1", "CONTENTS": "查無資料"},
        {"SYSTEMCODE": "2", "CONTENTS": "輸入格式錯誤"},
        {"SYSTEMCODE": "3", "CONTENTS": "日期超過區間範圍"},
        {"SYSTEMCODE": "700", "CONTENTS": "訊息平台錯誤"},
        {"SYSTEMCODE": "701", "CONTENTS": "智慧單錯誤"},
        {"SYSTEMCODE": "881", "CONTENTS": "AS400 連線失敗"},
        {"SYSTEMCODE": "991", "CONTENTS": "驗章失敗"},
        {"SYSTEMCODE": "992", "CONTENTS": "後臺連線失敗"},
        {"SYSTEMCODE": "993", "CONTENTS": "DB連線錯誤"},
        {"SYSTEMCODE": "998", "CONTENTS": "系統錯誤"},
        {"SYSTEMCODE": "999", "CONTENTS": "WEB系統錯誤"},
    ]


@pytest.mark.parametrize("code, text", [
    ("0", "成功"),
    ("881", "AS400 連線失敗"),
    ("999", "WEB系統錯誤"),
    ("42", "錯誤代碼42"),
    ("", "錯誤代碼"),
    (" 0", "錯誤代碼 0"),
    ("\ud800", "錯誤代碼\ud800"),  # a lone surrogate, as json.loads may give
])
def test_map_return_code_to_contents(code, text):
    assert map_return_code_to_contents(code) == text
    assert map_return_code_to_contents(return_code=code) == text


def test_map_return_code_needs_text():
    with pytest.raises(TypeError):
        map_return_code_to_contents(0)


# -- construction -------------------------------------------------------------


def test_constructor_defaults_keywords_and_change_url():
    j = Jarnou("http://a:1", "/WS_GetJson")
    assert (j.url, j.path, j.systemcode, j.timeout) == ("http://a:1", "/WS_GetJson", "API", 30)
    j = Jarnou(url="u", path="p", systemcode="X", timeout=1.5)
    assert (j.url, j.path, j.systemcode, j.timeout) == ("u", "p", "X", 1.5)
    assert j.change_url("http://b:2") is None
    assert j.url == "http://b:2"
    with pytest.raises(TypeError):
        Jarnou("u")
    with pytest.raises(TypeError):
        j.post("/x")
    with pytest.raises(TypeError):
        j.query(function="1", request={})  # the keyword is spelled "fucntion"


# -- post ---------------------------------------------------------------------


@pytest.mark.parametrize("data, body", [
    ({"Userid": "A123", "Password": "cGFzcw==", "LoginIP": "127.0.0.1"},
     '{"Userid": "A123", "Password": "cGFzcw==", "LoginIP": "127.0.0.1"}'),
    ({"Name": "台指期", "n": [1, 2.5, None, True]},
     '{"Name": "\\u53f0\\u6307\\u671f", "n": [1, 2.5, null, true]}'),
    ("", '""'),
])
def test_post_sends_json(http_server, web, data, body):
    http_server.answer("POST", "/QUVO_webapi/login", json={"Result": "好"})
    r = web.post("/login", data)
    assert (r.ok, r.statuscode, r.errormessage) == (True, 200, "")
    assert r.data.status_code == 200 and json.loads(r.data.text) == {"Result": "好"}
    req = http_server.last
    assert req.request_line == "POST /QUVO_webapi/login HTTP/1.1"
    assert req.headers["Content-Type"] == "application/json"
    assert req.headers["Accept-Encoding"] == "gzip"
    assert req.body == body.encode("ascii")


def test_post_route_with_query_string_and_gzip_answer(http_server, web):
    http_server.answer("POST", "/QUVO_webapi/GetReply", body="壓縮的回覆", gzip=True)
    r = web.post("/GetReply?account=123&date=20240102", "")
    assert r.ok and r.data.text == "壓縮的回覆"
    assert http_server.last.path == "/QUVO_webapi/GetReply?account=123&date=20240102"


def test_each_request_stands_alone(http_server, web):
    http_server.answer("POST", "/QUVO_webapi/login", body="x",
                       headers={"Set-Cookie": "session=abc; Path=/"})
    assert web.post("/login", {}).ok and web.post("/login", {}).ok
    assert [r.headers["Cookie"] for r in http_server.requests] == [None, None]


def test_post_of_an_unencodable_value_fails_without_sending(http_server, web):
    r = web.post("/login", {"x": object()})
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    assert "not JSON serializable" in r.errormessage
    assert http_server.requests == []


# -- query ----------------------------------------------------------------------


def test_query_sends_the_envelope_as_a_form(http_server, account):
    http_server.answer("POST", "/WS_GetJson", **envelope_answer(
        {"RETURNCODE": "0"}, BODY={"DATA": [{"TAG0": "1"}]}))
    fmt = lambda t: t.strftime("%H%M%S%f")[:9]  # noqa: E731
    before = fmt(datetime.datetime.now())
    r = account.query("107", {"TAG0": "台指", "TAG1": "a b&c=d"})
    after = fmt(datetime.datetime.now())
    assert r == HttpResponse(True, 200, "", [{"TAG0": "1"}])

    req = http_server.last
    assert req.request_line == "POST /WS_GetJson HTTP/1.1"
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
    sent = req.form()["data"][0]
    env = json.loads(sent)
    head = env["ROOT"]["HEAD"]
    assert list(env) == ["ROOT"] and list(env["ROOT"]) == ["HEAD", "BODY"]
    assert list(head) == ["TIME", "FUNCTION", "SYSTEMCODE", "RETURECODE"]
    assert len(head["TIME"]) == 9 and head["TIME"].isdigit()
    assert before <= head["TIME"] <= after
    expected = ('{"ROOT": {"HEAD": {"TIME": "%s", "FUNCTION": "107", "SYSTEMCODE": "API", '
                '"RETURECODE": ""}, "BODY": {"TAG0": "\\u53f0\\u6307", "TAG1": "a b&c=d"}}}'
                % head["TIME"])
    assert sent == expected
    assert req.body == ("data=" + urllib.parse.quote_plus(expected)).encode("ascii")


@pytest.mark.parametrize("answer, expected", [
    (envelope_answer({"RETURNCODE": "0"}, BODY={"DATA": []}),
     HttpResponse(True, 200, "", [])),
    (envelope_answer({"RETURNCODE": "1"}), fail(200, "查無資料")),
    (envelope_answer({"RETURNCODE": "42"}), fail(200, "錯誤代碼42")),
    (envelope_answer({"RETURNCODE": "1"}, BODY={"MSG": "沒有"}), fail(200, {"MSG": "沒有"})),
    (envelope_answer({"RETURNCODE": "993"}, BODY="DB down"), fail(200, "DB down")),
    (envelope_answer({"RETURNCODE": 0}, BODY={"DATA": [1]}), fail(200, {"DATA": [1]})),
    ({"body": '{"ROOT": {"HEAD": {"RETURNCODE": "\\ud800"}}}'}, fail(200, "錯誤代碼\ud800")),
], ids=["empty-rows", "no-data", "unknown-code", "body-as-message", "text-body",
        "numeric-code-with-body", "surrogate-code"])
def test_query_return_codes(http_server, account, answer, expected):
    http_server.answer("POST", "/WS_GetJson", **answer)
    assert account.query("107", {}) == expected


@pytest.mark.parametrize("answer, words", [
    (envelope_answer({"RETURNCODE": 0}), ["concatenate", "int"]),
    (envelope_answer({"RETURNCODE": "0"}, BODY={"ROWS": []}), ["DATA"]),
    (envelope_answer({"RETURNCODE": "0"}), ["BODY"]),
    (envelope_answer({}), ["RETURNCODE"]),
    ({"json": {"ROOT": {}}}, ["HEAD"]),
    ({"json": {"root": {}}}, ["ROOT"]),
    ({"json": ["ROOT"]}, ["list"]),
    ({"body": "<html>Service Unavailable</html>"}, ["Expecting value"]),
    ({"body": ""}, ["Expecting value"]),
], ids=["numeric-code-no-body", "no-DATA", "no-BODY", "no-RETURNCODE", "no-HEAD",
        "no-ROOT", "array", "html", "empty"])
def test_query_unreadable_answers_are_general_failures(http_server, account, answer, words):
    http_server.answer("POST", "/WS_GetJson", **answer)
    r = account.query("107", {})
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    assert isinstance(r.errormessage, str)
    assert all(w in r.errormessage for w in words), r.errormessage


# -- the failure table, for every method ---------------------------------------

METHODS = {
    "post": lambda j: j.post("/login", {"a": 1}),
    "query": lambda j: j.query("107", {"TAG0": "x"}),
    "connect_test": lambda j: j.connect_test(),
}


@pytest.fixture(params=sorted(METHODS))
def method(request):
    return request.param


def client_for(url, method):
    return Jarnou(url, "" if method != "query" else "/WS_GetJson", timeout=bound(2))


@pytest.mark.parametrize("status", [201, 204, 404, 500])
def test_non_200_status(http_server, method, status):
    body = "" if status == 204 else "伺服器錯誤 %d" % status
    http_server.answer("*", "/login", status=status, body=body)
    http_server.answer("*", "/WS_GetJson", status=status, body=body)
    http_server.answer("HEAD", "/", status=status, body=body)
    r = METHODS[method](client_for(http_server.url, method))
    assert r == fail(status, "" if method == "connect_test" else body)


def test_timeout(http_server, method):
    for m, route in (("POST", "/login"), ("POST", "/WS_GetJson"), ("HEAD", "/")):
        http_server.answer(m, route, body="late", delay=2)
    j = client_for(http_server.url, method)
    j.timeout = 0.2
    assert METHODS[method](j) == fail("", "Timeout")
    assert (j.url, j.timeout) == (http_server.url, 0.2)


def test_refused_connection(refused_url, method):
    r = METHODS[method](client_for(refused_url, method))
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    if method == "connect_test":
        assert isinstance(r.errormessage, requests.exceptions.ConnectionError)
    else:
        assert "refused" in r.errormessage


def test_invalid_address(method):
    r = METHODS[method](client_for("nowhere", method))
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    assert r.errormessage != ""


def test_https_verifies_certificates(https_server, cert_authority, monkeypatch, method):
    ok_answer = envelope_answer({"RETURNCODE": "0"}, BODY={"DATA": []})
    for m, route in (("POST", "/login"), ("POST", "/WS_GetJson"), ("HEAD", "/")):
        https_server.answer(m, route, **ok_answer)
    j = client_for(https_server.url, method)
    r = METHODS[method](j)
    assert (r.ok, r.statuscode) == (False, "")
    assert "CERTIFICATE_VERIFY_FAILED" in str(r.errormessage)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert_authority.ca_path)
    r = METHODS[method](j)
    assert (r.ok, r.statuscode, r.errormessage) == (True, 200, "")
    assert len(https_server.requests) == 1  # the refused handshake sent no request


# -- connect_test ---------------------------------------------------------------


@pytest.mark.parametrize("suffix", ["", "/", "/some/path", "/WS_GetJson?x=1", "/caf\udce9"])
def test_connect_test_heads_the_server_root(http_server, suffix):
    http_server.answer("HEAD", "/", status=200)
    j = Jarnou(http_server.url + suffix, "/WS_GetJson", timeout=bound(2))
    assert j.connect_test() == HttpResponse(True, 200, "", None)
    assert http_server.last.request_line == "HEAD / HTTP/1.1"


def test_connect_test_on_a_bare_host(http_server):
    j = Jarnou("127.0.0.1:%d" % http_server.port, "", timeout=bound(2))
    r = j.connect_test()
    assert (r.ok, r.statuscode, r.data) == (False, "", None)
    assert isinstance(r.errormessage, IndexError)
    assert http_server.requests == []


def test_change_url_moves_only_the_next_request(http_server):
    import threading

    from tests.fakes.http_server import FakeHttpServer

    http_server.answer("POST", "/login", body="from A", delay=0.3)
    with FakeHttpServer() as other:
        other.answer("POST", "/login", body="from B")
        j = Jarnou(http_server.url, "", timeout=bound(2))
        results = []
        t = threading.Thread(target=lambda: results.append(j.post("/login", {})))
        t.start()
        http_server.wait_for_requests(1)
        j.change_url(other.url)  # while the first request waits for its answer
        second = j.post("/login", {})
        t.join(timeout=bound(5))
        assert results[0].data.text == "from A" and second.data.text == "from B"
        assert (len(http_server.requests), len(other.requests)) == (1, 1)


@pytest.mark.parametrize("name", ["url", "path", "systemcode", "timeout"])
def test_a_cycle_through_each_attribute_is_freed(name):
    class Text(str):
        pass

    assert cycle_is_freed(lambda: Jarnou("http://h", ""), name, lambda: Text("x"))


@pytest.mark.parametrize("call, text", [
    (lambda: Jarnou("u"), python_call_error(
        "Jarnou.__init__", "self, url, path, systemcode='API', timeout=30", None, "u")),
    (lambda: Jarnou("u", "", timout=3), "unexpected keyword argument 'timout'"),
    (lambda: Jarnou("u", "").post("/r"), "missing 1 required positional argument: 'data'"),
    (lambda: Jarnou("u", "").query(function="f", request={}),
     "unexpected keyword argument 'function'"),
    (lambda: Jarnou("u", "").connect_test(1), "takes 1 positional argument but 2 were given"),
])
def test_wrong_calls_get_the_interpreters_texts(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert text in str(info.value) and "incompatible" not in str(info.value)
