"""Logout, the six error relays and the callback guard."""

import pytest

from quvo.quvo import Quvo
from tests.fakes.links import bound
from tests.quvo.conftest import CLIENT_NAMES, CLOSE_ORDER, Calls, log_lines, own


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def test_logout_without_login_closes_the_clients_and_writes_nothing(quvo, recording_clients,
                                                                     journal, workdir):
    assert quvo.logout() is None
    assert journal == [("close", name) for name in CLOSE_ORDER]
    assert quvo.login_status_flag is False
    assert (quvo.logger, quvo._usersettings) == (None, None)
    assert not (workdir / "logs").exists()


def test_logout_after_login(quvo, api, recording_clients, journal, workdir):
    assert login(quvo, api).ok
    jarnou, relay = quvo.jarnou, quvo.kovrin.on_error
    journal.clear()
    quvo.logout()
    quvo.logout()
    assert journal == [("close", name) for name in CLOSE_ORDER] * 2
    assert (quvo.login_status_flag, quvo.logger, quvo._usersettings) == (False, None, None)
    assert quvo.jarnou is jarnou and quvo.kovrin.on_error == relay
    assert log_lines(workdir)[-2:] == ["login -OK", "logout"]
    assert login(quvo, api).ok  # the same clients start again
    assert [e[:2] for e in journal[-6:]] == [("start", n) for n in CLIENT_NAMES]


def test_a_failing_close_stops_logout(quvo, api, recording_clients, journal):
    assert login(quvo, api).ok
    journal.clear()
    recording_clients["rindal"].fail_close = RuntimeError("stuck")
    with pytest.raises(RuntimeError, match="stuck"):
        quvo.logout()
    assert journal == [("close", "kovrin"), ("close", "sarnel"), ("close", "rindal")]
    assert quvo.login_status_flag is True and quvo.logger is not None
    recording_clients["rindal"].fail_close = None


def test_logout_closes_the_log_of_a_failed_login(quvo, api, workdir):
    assert not quvo.login(api.url, "", "", "p", "c").ok
    assert quvo.logger is not None
    quvo.logout()
    assert quvo.logger is None
    assert log_lines(workdir)[-1] == "login -使用者密碼未設定!"


@pytest.mark.parametrize("name", CLIENT_NAMES)
@pytest.mark.parametrize("error, text", [("x", "x"), (ConnectionError("link down"), "link down"),
                                         (5, "5")])
def test_relays_log_and_pass_on_with_the_clients_name(quvo, api, errors, workdir, name, error,
                                                      text):
    assert login(quvo, api).ok
    errors.clear()
    relay = getattr(quvo, f"{name}_on_error")
    assert relay(error) is None
    assert errors == [f"{name}_on_error {text}"]
    quvo.logout()
    assert f"{name}_on_error {text}" in log_lines(workdir)


def test_relays_without_logger_or_on_error(quvo, errors, workdir):
    quvo.kovrin_on_error(error="after logout")
    assert errors == ["kovrin_on_error after logout"]
    quvo.on_error = None
    quvo.gessup_on_error("nobody hears this")
    quvo.on_error = False
    with pytest.raises(TypeError):
        quvo.lomira_on_error("x")
    assert not (workdir / "logs").exists()


def test_callback_guard(quvo, api, workdir):
    calls = []
    assert quvo._callback(None, 1) is None
    quvo._callback(lambda a, b: calls.append((a, b)), 1, 2)
    assert calls == [(1, 2)]

    def broken():
        raise ValueError("bad")

    assert quvo._callback(broken) is None  # no logger yet: nothing to write, nothing raised
    assert login(quvo, api).ok
    assert quvo._callback(broken) is None
    quvo.logout()
    assert log_lines(workdir).count("_callback bad") == 1
    with pytest.raises(KeyboardInterrupt):
        quvo._callback(lambda: (_ for _ in ()).throw(KeyboardInterrupt()))


def test_relays_from_another_thread_while_logging_in_and_out(quvo, api, errors):
    import threading

    stop = threading.Event()
    failures = []

    def client_thread():
        while not stop.is_set():
            try:
                quvo.zentab_on_error("link down")
            except Exception as exc:  # a relay must never fail for a logout
                failures.append(exc)

    t = threading.Thread(target=client_thread)
    t.start()
    try:
        for _ in range(3):
            assert login(quvo, api).ok
            quvo.logout()
    finally:
        stop.set()
        t.join(bound(5))
    assert failures == [] and "zentab_on_error link down" in errors
    assert set(own(errors)) == set()
