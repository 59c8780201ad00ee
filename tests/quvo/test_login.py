"""Quvo.login against the fake web API: the steps, every refusal, the
certificate challenge, and the mends (numeric versions, a second login, a
failing client start, null rights, no secrets in texts)."""

import base64
import gc
import weakref

import pytest

from quvo.core.error import Error
from quvo.quvo import LoginResponse, Quvo
from tests.quvo.conftest import CLOSE_ORDER, START_ORDER, log_lines, own
from tests.fakes.web_api import CHALLENGE_SUFFIX, login_answer

USER = "A123456789"
PASSWORD = "pässwörd-Ω"
CA_PASSWORD = "ca-secret-77"


def login(q, api, userid=USER, password=PASSWORD, ca_path="user.pfx", ca_password=CA_PASSWORD):
    return q.login(api.url, userid, password, ca_path, ca_password)


def test_login_end_to_end_without_challenge(quvo, api, errors, workdir):
    api.script("/APIInfo", json={"api_currenvesion": "1.0.0", "api_mustvesion": "0.9",
                                 "api_intervalseconds": 15})
    result = login(quvo, api)
    assert result == LoginResponse(ok=True, error="") and quvo.login_status_flag is True
    host = api.url.split("//")[1]
    assert api.routes() == ["/login", "/APIInfo", "/KT5", "/hembric?brokerid=F004000&actno=1234567",
                            "/exchange"]
    sent = api.requests("/login")[0]
    assert list(sent.json().items()) == [
        ("LoginIP", host), ("Userid", USER),
        ("Password", base64.b64encode(PASSWORD.encode("utf-8")).decode("ascii")),
        ("Version", "1.0.0")]
    assert api.requests("/APIInfo")[0].body == b'""'
    s = quvo._usersettings
    assert (s.url, s.ca_path, s.ca_password) == (api.url + "/QUVO_webapi", "user.pfx", CA_PASSWORD)
    assert s.intervalSeconds == 15 and quvo.get_accounts() == ["1234567"]
    assert quvo.jarnou.url == api.url + "/QUVO_webapi" and quvo.jarnou.path == ""
    assert own(errors) == [] and quvo.url is None
    quvo.logout()
    assert own(log_lines(workdir)) == [f"login -url {api.url} userid {USER} version 1.0.0", "login -OK",
                                  "logout"]


def test_an_empty_api_information_skips_the_version_test(quvo, api):
    assert login(quvo, api).ok
    assert quvo._usersettings.intervalSeconds == 60


REFUSALS = [
    # (name, setup, login keywords, error text, on_error message, routes asked)
    ("empty user id", None, {"userid": "", "password": ""}, Error.MSG001,
     "login -" + Error.MSG001, []),
    ("empty password", None, {"password": ""}, Error.MSG002, "login -" + Error.MSG002, []),
    ("login refused", lambda api: api.script("/login", status=401, body="帳號或密碼錯誤"), {},
     "帳號或密碼錯誤", "login -帳號或密碼錯誤", ["/login"]),
    ("no rights", lambda api: api.login.update(auth_lomira=False, auth_rindal=True,
                                               auth_gessup=True), {},
     Error.MSG008, "login -" + Error.MSG008, ["/login"]),
    ("null rights", lambda api: api.login.update(auth_lomira=None, auth_zentab=None,
                                                 auth_kovrin=None, auth_sarnel=None), {},
     Error.MSG008, "login -" + Error.MSG008, ["/login"]),
    ("right as zero", lambda api: api.login.update(auth_lomira=0), {},
     Error.MSG008, "login -" + Error.MSG008, ["/login"]),
    ("api information fails", lambda api: api.script("/APIInfo", status=500, body="x"), {},
     "取得API資訊失敗", "login -取得API資訊失敗", ["/login", "/APIInfo"]),
]


@pytest.mark.parametrize("name, setup, kwargs, error, message, routes", REFUSALS,
                         ids=[r[0] for r in REFUSALS])
def test_refusals(quvo, api, errors, workdir, name, setup, kwargs, error, message, routes):
    if setup:
        setup(api)
    result = login(quvo, api, **kwargs)
    assert result == LoginResponse(ok=False, error=error)
    assert errors == [message] and api.routes() == routes
    assert quvo.login_status_flag is False
    quvo.logout()
    assert log_lines(workdir)[1:] == [message]


