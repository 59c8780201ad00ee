// quvo.core.sign: Sign, the PKCS#7 signature of a login challenge or an
// order text with the user's PKCS#12 certificate, handed out only when the
// certificate names the signer.
//
// The subject checked is that of the certificate inside the signature itself
// (the one whose key signed), read back through the facade. The subject must
// hold an attribute that begins "CN=" (at the start, or right after a comma
// that separates two attributes) whose value is "TW" + id + "1", directly
// followed by the attribute "OU=KOVAXI". A "CN=" inside another attribute's
// value never counts.
//
// Failures come back as a SignResponse record; nothing raises once a
// signature is made. Only the facade's argument type errors, raised before
// anything is signed, reach the caller.
#include <optional>
#include <string>
#include <string_view>

#include "qv/qv.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

struct Refs {
  py::object nexiv;     // quvo.nexiv.Nexiv
  py::object sha256;    // Flag.WZ_ALGOR_SHA256
  py::object response;  // Sign.SignResponse
};
Refs* refs = nullptr;  // made at import, kept for the life of the process

constexpr int kNoCertificate = 5052;  // ErrCode.WZ_RTN_PKCS7_NO_CERTIFICATE

struct Message {
  int code;
  const char* text;
};

constexpr Message kMessages[] = {
    {5070, "使用者按下 取消 按鈕!"},
    {5011, "憑證已過期!"},
    {5010, "無法在MS CryptoAPI Database 中找到 指定憑證!"},
    {5012, "憑證尚未合法,無法使用"},
    {5013, "憑證可能過期或無法使用!"},
    {5060, "錯誤的憑證或金鑰!"},
    {5061, "簽章失敗!"},
};
constexpr const char* kOtherCode = "憑證問題 - 錯誤代碼: ";
constexpr const char* kSignFailed = "簽章發生錯誤";
constexpr const char* kCertRefused = "憑證資訊不正確";
constexpr const char* kCertUnreadable = "讀取簽章憑證失敗";
constexpr const char* kIdNotText = "簽章者代號必須是文字,收到 ";

py::str error_message(py::handle code) {
  for (const Message& m : kMessages)
    if (qv::equals(code, py::int_(m.code))) return py::str(m.text);
  return qv::concat({py::str(kOtherCode), qv::str_of(code)});
}

// "簽章發生錯誤" + message + " " + code, the form of every signing failure.
py::str failure_text(const char* prefix, py::handle code) {
  return qv::concat({py::str(prefix), error_message(code), py::str(" "), qv::str_of(code)});
}

// ---- the certificate inside a PKCS#7 signature ----

struct Tlv {
  unsigned char tag;
  std::string_view content;
  std::string_view whole;
};

// One DER element from the front of `in` (definite lengths only).
std::optional<Tlv> read_tlv(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const unsigned char tag = static_cast<unsigned char>(in[0]);
  const unsigned char first = static_cast<unsigned char>(in[1]);
  size_t header = 2;
  size_t length = first;
  if (first & 0x80) {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    length = 0;
    for (size_t k = 0; k < n; ++k) length = (length << 8) | static_cast<unsigned char>(in[2 + k]);
    header = 2 + n;
  }
  if (in.size() - header < length) return std::nullopt;
  Tlv tlv{tag, in.substr(header, length), in.substr(0, header + length)};
  in.remove_prefix(header + length);
  return tlv;
}

std::optional<Tlv> expect(std::string_view& in, unsigned char tag) {
  std::optional<Tlv> tlv = read_tlv(in);
  if (!tlv || tlv->tag != tag) return std::nullopt;
  return tlv;
}

