"""A scriptable fake HTTP(S) server on loopback, for the tests.

The server runs the standard library's threading HTTP server on 127.0.0.1 with
an ephemeral port, in a thread of its own. Tests script answers per method and
route, and read back a record of every request that arrived.

Basic use::

    from tests.fakes.http_server import FakeHttpServer, Answer

    with FakeHttpServer() as srv:
        srv.answer("POST", "/QUVO_webapi/login", json={"ok": 1})
        srv.answer("POST", "/WS_GetJson", status=500, body="boom")
        srv.answer("POST", "/slow", json={}, delay=0.5)
        srv.answer("HEAD", "/", status=200)
        srv.answer("POST", "/dyn", handler=lambda req: Answer(json=req.json()))
        srv.answer_once("POST", "/flaky", status=503)   # served first, once
        ...  # point the client at srv.url ("http://127.0.0.1:<port>")
        req = srv.last                     # RecordedRequest
        req.method, req.path, req.headers["Content-Type"], req.body

Routing. An answer is keyed by (method, route). A request is matched first by
its full path including the query string, then by the path alone, and for
each of these first by its method and then by the wildcard method "*".
One-shot answers (`answer_once`) queued for a route are served first, in
order; after that the standing answer (`answer`) is served for every request.
A request that matches nothing gets 404 with a short text, and is recorded
like any other.

Answers. `Answer(status, body, json, headers, delay, gzip, content_type, hold)`:
`body` is a str (sent as UTF-8) or bytes, sent unchanged, so non-JSON texts
are easy; `json` is any value, encoded with `json.dumps(..., ensure_ascii=False)`
and sent as UTF-8 with "application/json". `delay` seconds pass before the
status line is written (the wait ends early when the server closes, so a test
never hangs on it). `gzip=True` compresses the body and says so in
Content-Encoding. A handler is called with the RecordedRequest and returns an
Answer (or a dict of Answer keywords); what it raises becomes a 500 answer
with the exception's text and is kept in `srv.errors`. `hold` (a callable)
keeps the answer back: it is given `send`, which writes the whole answer
when called, from any thread (without the server's own, which waits until
the server closes); so a test can let the answer arrive at a moment of its
choosing, as when the interpreter ends.

Records. `srv.requests` is a copy of the list of RecordedRequest objects in
arrival order: `method`, `path` (with query string), `request_line`,
`headers` (an email.message.Message: case-insensitive, keeps repeats and
order), `body` (bytes), with helpers `route` (path without query), `query`
(dict of lists), `text()`, `json()` and `form()` (dict of lists for a form
body). `srv.wait_for_requests(n, timeout)` blocks until n have arrived.
`srv.clear()` forgets records and one-shot answers.

HTTPS. `CertAuthority(directory)` makes a test certificate authority with the
`cryptography` package; `ca.issue("127.0.0.1")` returns a ServerCert whose
files `FakeHttpServer(tls=cert)` serves with, at "https://127.0.0.1:<port>".
A client trusts it when given `ca.ca_path` (for `requests`: the environment
variable REQUESTS_CA_BUNDLE or `verify=ca.ca_path`).
"""

from __future__ import annotations

import datetime
import gzip as _gzip
import io
import ipaddress
import json as _json
import os
import ssl
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass, field
from email.message import Message
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

__all__ = [
    "Answer",
    "CertAuthority",
    "FakeHttpServer",
    "RecordedRequest",
    "ServerCert",
]

_MISSING = object()

# How long a server-side connection may sit idle before it is dropped.
_SOCKET_TIMEOUT = 5.0


@dataclass
class RecordedRequest:
    """One request as the server received it."""

    method: str
    path: str  # with the query string, as on the request line
    request_line: str  # e.g. "POST /x?a=1 HTTP/1.1"
    headers: Message
    body: bytes

    @property
    def route(self) -> str:
        return urllib.parse.urlsplit(self.path).path

    @property
    def query(self) -> Dict[str, List[str]]:
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query,
                                     keep_blank_values=True)

    def text(self, encoding: str = "utf-8") -> str:
        return self.body.decode(encoding)

    def json(self) -> Any:
        return _json.loads(self.body.decode("utf-8"))

    def form(self) -> Dict[str, List[str]]:
        """The body parsed as application/x-www-form-urlencoded."""
        return urllib.parse.parse_qs(self.body.decode("ascii"), keep_blank_values=True,
                                     strict_parsing=bool(self.body))


