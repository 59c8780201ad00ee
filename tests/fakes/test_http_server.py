"""The fake HTTP server itself: routing, records, delays, TLS."""

from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from tests.fakes.http_server import Answer
from tests.fakes.links import wait_until


def test_routes_by_method_and_path_with_query_first(http_server):
    srv = http_server
    srv.answer("POST", "/a", json={"who": "path"})
    srv.answer("POST", "/a?x=1", json={"who": "full"})
    srv.answer("*", "/a", body="any method")
    srv.answer_once("POST", "/a", status=503, body="once")
    base = srv.url
    got = [
        (r.status_code, r.text)
        for r in (
            requests.post(base + "/a", timeout=2),
            requests.post(base + "/a", timeout=2),
            requests.post(base + "/a?x=1", timeout=2),
            requests.post(base + "/a?y=2", timeout=2),
            requests.get(base + "/a", timeout=2),
            requests.post(base + "/b", timeout=2),
        )
    ]
    assert got == [
        (503, "once"),
        (200, '{"who": "path"}'),
        (200, '{"who": "full"}'),
        (200, '{"who": "path"}'),
        (200, "any method"),
        (404, "no answer for POST /b"),
    ]
    assert [r.path for r in srv.requests] == ["/a", "/a", "/a?x=1", "/a?y=2", "/a", "/b"]


def test_records_request_line_headers_and_body(http_server):
    http_server.answer("POST", "/r", handler=lambda req: Answer(json=req.form()))
    r = requests.post(http_server.url + "/r?q=1", {"data": "é &"},
                      headers={"X-Test": "yes"}, timeout=2)
    assert r.json() == {"data": ["é &"]}
    req = http_server.last
    assert req.request_line == "POST /r?q=1 HTTP/1.1"
    assert (req.route, req.query) == ("/r", {"q": ["1"]})
    assert req.headers["x-test"] == "yes"
    assert req.body == b"data=%C3%A9+%26"


def test_delay_outlasts_a_short_client_timeout(http_server):
    http_server.answer("POST", "/slow", body="late", delay=1.0)
    with pytest.raises(requests.exceptions.Timeout):
        requests.post(http_server.url + "/slow", timeout=0.2)
    assert http_server.wait_for_requests(1)[0].path == "/slow"


def test_a_held_answer_arrives_when_sent_from_another_thread(http_server):
    held = []
    http_server.answer("POST", "/held", json={"late": True}, hold=held.append)
    with ThreadPoolExecutor(1) as pool:
        answer = pool.submit(requests.post, http_server.url + "/held", timeout=5)
        http_server.wait_for_requests(1)
        assert not answer.done()
        wait_until(lambda: held, what="the answer held")
        held[0]()
        assert answer.result(timeout=5).json() == {"late": True}


def test_gzip_head_and_broken_handler(http_server):
    http_server.answer("GET", "/z", body="packed", gzip=True)
    http_server.answer("HEAD", "/", status=204)
    http_server.answer("GET", "/boom", handler=lambda req: 1 / 0)
    r = requests.get(http_server.url + "/z", timeout=2)
    assert (r.text, r.headers["Content-Encoding"]) == ("packed", "gzip")
    assert requests.head(http_server.url, timeout=2).status_code == 204
    r = requests.get(http_server.url + "/boom", timeout=2)
    assert r.status_code == 500 and "ZeroDivisionError" in r.text
    assert isinstance(http_server.errors[0], ZeroDivisionError)


def test_https_needs_the_test_authority(https_server, cert_authority, monkeypatch):
    https_server.answer("GET", "/", body="secret")
    assert https_server.url.startswith("https://127.0.0.1:")
    with pytest.raises(requests.exceptions.SSLError):
        requests.get(https_server.url + "/", timeout=2)
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert_authority.ca_path)
    assert requests.get(https_server.url + "/", timeout=2).text == "secret"
    assert len(https_server.requests) == 1  # the refused handshake made no request