// The DER certificate of a signed-data ContentInfo: the first entry of its
// certificates. A signature made by the core carries exactly one, the
// signer's.
std::optional<std::string_view> signer_certificate(std::string_view der) {
  constexpr unsigned char kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kOid = 0x06,
                          kContext0 = 0xA0;
  auto content_info = expect(der, kSequence);
  if (!content_info) return std::nullopt;
  std::string_view ci = content_info->content;
  auto explicit0 = expect(ci, kOid) ? expect(ci, kContext0) : std::nullopt;
  if (!explicit0) return std::nullopt;
  std::string_view e0 = explicit0->content;
  auto signed_data = expect(e0, kSequence);
  if (!signed_data) return std::nullopt;
  std::string_view sd = signed_data->content;
  if (!expect(sd, kInteger) || !expect(sd, kSet) || !expect(sd, kSequence)) return std::nullopt;
  auto certificates = expect(sd, kContext0);
  if (!certificates) return std::nullopt;
  std::string_view certs = certificates->content;
  auto first = expect(certs, kSequence);
  if (!first) return std::nullopt;
  return first->whole;
}

// The facade's fields of the certificate in the signature, and the result
// code of that reading.
struct SignerFields {
  py::object fields;  // a dictionary, empty on failure
  py::object code;
};

SignerFields signer_fields(py::handle sign_value) {
  std::optional<std::string> der;
  if (PyUnicode_Check(sign_value.ptr())) der = qv::base64_decode(qv::utf8_view(sign_value));
  std::optional<std::string_view> cert;
  if (der) cert = signer_certificate(*der);
  if (!cert) return {py::dict(), py::int_(kNoCertificate)};
  py::str cert_b64(qv::base64_encode(*cert));
  // A certificate whose fields cannot be read raises in the reader; after a
  // signature that is a failed reading like any other, with its code.
  py::object fields = qv::guarded(
      [&] { return refs->nexiv.attr("parse_cert")("base64_cert"_a = cert_b64); },
      [](const qv::Caught&) { return py::object(py::dict()); });
  return {fields, refs->nexiv.attr("get_fennoq")()};
}

// ---- the subject rule ----

struct Unit {
  std::string_view cn;
  std::string_view ou;
};

// "CN=" value "," "OU=" value at `at`, each value one or more characters
// without a comma, the second running to the next comma or the end.
std::optional<Unit> cn_ou_at(std::string_view s, size_t at) {
  std::string_view rest = s.substr(at);
  if (rest.substr(0, 3) != "CN=") return std::nullopt;
  rest.remove_prefix(3);
  const size_t comma = rest.find(',');
  if (comma == 0 || comma == std::string_view::npos) return std::nullopt;
  const std::string_view cn = rest.substr(0, comma);
  rest.remove_prefix(comma + 1);
  if (rest.substr(0, 3) != "OU=") return std::nullopt;
  rest.remove_prefix(3);
  const std::string_view ou = rest.substr(0, rest.find(','));
  if (ou.empty()) return std::nullopt;
  return Unit{cn, ou};
}

// The first common name and unit pair that begins an attribute: at the start
// of the subject, or right after a comma that is not escaped.
std::optional<Unit> find_unit(std::string_view subject) {
  bool at_start = true;
  for (size_t i = 0; i < subject.size(); ++i) {
    if (at_start)
      if (auto unit = cn_ou_at(subject, i)) return unit;
    at_start = false;
    if (subject[i] == '\\')
      ++i;  // the escaped character belongs to the value
    else if (subject[i] == ',')
      at_start = true;
  }
  return std::nullopt;
}

std::optional<std::string> utf8_of(py::handle text) {
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!d) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(d, static_cast<size_t>(n));
}

// ---- Sign ----

struct Sign {};

