"""The facade with its account clients: login starts them on their account
servers (HTTPS with the tests' CA), the caller queries both, logout closes
them; what they report reaches the caller through their relays."""

import pytest

import quvo.quvo as facade
from quvo.account.gessup import Gessup
from quvo.account.rindal import Rindal
from quvo.core.error import Error
from tests.quvo.conftest import log_lines, own

ACTNO = "1234567"


def login(q, api):
    return q.login(api.url, "A123456789", "pw", "user.pfx", "ca-pw")


def account_reports(errors):
    return [e for e in errors if e.startswith(("rindal_on_error ", "gessup_on_error "))]


def grant(api, domestic, foreign, **changes):
    api.login.update(auth_rindal=True, auth_gessup=True, rindal_default_serverip=domestic,
                     gessup_default_serverip=foreign, rindal_limit_counts=0,
                     gessup_limit_counts=0)
    api.login.update(changes)


def test_the_facade_makes_one_of_each(quvo):
    assert type(quvo.rindal) is Rindal and type(quvo.gessup) is Gessup
    assert quvo.rindal is not facade.Quvo.rindal and type(facade.Quvo.gessup) is Gessup
    for name in ("Rindal", "Gessup", "DMargin", "FMargin", "Limiter", "BackgroundLogger"):
        assert hasattr(facade, name), name


def test_login_query_logout(quvo, api, errors, workdir, make_account_server):
    domestic, foreign = make_account_server(), make_account_server()
    grant(api, domestic.url, foreign.url)
    connected = []
    quvo.rindal.on_connected = lambda: connected.append("rindal")
    quvo.gessup.on_connected = lambda: connected.append("gessup")
    assert login(quvo, api).ok
    assert connected == ["rindal", "gessup"] and account_reports(errors) == []
    assert quvo.rindal._usersettings is quvo._usersettings is quvo.gessup._usersettings
    assert (domestic.heads, foreign.heads) == (1, 1)

    domestic.rows("102", [{f"TAG{i}": str(i) for i in range(31)}])
    foreign.rows("002", [{"TAG0": "CME", "TAG1": "ES"}])
    mine = quvo.rindal.get_unliquidation(ACTNO)
    theirs = quvo.gessup.get_position(ACTNO)
    assert mine.ok and mine.data[0].productid == "5"
    assert theirs.ok and theirs.data[0].fields == ["CME", "ES"]
    assert (domestic.calls[0].body["TAG1"], foreign.calls[0].body["TAG2"]) == ("F004000", "01")

    quvo.logout()
    assert quvo.rindal._enabled is False and quvo.gessup._enabled is False
    assert quvo.rindal.get_margin(ACTNO, "TWD").error == Error.MSG011
    assert errors[-1] == "rindal_on_error " + Error.MSG011  # relayed after logout too
    for name in ("rindal", "gessup"):
        text = (workdir / "logs" / f"{name}.txt").read_text(encoding="utf-8")
        assert "connect server -" in text and f"actno{ACTNO}" in text


@pytest.mark.parametrize("case, reports", [
    ("no rights", ["rindal_on_error 不允許連線", "gessup_on_error 不允許連線"]),
    ("null rights", ["rindal_on_error 不允許連線", "gessup_on_error 不允許連線"]),
    ("no addresses", ["rindal_on_error 不允許連線", "gessup_on_error 不允許連線"]),
    ("servers down", ["rindal_on_error 連線失敗", "gessup_on_error 連線失敗"]),
])
def test_start_reports_reach_the_caller_and_the_log(quvo, api, errors, workdir, refused_url,
                                                     case, reports):
    if case == "no rights":
        grant(api, refused_url, refused_url, auth_rindal=False, auth_gessup=0)
    elif case == "null rights":
        grant(api, refused_url, refused_url, auth_rindal=None, auth_gessup=None)
    elif case == "no addresses":
        grant(api, None, None)
    else:
        grant(api, refused_url, refused_url)
    assert login(quvo, api).ok  # the account servers do not decide the login
    assert account_reports(errors) == reports
    quvo.logout()
    assert account_reports(log_lines(workdir)) == reports and own(errors) == []
