"""A fake of the broker's account server on the HTTPS harness, for the tests.

The account clients test the server with a HEAD request to its root and post
each account function call to "/WS_GetJson" as the form field `data`, which
holds the JSON envelope {"ROOT": {"HEAD": {...}, "BODY": {...}}}. The fake
parses every call and answers per function code:

    with FakeAccountServer(cert_authority) as acct:
        acct.rows("107", [{"TAG0": "1", ...}])     # RETURNCODE "0", DATA the rows
        acct.code("103", "881")                    # another code, no BODY
        acct.code("102", "1", body={"MSG": "x"})   # another code, with a BODY
        acct.reply("009", body="<html>")           # any Answer (status, body, delay, ...)
        acct.head(status=503)                      # the connection test's answer
        ...  # point a client at acct.url ("https://127.0.0.1:<port>")
        call = acct.calls[-1]
        call.function, call.body, call.head        # what the client sent

A function code that was not scripted is answered with no rows. `acct.heads`
counts the HEAD requests; `acct.http` is the FakeHttpServer itself.
"""

from __future__ import annotations

import json
from dataclasses import dataclass
from typing import Any, Dict, List

from tests.fakes.http_server import Answer, CertAuthority, FakeHttpServer, RecordedRequest

PATH = "/WS_GetJson"

_NO_BODY = object()


@dataclass
class AccountCall:
    """One account function call as the server received it."""

    head: Dict[str, Any]  # TIME, FUNCTION, SYSTEMCODE, RETURECODE, in the order sent
    body: Dict[str, Any]  # TAG0, TAG1, ... in the order sent
    request: RecordedRequest

    @property
    def function(self) -> str:
        return self.head["FUNCTION"]


def envelope(code: str, body: Any = _NO_BODY) -> dict:
    """An answer envelope with the return code `code` and, if given, a BODY."""
    root: dict = {"HEAD": {"RETURNCODE": code}}
    if body is not _NO_BODY:
        root["BODY"] = body
    return {"ROOT": root}


class FakeAccountServer:
    """The account server on loopback HTTPS; see the module text."""

    def __init__(self, authority: CertAuthority) -> None:
        self.http = FakeHttpServer(tls=authority.issue("127.0.0.1"))
        self._answers: Dict[str, Answer] = {}
        self.calls: List[AccountCall] = []
        self.head(status=200)
        self.http.answer("POST", PATH, handler=self._call)

    @property
    def url(self) -> str:
        return self.http.url

    @property
    def heads(self) -> int:
        return sum(r.method == "HEAD" for r in self.http.requests)

    def close(self) -> None:
        self.http.close()

    def __enter__(self) -> "FakeAccountServer":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    # -- scripting ----------------------------------------------------------

    def head(self, **answer: Any) -> None:
        """The answer to the connection test (Answer keywords)."""
        self.http.answer("HEAD", "/", **answer)

    def rows(self, function: str, rows: Any) -> None:
        """Answer `function` with return code "0" and `rows` as DATA."""
        self.reply(function, json=envelope("0", {"DATA": rows}))

    def code(self, function: str, code: str, body: Any = _NO_BODY) -> None:
        """Answer `function` with another return code, with or without a BODY."""
        self.reply(function, json=envelope(code, body))

    def reply(self, function: str, **answer: Any) -> None:
        """Answer `function` with any Answer (status, body, json, delay, ...)."""
        self._answers[function] = Answer(**answer)

    # -- internals ----------------------------------------------------------

    def _call(self, req: RecordedRequest) -> Answer:
        form = req.form()
        root = json.loads(form["data"][0])["ROOT"]
        call = AccountCall(head=root["HEAD"], body=root["BODY"], request=req)
        self.calls.append(call)
        return self._answers.get(call.function, Answer(json=envelope("0", {"DATA": []})))