@dataclass
class Answer:
    """A scripted answer. See the module text."""

    status: int = 200
    body: Union[str, bytes] = b""
    json: Any = _MISSING
    headers: Dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    gzip: bool = False
    content_type: Optional[str] = None
    hold: Optional[Callable[[Callable[[], None]], None]] = None

    def encoded(self) -> Tuple[bytes, Dict[str, str]]:
        headers: Dict[str, str] = {}
        if self.json is not _MISSING:
            payload = _json.dumps(self.json, ensure_ascii=False).encode("utf-8")
            ctype = "application/json; charset=utf-8"
        elif isinstance(self.body, str):
            payload = self.body.encode("utf-8")
            ctype = "text/plain; charset=utf-8"
        else:
            payload = bytes(self.body)
            ctype = "application/octet-stream"
        headers["Content-Type"] = self.content_type or ctype
        if self.gzip:
            payload = _gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        headers.update(self.headers)
        return payload, headers


Handler = Callable[[RecordedRequest], Union[Answer, Dict[str, Any]]]


class _Route:
    def __init__(self) -> None:
        self.once: List[Union[Answer, Handler]] = []
        self.standing: Optional[Union[Answer, Handler]] = None


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, fake: "FakeHttpServer", tls: Optional[ssl.SSLContext]) -> None:
        self.fake = fake
        self.tls = tls
        super().__init__(("127.0.0.1", 0), _RequestHandler)

    def finish_request(self, request, client_address):  # noqa: D401
        # The TLS handshake runs here, on the connection's own thread, so a
        # client that stalls or fails it never blocks the accept loop.
        request.settimeout(_SOCKET_TIMEOUT)
        if self.tls is not None:
            request = self.tls.wrap_socket(request, server_side=True)
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        import sys

        exc = sys.exc_info()[1]
        # Clients that hang up (time-outs, refused certificates) are expected.
        if isinstance(exc, (ConnectionError, ssl.SSLError, TimeoutError, OSError)):
            return
        self.fake._note_error(exc)


class _RequestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: _Server

    def log_message(self, format, *args):  # silence the default stderr log
        pass

    def _read_body(self) -> bytes:
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _serve(self) -> None:
        fake = self.server.fake
        req = RecordedRequest(
            method=self.command,
            path=self.path,
            request_line=self.requestline,
            headers=self.headers,
            body=self._read_body(),
        )
        fake._record(req)
        answer = fake._answer_for(req)
        if answer.delay > 0 and fake._closing.wait(answer.delay):
            self.close_connection = True
            return
        if answer.hold is not None:
            written = io.BytesIO()
            self.wfile, wire = written, self.wfile
            self._write(answer)
            self.wfile = wire
            data, connection = written.getvalue(), self.connection
            answer.hold(lambda: connection.sendall(data))
            fake._closing.wait()  # the connection stays open for `send`
            self.close_connection = True
            return
        self._write(answer)
        self.close_connection = True

    def _write(self, answer: Answer) -> None:
        payload, headers = answer.encoded()
        self.send_response(answer.status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _serve


class FakeHttpServer:
    """A scriptable HTTP server on 127.0.0.1; see the module text."""

    def __init__(self, tls: Optional["ServerCert"] = None) -> None:
        self._lock = threading.Lock()
        self._routes: Dict[Tuple[str, str], _Route] = {}
        self._requests: List[RecordedRequest] = []
        self._arrived = threading.Condition(self._lock)
        self._closing = threading.Event()
        self.errors: List[BaseException] = []
        context = tls.server_context() if tls is not None else None
        self._server = _Server(self, context)
        self.host, self.port = self._server.server_address[:2]
        self.scheme = "https" if tls is not None else "http"
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05},
                                        name=f"fake-http-{self.port}", daemon=True)
        self._thread.start()

    # -- life cycle ---------------------------------------------------------

    @property
    def url(self) -> str:
        """Base address, "http://127.0.0.1:<port>" (https with tls)."""
        return f"{self.scheme}://{self.host}:{self.port}"

    def close(self) -> None:
        """Stop serving; ends pending delays. Safe to call twice."""
        if self._closing.is_set():
            return
        self._closing.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=5)

    def __enter__(self) -> "FakeHttpServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- scripting ----------------------------------------------------------

    def answer(self, method: str, route: str, answer: Optional[Answer] = None, *,
               handler: Optional[Handler] = None, **kwargs: Any) -> None:
        """Set the standing answer of (method, route).

        Give an Answer, a handler, or Answer keywords (status=, body=, json=,
        headers=, delay=, gzip=, content_type=). Method "*" matches any.
        """
        item = self._make(answer, handler, kwargs)
        with self._lock:
            self._routes.setdefault((method.upper(), route), _Route()).standing = item

    def answer_once(self, method: str, route: str, answer: Optional[Answer] = None, *,
                    handler: Optional[Handler] = None, **kwargs: Any) -> None:
        """Queue an answer served once, before the standing answer."""
        item = self._make(answer, handler, kwargs)
        with self._lock:
            self._routes.setdefault((method.upper(), route), _Route()).once.append(item)

    def clear(self) -> None:
        """Forget recorded requests and queued one-shot answers."""
        with self._lock:
            self._requests.clear()
            for r in self._routes.values():
                r.once.clear()

    # -- records ------------------------------------------------------------

    @property
    def requests(self) -> List[RecordedRequest]:
        with self._lock:
            return list(self._requests)

    @property
    def last(self) -> RecordedRequest:
        with self._lock:
            if not self._requests:
                raise AssertionError("no request has arrived")
            return self._requests[-1]

    def wait_for_requests(self, count: int, timeout: float = 2.0) -> List[RecordedRequest]:
        """Block until `count` requests have arrived; AssertionError on time-out."""
        with self._arrived:
            if not self._arrived.wait_for(lambda: len(self._requests) >= count, timeout):
                raise AssertionError(
                    f"{len(self._requests)} of {count} requests arrived in {timeout} s")
            return list(self._requests)

    # -- internals ----------------------------------------------------------

    @staticmethod
    def _make(answer, handler, kwargs):
        given = sum(x is not None for x in (answer, handler)) + bool(kwargs)
        if given > 1:
            raise TypeError("give an Answer, a handler or Answer keywords, not several")
        if handler is not None:
            return handler
        return answer if answer is not None else Answer(**kwargs)

    def _record(self, req: RecordedRequest) -> None:
        with self._arrived:
            self._requests.append(req)
            self._arrived.notify_all()

    def _note_error(self, exc: BaseException) -> None:
        with self._lock:
            self.errors.append(exc)

    def _pick(self, req: RecordedRequest):
        with self._lock:
            for path in dict.fromkeys((req.path, req.route)):
                for method in (req.method, "*"):
                    route = self._routes.get((method, path))
                    if route is None:
                        continue
                    if route.once:
                        return route.once.pop(0)
                    if route.standing is not None:
                        return route.standing
        return None

    def _answer_for(self, req: RecordedRequest) -> Answer:
        item = self._pick(req)
        if item is None:
            return Answer(status=404, body=f"no answer for {req.method} {req.path}")
        if isinstance(item, Answer):
            return item
        try:
            result = item(req)
            return result if isinstance(result, Answer) else Answer(**result)
        except Exception as exc:  # a broken handler must not kill the server
            self._note_error(exc)
            return Answer(status=500, body=f"handler raised: {exc!r}")