py::object sign(py::handle id, py::handle ori_data, py::handle cert, py::handle pincode) {
  py::object response = refs->response();
  py::object sign_value = refs->nexiv.attr("sign_pkcs7")(cert, pincode, refs->sha256, ori_data);
  py::object rtn = refs->nexiv.attr("get_fennoq")();
  if (!qv::equals(rtn, py::int_(0))) {
    response.attr("errorcode") = rtn;
    response.attr("errormsg") = failure_text(kSignFailed, rtn);
    return response;
  }

  SignerFields signer = signer_fields(sign_value);
  py::object subject;
  if (PyDict_Check(signer.fields.ptr()) && PyDict_Size(signer.fields.ptr()) > 0) {
    subject = py::reinterpret_borrow<py::dict>(signer.fields).attr("get")("subject");
  } else {
    if (qv::equals(signer.code, py::int_(0))) signer.code = py::int_(kNoCertificate);
    response.attr("errorcode") = signer.code;
    response.attr("errormsg") = failure_text(kCertUnreadable, signer.code);
    return response;
  }

  std::optional<Unit> unit;
  std::optional<std::string> subject_text;
  if (PyUnicode_Check(subject.ptr())) subject_text = utf8_of(subject);
  if (subject_text) unit = find_unit(*subject_text);
  if (unit) {
    if (!PyUnicode_Check(id.ptr())) {
      response.attr("errormsg") = qv::concat({py::str(kIdNotText), py::str(Py_TYPE(id.ptr())->tp_name)});
      return response;
    }
    const std::optional<std::string> id_text = utf8_of(id);
    if (id_text && unit->cn == "TW" + *id_text + "1" && unit->ou == "KOVAXI") {
      response.attr("isok") = true;
      response.attr("sign_data") = sign_value;
      return response;
    }
  }
  response.attr("errormsg") = qv::concat(
      {py::str(kCertRefused), qv::str_of(id), py::str(" "), qv::str_of(signer.fields)});
  return response;
}

py::object sign_response_class(py::handle scope) {
  py::dict annotations;
  annotations["isok"] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
  for (const char* field : {"errorcode", "errormsg", "sign_data"})
    annotations[field] = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
  py::dict attrs;
  attrs["__doc__"] =
      "Outcome of Sign.sign: isok, errorcode (the crypto result code when signing "
      "failed), errormsg and sign_data (the base64 PKCS#7 signature).";
  attrs["__annotations__"] = annotations;
  attrs["isok"] = false;
  attrs["errorcode"] = "";
  attrs["errormsg"] = "";
  attrs["sign_data"] = "";
  return qv::plain_class(scope, "quvo.core.sign", "SignResponse", attrs, "Sign.SignResponse");
}

}  // namespace

PYBIND11_MODULE(sign, m) {
  qv::guard_object_base();
  m.doc() = "Sign: PKCS#7 signatures of login challenges and orders with the user's certificate.";
  refs = new Refs;
  refs->nexiv = qv::import_attr("quvo.nexiv", "Nexiv");
  refs->sha256 = qv::import_attr("quvo.nexiv.flag", "Flag").attr("WZ_ALGOR_SHA256");

  qv::Class<Sign> cls(m, "Sign",
                      "Signs a text with the user's PKCS#12 certificate (SHA-256, PKCS#7 with "
                      "the text inside) and checks that the certificate names the signer.");
  refs->response = sign_response_class(cls);
  cls.def(py::init<>());
  qv::def_constructor(cls, qv::signature_of(cls, "__init__", {}));
  qv::def_method<1>(
      cls, "get_sign_error_msg", {"code"},
      [](py::handle, py::handle code) { return error_message(code); },
      "The user message for a crypto result code.");
  qv::def_method<4>(
      cls, "sign", {"id", "ori_data", "cert", "pincode"},
      [](py::handle, py::handle id, py::handle ori_data, py::handle cert, py::handle pincode) {
        return sign(id, ori_data, cert, pincode);
      },
      "sign(id, ori_data, cert, pincode) -> Sign.SignResponse\n\n"
      "Sign ori_data with the PKCS#12 file cert (password pincode); isok is True and\n"
      "sign_data holds the base64 signature only when the certificate's subject has\n"
      "CN=TW<id>1 directly followed by OU=KOVAXI.");
}
