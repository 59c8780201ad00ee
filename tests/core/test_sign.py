"""Sign: login and order signing with the subject check."""

import pytest
from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID

from quvo.core.sign import Sign
from quvo.nexiv import Nexiv
from tests.fakes.certs import make_user_pkcs12, user_subject, verify_pkcs7

ID = "A123456789"
TEXT = "login challenge A123456789 0123456789ABCDE"

NOT_FOUND_MSG = "無法在MS CryptoAPI Database 中找到 指定憑證!"


@pytest.fixture(scope="module")
def user(tmp_path_factory):
    return make_user_pkcs12(tmp_path_factory.mktemp("signer"), ID)


def refused_message(id_, cert_json):
    return "憑證資訊不正確" + str(id_) + " " + str(cert_json)


def test_signs_for_the_matching_user(user):
    r = Sign().sign(ID, TEXT, user.path, user.password)
    assert (r.isok, r.errorcode, r.errormsg) == (True, "", "")
    assert isinstance(r, Sign.SignResponse)
    verify_pkcs7(r.sign_data, TEXT, user.certificate)


def test_keyword_arguments(user):
    r = Sign().sign(pincode=user.password, cert=user.path, ori_data=TEXT, id=ID)
    assert r.isok


def test_sign_response_record():
    r = Sign.SignResponse()
    assert (r.isok, r.errorcode, r.errormsg, r.sign_data) == (False, "", "", "")
    assert Sign.SignResponse.__qualname__ == "Sign.SignResponse"
    assert Sign.SignResponse.__annotations__ == {"isok": bool, "errorcode": str, "errormsg": str, "sign_data": str}


@pytest.mark.parametrize("what, password, code", [
    ("wrong password", "wrong", 5010),
    ("missing file", None, 5010),
])
def test_signing_failure_record(user, what, password, code):
    path = user.path if password else "/nonexistent/user.pfx"
    r = Sign().sign(ID, TEXT, path, password or user.password)
    assert r.isok is False and r.sign_data == ""
    assert r.errorcode == code and type(r.errorcode) is int
    assert r.errormsg == "簽章發生錯誤" + NOT_FOUND_MSG + " 5010"


def test_general_failure_message(tmp_path, user):
    from tests.fakes.certs import write_pkcs12
    cert_only = write_pkcs12(tmp_path / "cert-only.pfx", None, user.certificate)
    r = Sign().sign(ID, TEXT, cert_only, "test-pass")
    assert r.errorcode == 5001
    assert r.errormsg == "簽章發生錯誤憑證問題 - 錯誤代碼: 5001 5001"


def name(*attrs):
    """An x509.Name from (oid, value) pairs given most specific first, as the
    subject text shows them."""
    return x509.Name([x509.RelativeDistinguishedName([x509.NameAttribute(o, v)]) for o, v in reversed(attrs)])


CN, OU, O, C = NameOID.COMMON_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME, NameOID.ORGANIZATION_NAME, NameOID.COUNTRY_NAME
GOOD = "TW" + ID + "1"

SUBJECTS = [
    # (what, subject, accepted)
    ("unit before name", name((OU, "KOVAXI"), (CN, GOOD)), False),
    ("attribute between", name((CN, GOOD), (O, "X"), (OU, "KOVAXI")), False),
    ("unit in lower case", name((CN, GOOD), (OU, "kovaxi")), False),
    ("name with more", name((CN, GOOD + "0"), (OU, "KOVAXI")), False),
    ("another user", name((CN, "TWB2222222221"), (OU, "KOVAXI")), False),
    ("pair hidden in a value", name((O, "CN=" + GOOD), (OU, "KOVAXI"), (CN, "someone")), False),
    ("pair hidden mid-value", name((O, "xCN=" + GOOD), (OU, "KOVAXI"), (C, "TW")), False),
    ("escaped pair in a value", name((O, f"CN={GOOD},OU=KOVAXI"), (CN, "x")), False),
    ("several units, first counts", name((CN, GOOD), (OU, "KOVAXI"), (OU, "Other")), True),
    ("several units, first differs", name((CN, GOOD), (OU, "Other"), (OU, "KOVAXI")), False),
    ("pair after other attributes", name((C, "TW"), (CN, GOOD), (OU, "KOVAXI")), True),
    ("a real pair after a hidden one", name((O, "CN=x"), (OU, "y"), (CN, GOOD), (OU, "KOVAXI")), True),
]


@pytest.mark.parametrize("what, subject, accepted", SUBJECTS, ids=[s[0] for s in SUBJECTS])
def test_subject_rule(tmp_path, what, subject, accepted):
    cert = make_user_pkcs12(tmp_path, ID, subject=subject)
    r = Sign().sign(ID, TEXT, cert.path, cert.password)
    assert r.isok is accepted
    if accepted:
        verify_pkcs7(r.sign_data, TEXT, cert.certificate)
        return
    cert_json = Nexiv.parse_cert(cert.path, cert.password)
    assert cert_json["subject"] == subject.rfc4514_string()
    assert (r.errorcode, r.sign_data) == ("", "")
    assert r.errormsg == refused_message(ID, cert_json)