def test_refusal_without_on_error_returns_the_same(quvo, api):
    quvo.on_error = None
    assert login(quvo, api, password="") == LoginResponse(False, Error.MSG002)


def test_settings_survive_a_refusal_after_the_login_answer(quvo, api):
    api.login.update(auth_lomira=False, auth_rindal=True)
    assert not login(quvo, api).ok
    assert quvo._usersettings.auth_rindal is True and quvo.get_accounts() == ["1234567"]


VERSIONS = [
    # current, minimum, error (None: accepted). The library is 1.0.0.
    ("1.0.0", "1.0.0", None),
    ("1.0", "1", None),                       # 1.0 equals 1.0.0
    ("0.9.99", "0.1", None),                  # older, though its digits make 999
    ("0.10", "0.9", None),
    ("1.0.1", "1.0.0", "建議更新目前版本1.0.1"),
    ("1.1", "0.1", "建議更新目前版本1.1"),      # newer, though its digits make 11
    ("1.0.0.1", "1.0", "建議更新目前版本1.0.0.1"),
    ("1.0.0", "2.0.0", "請更新使用目前版本1.0.0"),
    ("1.0.0", "1.0.0.0.1", "請更新使用目前版本1.0.0"),
]


@pytest.mark.parametrize("current, minimum, error", VERSIONS)
def test_versions_compare_part_by_part(quvo, api, errors, workdir, current, minimum, error):
    api.script("/APIInfo", json={"api_currenvesion": current, "api_mustvesion": minimum,
                                 "api_intervalseconds": 30})
    result = login(quvo, api)
    assert result == LoginResponse(ok=error is None, error=error or "")
    assert own(errors) == [] and quvo._usersettings.intervalSeconds == 30
    quvo.logout()
    if error:
        assert log_lines(workdir)[1:] == ["login -請更新使用目前版本"]


EXCEPTIONS = [
    # (name, setup, url, exception type, its text)
    ("url without //", None, "127.0.0.1:1", IndexError, None),
    ("url not a text", None, 5, TypeError, None),
    ("login answer not JSON", lambda api: api.script("/login", body="<html>"), None, ValueError,
     None),
    ("login answer a list", lambda api: api.script("/login", json=[1]), None, TypeError, None),
    ("login answer lacks a key", lambda api: api.login.pop("checkmode"), None, KeyError,
     "'checkmode'"),
    ("interval missing", lambda api: api.script(
        "/APIInfo", json={"api_currenvesion": "1.0.0", "api_mustvesion": "1.0.0"}), None,
     KeyError, "'api_intervalseconds'"),
    ("bad version text", lambda api: api.script(
        "/APIInfo", json={"api_currenvesion": "1.0.0b1", "api_mustvesion": "1",
                          "api_intervalseconds": 1}), None, ValueError, None),
]


@pytest.mark.parametrize("name, setup, url, kind, text", EXCEPTIONS,
                         ids=[e[0] for e in EXCEPTIONS])
def test_exceptions_become_failed_results(quvo, api, errors, name, setup, url, kind, text):
    if setup:
        setup(api)
    result = quvo.login(url or api.url, USER, PASSWORD, "user.pfx", CA_PASSWORD)
    assert result.ok is False and isinstance(result.error, kind)
    assert errors == ["login -Exception " + str(result.error)]
    if text:
        assert str(result.error) == text
    assert quvo.login_status_flag is False


def test_a_failing_on_error_is_reported_once_more_and_then_raises(quvo, api):
    calls = []

    def on_error(message):
        calls.append(message)
        raise RuntimeError("caller broke")

    quvo.on_error = on_error
    with pytest.raises(RuntimeError):
        login(quvo, api, password="")
    assert calls == ["login -" + Error.MSG002, "login -Exception caller broke"]


# -- a second login (mend 2) ---------------------------------------------------------


def test_a_second_login_leaves_the_live_session_alone(quvo, api, errors, workdir):
    assert login(quvo, api).ok
    logger, jarnou, settings = quvo.logger, quvo.jarnou, quvo._usersettings
    result = quvo.login("http://elsewhere:1", USER, PASSWORD, "other.pfx", "other")
    assert result == LoginResponse(False, "已經登入") and own(errors) == ["login -已經登入"]
    assert (quvo.logger, quvo.jarnou, quvo._usersettings) == (logger, jarnou, settings)
    assert quvo.login_status_flag is True and len(api.requests("/login")) == 1
    quvo.logout()
    assert log_lines(workdir)[-2:] == ["login -已經登入", "logout"]


