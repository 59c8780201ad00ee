"""UserSettings and account: the login answer turned into shared settings."""

from collections import OrderedDict

import pytest

from quvo.core.wendrix import Server
from quvo.quvo import Quvo, UserSettings, account
from tests.fakes.web_api import account_item, login_answer

ANSWER_ATTRIBUTES = [
    "userid", "checkmode", "signid", "auth_rindal", "auth_gessup", "auth_lomira", "auth_zentab",
    "auth_kovrin", "auth_sarnel", "kovrin_limit_counts", "sarnel_limit_counts",
    "rindal_limit_counts", "gessup_limit_counts", "lomria_max_reg_counts",
    "zetnab_max_reg_counts",
] + [f"{s}_default_server{p}" for s in ("rindal", "gessup", "lomira", "zentab", "kovrin", "sarnel")
     for p in ("ip", "port")]


def server(name, ip="10.0.0.1", port=8000):
    return {"name": name, "ip": ip, "port": port}


def test_settings_copy_the_answer_and_add_their_own_fields():
    answer = login_answer(
        checkmode=1, intervalSeconds=5, unknown="ignored",
        lomira_default_serverip="q.example", lomira_default_serverport=9000,
        lomria_server_list=[server("A", "q1", 1)], zetnab_server_list=[server("B", "q2", 2)],
        rindal_server_list=[server("R", "https://acct", 443)])
    s = UserSettings(answer)
    for name in ANSWER_ATTRIBUTES:
        assert getattr(s, name) is answer[name], name
    assert (s.url, s.ca_path, s.ca_password, s.intervalSeconds) == ("", "", "", 60)
    assert s.checkmode == 1
    assert not hasattr(s, "unknown")
    lomira = s.lomira_server_list["A"]
    assert isinstance(lomira, Server) and (lomira.name, lomira.ip, lomira.port) == ("A", "q1", 1)
    assert list(s.zentab_server_list) == ["B"] and s.rindal_server_list["R"].ip == "https://acct"
    assert s.kovrin_server_list == {} and s.gessup_server_list == {}
    acc = s.accounts["1234567"]
    assert isinstance(acc, account)
    assert (acc.company, acc.actno, acc.signid, acc.alloworder, acc.groupno) == (
        "F004000", "1234567", "A123456789", True, "01")
    assert UserSettings(data=answer).userid == "A123456789"
    assert list(vars(s)) == (["url", "ca_path", "ca_password"] + ANSWER_ATTRIBUTES[:15] + [
        "accounts", "rindal_server_list", "gessup_server_list", "kovrin_server_list",
        "sarnel_server_list", "lomira_server_list", "zentab_server_list"]
        + ANSWER_ATTRIBUTES[15:] + ["intervalSeconds"])


def test_duplicates_keep_the_first_place_and_the_last_record():
    s = UserSettings(login_answer(
        accounts=[account_item("1", groupno="a"), account_item("2"), account_item("1", groupno="b")],
        kovrin_server_list=[server("X", port=1), server("Y"), server("X", port=2)]))
    assert list(s.accounts) == ["1", "2"] and s.accounts["1"].groupno == "b"
    assert list(s.kovrin_server_list) == ["X", "Y"] and s.kovrin_server_list["X"].port == 2


def without(*keys, **changes):
    answer = login_answer(**changes)
    for key in keys:
        del answer[key]
    return answer


@pytest.mark.parametrize("answer, error", [
    (without("userid", "signid"), KeyError("userid")),
    (without("lomria_server_list", lomira_server_list=[]), KeyError("lomria_server_list")),
    (without("zetnab_server_list"), KeyError("zetnab_server_list")),
    (without("sarnel_default_serverport"), KeyError("sarnel_default_serverport")),
    (login_answer(accounts=[{"company": "F", "actno": "1", "signid": "", "alloworder": 1}]),
     KeyError("groupno")),
    (login_answer(gessup_server_list=[{"name": "G", "ip": "x"}]), KeyError("port")),
    (login_answer(accounts=None), TypeError),
    (login_answer(accounts=[["1"]]), TypeError),
    (login_answer(kovrin_server_list=5), TypeError),
    ([login_answer()], TypeError),
    (None, TypeError),
    (OrderedDict(login_answer()), TypeError),
])
def test_malformed_answers_are_refused(answer, error):
    expected = error if isinstance(error, type) else type(error)
    with pytest.raises(expected) as caught:
        UserSettings(answer)
    if not isinstance(error, type):
        assert caught.value.args == error.args


def test_account_takes_exactly_a_dict():
    a = account(account_item("9"))
    assert a.actno == "9"
    with pytest.raises(TypeError, match="Argument 'data' has incorrect type"):
        account(OrderedDict(account_item()))
    with pytest.raises(KeyError):
        account({})


def test_get_accounts_lists_the_numbers_in_answer_order(workdir, capsys):
    q = Quvo()
    assert q.get_accounts() is None
    q._usersettings = UserSettings(login_answer(accounts=[account_item("7"), account_item("3")]))
    first, second = q.get_accounts(), q.get_accounts()
    assert first == second == ["7", "3"] and first is not second
    first.clear()
    assert list(q._usersettings.accounts) == ["7", "3"]
    q._usersettings = UserSettings(login_answer(accounts=[]))
    assert q.get_accounts() == []
    q.logout()
    assert q.get_accounts() is None