def test_hidden_pair_is_visible_in_the_subject_text(tmp_path):
    # The refusal above is the subject check's doing: the text does hold the pair.
    subject = name((O, "CN=" + GOOD), (OU, "KOVAXI"), (CN, "someone")).rfc4514_string()
    assert f"CN={GOOD},OU=KOVAXI" in subject and not subject.startswith("CN=" + GOOD)


def test_checks_the_certificate_that_signed(tmp_path, user, monkeypatch):
    # The file is replaced right after the signature by one that would pass:
    # the certificate inside the signature is the one checked.
    other = make_user_pkcs12(tmp_path, "B222222222", name="user.pfx")
    real_sign = Nexiv.sign_pkcs7

    def sign_then_replace(*args):
        out = real_sign(*args)
        make_user_pkcs12(tmp_path, ID, name="user.pfx", serial=7)
        return out

    monkeypatch.setattr(Nexiv, "sign_pkcs7", staticmethod(sign_then_replace))
    r = Sign().sign(ID, TEXT, other.path, other.password)
    assert r.isok is False
    assert "CN=TWB2222222221" in r.errormsg and r.errorcode == ""


@pytest.mark.parametrize("id_, type_name", [(12345, "int"), (None, "NoneType"), (b"A123456789", "bytes")])
def test_id_that_is_not_text_gives_a_record(user, id_, type_name):
    r = Sign().sign(id_, TEXT, user.path, user.password)
    assert (r.isok, r.errorcode, r.sign_data) == (False, "", "")
    assert r.errormsg == "簽章者代號必須是文字,收到 " + type_name


@pytest.mark.parametrize("fields, code, expected_code", [
    ({}, 5001, 5001),   # the reading failed with its own code
    ({}, 0, 5052),      # nothing read, yet no failure code: no certificate
    (None, 5040, 5040),
])
def test_unreadable_signer_certificate_gives_a_record(user, monkeypatch, fields, code, expected_code):
    real_parse = Nexiv.parse_cert
    real_code = Nexiv.get_fennoq
    state = {"parsed": False}

    def parse_cert(*a, **k):
        real_parse(*a, **k)
        state["parsed"] = True
        return fields

    monkeypatch.setattr(Nexiv, "parse_cert", staticmethod(parse_cert))
    monkeypatch.setattr(Nexiv, "get_fennoq", staticmethod(lambda: code if state["parsed"] else real_code()))
    r = Sign().sign(ID, TEXT, user.path, user.password)
    assert (r.isok, r.sign_data) == (False, "")
    assert r.errorcode == expected_code
    assert r.errormsg == ("讀取簽章憑證失敗" + Sign().get_sign_error_msg(expected_code)
                          + " " + str(expected_code))


def test_signer_certificate_whose_fields_cannot_be_read_gives_a_record(tmp_path):
    # Issued by an Ed25519 authority: its signature has no hash algorithm,
    # which the certificate reader raises on.
    user = make_user_pkcs12(tmp_path, ID, issuer_key=ed25519.Ed25519PrivateKey.generate(),
                            hash_algorithm=None)
    r = Sign().sign(ID, TEXT, user.path, user.password)
    assert (r.isok, r.sign_data, r.errorcode) == (False, "", 5001)
    assert r.errormsg == "讀取簽章憑證失敗" + Sign().get_sign_error_msg(5001) + " 5001"


@pytest.mark.parametrize("args, argument", [
    ((ID, TEXT, None, "pw"), "pfx_file"),
    ((ID, TEXT, "x.pfx", b"pw"), "pfx_password"),
    ((ID, None, "x.pfx", "pw"), "plaintext"),
])
def test_facade_type_errors_reach_the_caller(args, argument):
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        Sign().sign(*args)


def test_wrong_argument_count():
    with pytest.raises(TypeError):
        Sign().sign(ID, TEXT, "x.pfx")
    with pytest.raises(TypeError):
        Sign().get_sign_error_msg()


@pytest.mark.parametrize("code, message", [
    (5070, "使用者按下 取消 按鈕!"),
    (5011, "憑證已過期!"),
    (5010, NOT_FOUND_MSG),
    (5012, "憑證尚未合法,無法使用"),
    (5013, "憑證可能過期或無法使用!"),
    (5060, "錯誤的憑證或金鑰!"),
    (5061, "簽章失敗!"),
    (5061.0, "簽章失敗!"),
    (0, "憑證問題 - 錯誤代碼: 0"),
    (5001, "憑證問題 - 錯誤代碼: 5001"),
    ("5010", "憑證問題 - 錯誤代碼: 5010"),
    (None, "憑證問題 - 錯誤代碼: None"),
])
def test_error_messages(code, message):
    assert Sign().get_sign_error_msg(code) == message
    assert Sign().get_sign_error_msg(code=code) == message


def test_user_subject_fixture():
    assert user_subject("X1") == "CN=TWX11,OU=KOVAXI,O=Quvo Test Broker,C=TW"