def test_the_log_of_a_failed_login_is_closed_when_replaced(quvo, api, workdir):
    assert not login(quvo, api, password="").ok
    first = quvo.logger
    assert login(quvo, api).ok and quvo.logger is not first
    first.log("written by a logger that should be closed")
    freed = weakref.ref(first)
    del first
    gc.collect()
    assert freed() is None      # an open logger writes what it holds when freed
    quvo.logout()
    assert "written by a logger that should be closed" not in log_lines(workdir)


# -- the certificate challenge ------------------------------------------------------


@pytest.fixture
def cert(workdir):
    from tests.fakes.certs import make_user_pkcs12

    return make_user_pkcs12(workdir, USER)


@pytest.mark.parametrize("checkmode", ["1", "2"])
def test_login_with_the_certificate_challenge(quvo, api, errors, cert, checkmode):
    api.certificate = cert.certificate
    api.login.update(checkmode=checkmode)
    result = quvo.login(api.url, USER, PASSWORD, cert.path, cert.password)
    assert result == LoginResponse(True, "") and own(errors) == [] and api.va_failures == []
    assert api.routes()[:3] == ["/login", "/APIInfo", "/VA"]
    body = api.requests("/VA")[0].body.decode("ascii")
    assert "+" not in body and "=" not in body.split('"sign_data": "')[1]
    assert api.requests("/VA")[0].json()["ori_data"] == USER + CHALLENGE_SUFFIX


@pytest.mark.parametrize("checkmode", ["0", "", 1, None])
def test_other_check_modes_skip_the_challenge(quvo, api, checkmode):
    api.login.update(checkmode=checkmode)
    assert login(quvo, api, ca_path="missing.pfx").ok
    assert api.requests("/VA") == []


def test_a_certificate_of_another_user_is_refused_before_the_challenge(quvo, api, errors,
                                                                          workdir):
    from tests.fakes.certs import make_user_pkcs12

    other = make_user_pkcs12(workdir, "B987654321")
    api.login.update(checkmode="1")
    result = quvo.login(api.url, USER, PASSWORD, other.path, other.password)
    assert result.ok is False
    assert result.error.startswith("登入簽驗檢查:憑證有誤!請檢查憑證! 憑證資訊不正確")
    assert errors == ["login -" + result.error] and api.requests("/VA") == []


def test_a_refused_challenge_refuses_the_login(quvo, api, errors, cert, workdir):
    from tests.fakes.certs import make_user_pkcs12, rsa_key

    # The server holds another certificate (another key) for this user.
    other = make_user_pkcs12(workdir, USER, name="another.pfx", key=rsa_key(2048, 1))
    api.certificate = other.certificate
    api.login.update(checkmode="2")
    result = quvo.login(api.url, USER, PASSWORD, cert.path, cert.password)
    assert result == LoginResponse(False, "登入簽驗檢查:憑證有誤!請檢查憑證! 驗章失敗")
    assert errors == ["login -登入簽驗檢查:憑證有誤!請檢查憑證! 驗章失敗"]
    assert api.routes()[-1] == "/VA" and not quvo.login_status_flag
    assert len(api.va_failures) == 1


def test_a_wrong_certificate_password_is_refused_without_showing_it(quvo, api, errors, cert,
                                                                   workdir):
    api.login.update(checkmode="1")
    result = quvo.login(api.url, USER, PASSWORD, cert.path, CA_PASSWORD)
    assert result.ok is False
    assert result.error.startswith("登入簽驗檢查:憑證有誤!請檢查憑證! 簽章發生錯誤")
    quvo.logout()
    for text in [result.error] + errors + log_lines(workdir):
        assert CA_PASSWORD not in text and PASSWORD not in text


def test_an_unreadable_certificate_fails_the_login(quvo, api, errors, workdir):
    (workdir / "broken.pfx").write_bytes(b"not a certificate")
    api.login.update(checkmode="1")
    result = quvo.login(api.url, USER, PASSWORD, str(workdir / "broken.pfx"), CA_PASSWORD)
    assert result.ok is False and api.requests("/VA") == []
    assert len(errors) == 1


# -- the service clients ------------------------------------------------------------


