"""Shared fixtures: a working directory, loopback fake servers, links, Ctrl-C."""

import signal
import socket

import pytest

from tests.fakes.account_server import FakeAccountServer
from tests.fakes.http_server import CertAuthority, FakeHttpServer
from tests.fakes.links import HEAD_QUERY, HEAD_REAL, HEARTBEAT, Recorder
from tests.fakes.tcp_server import FakeTcpServer


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A temporary working directory: the clients' log folder goes there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def ctrl_c_raises():
    """SIGINT raises KeyboardInterrupt in the main thread for the test (the
    interpreter's own handler), the handler before it put back after. A
    test that sends it SIGINT needs this: a shell that starts a program in
    the background has it ignore SIGINT, and the interpreter keeps that."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.fixture
def tcp_server():
    """A started FakeTcpServer on 127.0.0.1, closed after the test."""
    with FakeTcpServer() as srv:
        yield srv


@pytest.fixture
def make_link():
    """make_link(port, ...) makes Holvane objects whose callbacks record into
    `link.rec` (a Recorder); every link is closed after the test and its
    threads checked to have ended."""
    from quvo.core.holvane import Holvane
    links = []

    def make(port, host="127.0.0.1", handshake=HEARTBEAT, accepthead=(HEAD_REAL, HEAD_QUERY),
             alive_interval=30, reconnect_interval=0.2, **overrides):
        rec = Recorder()
        callbacks = rec.callbacks()
        callbacks.update(overrides)
        link = Holvane(host, port, handshake, set(accepthead), alive_interval,
                       reconnect_interval, **callbacks)
        link.rec = rec
        links.append(link)
        return link

    yield make
    for link in links:
        link.close()
    for link in links:
        for t in (link.thread, link.receive_thread):
            assert t is None or not t.is_alive()


@pytest.fixture
def http_server():
    """A started FakeHttpServer on 127.0.0.1, closed after the test."""
    with FakeHttpServer() as srv:
        yield srv


@pytest.fixture(scope="session")
def cert_authority(tmp_path_factory):
    """A test certificate authority, made once per session."""
    return CertAuthority(str(tmp_path_factory.mktemp("ca")))


@pytest.fixture
def https_server(cert_authority):
    """A FakeHttpServer serving HTTPS with a certificate of `cert_authority`."""
    with FakeHttpServer(tls=cert_authority.issue("127.0.0.1")) as srv:
        yield srv


@pytest.fixture
def trust_test_ca(cert_authority, monkeypatch):
    """Make `requests` trust the test authority (and nothing else)."""
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", cert_authority.ca_path)
    return cert_authority


@pytest.fixture
def refused_url():
    """An http address on loopback where connections are refused.

    The port is bound but not listening, and stays bound for the test, so
    nobody else can take it meanwhile.
    """
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    try:
        yield "http://127.0.0.1:%d" % s.getsockname()[1]
    finally:
        s.close()


@pytest.fixture
def make_account_server(cert_authority, trust_test_ca):
    """Makes FakeAccountServers on HTTPS that `requests` trusts; all are
    closed after the test."""
    servers = []

    def make():
        servers.append(FakeAccountServer(cert_authority))
        return servers[-1]

    yield make
    for srv in servers:
        srv.close()


@pytest.fixture
def account_server(make_account_server):
    """One FakeAccountServer on HTTPS with the tests' CA."""
    return make_account_server()