# -- TLS ------------------------------------------------------------------------


@dataclass
class ServerCert:
    """A server certificate and key, as PEM files."""

    cert_path: str
    key_path: str

    def server_context(self) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_path, self.key_path)
        return ctx


class CertAuthority:
    """A throw-away certificate authority for HTTPS tests.

    `directory` receives the PEM files (default: a new temporary directory).
    `ca_path` is the CA certificate a client must trust.
    """

    def __init__(self, directory: Optional[str] = None, name: str = "quvo test CA") -> None:
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.x509.oid import NameOID

        self._x509, self._hashes, self._ec, self._ser = x509, hashes, ec, serialization
        self._NameOID = NameOID
        self.directory = directory or tempfile.mkdtemp(prefix="quvo-ca-")
        self._key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        self._cert = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(subject)
            .public_key(self._key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=2))
            .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
            .add_extension(x509.KeyUsage(
                digital_signature=True, content_commitment=False, key_encipherment=False,
                data_encipherment=False, key_agreement=False, key_cert_sign=True,
                crl_sign=True, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(self._key.public_key()),
                           critical=False)
            .sign(self._key, hashes.SHA256())
        )
        self.ca_path = self._write("ca.pem", self._cert.public_bytes(serialization.Encoding.PEM))

    def _write(self, name: str, data: bytes) -> str:
        path = os.path.join(self.directory, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def issue(self, host: str = "127.0.0.1") -> ServerCert:
        """A server certificate for `host` (an IP address or a DNS name)."""
        x509, ser, NameOID = self._x509, self._ser, self._NameOID
        key = self._ec.generate_private_key(self._ec.SECP256R1())
        try:
            alt: Any = x509.IPAddress(ipaddress.ip_address(host))
        except ValueError:
            alt = x509.DNSName(host)
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
            .issuer_name(self._cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([alt]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                self._key.public_key()), critical=False)
            .sign(self._key, self._hashes.SHA256())
        )
        stem = f"server-{host.replace(':', '_')}-{cert.serial_number:x}"
        cert_path = self._write(stem + ".pem", cert.public_bytes(ser.Encoding.PEM))
        key_path = self._write(stem + ".key", key.private_bytes(
            ser.Encoding.PEM, ser.PrivateFormat.PKCS8, ser.NoEncryption()))
        return ServerCert(cert_path, key_path)