def test_clients_get_relay_and_settings_before_any_starts(quvo, api, recording_clients,
                                                          journal):
    assert login(quvo, api).ok
    assert [entry[1] for entry in journal] == START_ORDER
    for _, name, on_error, settings in journal:
        assert on_error == getattr(quvo, name + "_on_error")
        assert settings is quvo._usersettings


def test_a_failing_start_closes_what_was_started(quvo, api, errors, recording_clients,
                                                 journal):
    recording_clients["lomira"].fail_start = OSError("no route")
    result = login(quvo, api)
    assert result.ok is False and isinstance(result.error, OSError)
    assert [e[:2] for e in journal] == [
        ("start", "kovrin"), ("start", "sarnel"), ("start", "lomira"),
        ("close", "kovrin"), ("close", "sarnel"), ("close", "lomira")]
    assert errors == ["login -Exception no route"] and quvo.login_status_flag is False


def test_a_failing_close_after_a_failing_start_closes_the_rest(quvo, api, recording_clients,
                                                               journal):
    recording_clients["zentab"].fail_start = OSError("down")
    recording_clients["kovrin"].fail_close = RuntimeError("stuck")
    result = login(quvo, api)
    assert isinstance(result.error, OSError)
    closed = [e[1] for e in journal if e[0] == "close"]
    assert closed == [n for n in CLOSE_ORDER if n in ("kovrin", "sarnel", "lomira", "zentab")]
    recording_clients["kovrin"].fail_close = None


@pytest.mark.parametrize("start_fails", [OSError("down"), KeyboardInterrupt()],
                         ids=["an error", "Ctrl-C"])
def test_ctrl_c_in_a_close_after_a_failing_start_closes_the_rest(quvo, api, recording_clients,
                                                                 journal, workdir, start_fails):
    # Ctrl-C in one close after a start failed stops none of the others;
    # the interrupt reaches the caller (the start's error is logged), or
    # the start's own interrupt does.
    recording_clients["zentab"].fail_start = start_fails
    recording_clients["sarnel"].fail_close = interrupt = KeyboardInterrupt()
    try:
        with pytest.raises(KeyboardInterrupt) as caught:
            login(quvo, api)
    finally:
        recording_clients["sarnel"].fail_close = None
    closed = [e[1] for e in journal if e[0] == "close"]
    assert closed == [n for n in CLOSE_ORDER if n in ("kovrin", "sarnel", "lomira", "zentab")]
    if isinstance(start_fails, KeyboardInterrupt):
        assert caught.value is start_fails
    else:
        assert caught.value is interrupt
    assert quvo.login_status_flag is False
    quvo.logout()                                   # writes the log out
    assert ("login -Exception down" in log_lines(workdir)) is isinstance(start_fails, OSError)


# -- secrets (mend 6) ---------------------------------------------------------------


SECRET_CASES = {
    "accepted": None,
    "answer not an object": lambda api: api.script("/login", json=[1]),
    "certificate missing": lambda api: api.login.update(checkmode="1"),
    "password not UTF-8": "pw\udc80" + PASSWORD,
}


@pytest.mark.parametrize("case", SECRET_CASES)
def test_passwords_reach_no_log_line_or_text(quvo, api, errors, workdir, case):
    password = PASSWORD
    change = SECRET_CASES[case]
    if isinstance(change, str):
        password = change
    elif change:
        change(api)
    result = login(quvo, api, password=password, ca_path=str(workdir / "none.pfx"))
    texts = [repr(result), str(result.error), repr(quvo._usersettings), repr(quvo)]
    quvo.logout()
    for text in texts + errors + log_lines(workdir):
        assert PASSWORD not in text and CA_PASSWORD not in text


@pytest.mark.parametrize("args, kwargs", [
    ((USER, PASSWORD), {}),
    ((USER, PASSWORD, "p", CA_PASSWORD, 1), {}),
    ((USER, PASSWORD, "p"), {"pw": CA_PASSWORD}),
    ((USER, PASSWORD, "p", CA_PASSWORD), {"userid": USER}),
])
def test_wrong_arguments_raise_without_showing_them(quvo, api, args, kwargs):
    with pytest.raises(TypeError) as caught:
        quvo.login(api.url, *args, **kwargs)
    assert PASSWORD not in str(caught.value) and CA_PASSWORD not in str(caught.value)
    assert api.requests() == [] and quvo.logger is None
