// quvo.nexiv.fennoq: ErrCode, the integer result codes of the crypto layer.
// 0 is success, every other value a failure. The table is kept whole, in its
// order, with one value under two names (5020).
#include "qv/qv.hpp"

namespace {

// One entry of the result-code table: the attribute name it gets on ErrCode and its integer value.
// Both fields are compile-time constants, so the whole table can be constexpr.
struct Code {
  // Becomes a key of the attribute dict built in the module body. If a name appeared twice, the
  // later entry would overwrite the earlier one's value.
  const char* name;
  // Values need not be unique. 5020 is stored under WZ_RTN_CERT_REVOKED and
  // WZ_RTN_CERT_UNSPECIFIED, so both attributes read 5020, and mapping a returned code back to one
  // name is ambiguous for it.
  int value;
};

// The entries are not sorted by value: the NEXIV 54xx codes and the 55xx socket codes come after
// the 59xx system codes. Any lookup from a code must therefore scan the whole table. Numbers that
// are skipped, such as 5007 or 5018, have no entry, so no attribute carries them.
constexpr Code kErrCode[] = {
    // success
    {"WZ_RTN_SUCCESS", 0},
    // general
    {"WZ_RTN_ERROR", 5001},
    {"WZ_RTN_MEMALLOC_ERROR", 5002},
    {"WZ_RTN_BUFFER_TOO_SMALL", 5003},
    {"WZ_RTN_FUNCTION_UNSUPPORT", 5004},
    {"WZ_RTN_INVALID_PARAM", 5005},
    {"WZ_RTN_INVALID_HANDLE", 5006},
    {"WZ_RTN_BASE64_ERROR", 5008},
    {"WZ_RTN_HEX_ERROR", 5009},
    // certificate status
    {"WZ_RTN_CERT_NOT_FOUND", 5010},
    {"WZ_RTN_CERT_EXPIRED", 5011},
    {"WZ_RTN_CERT_NOT_YET_VALID", 5012},
    {"WZ_RTN_CERT_EXPIRE_OR_NOT_YET_USE", 5013},
    {"WZ_RTN_CERT_DENIED", 5014},
    {"WZ_RTN_CERT_NOISSUER", 5015},
    {"WZ_RTN_CERT_BAD_SIGNATURE", 5016},
    {"WZ_RTN_CERT_INVALID_KEYUSAGE", 5017},
    // revocation
    {"WZ_RTN_CERT_REVOKED", 5020},
    {"WZ_RTN_CERT_UNSPECIFIED", 5020},
    {"WZ_RTN_CERT_KEY_COMPROMISED", 5021},
    {"WZ_RTN_CERT_CA_COMPROMISED", 5022},
    {"WZ_RTN_CERT_AFFILIATION_CHANGED", 5023},
    {"WZ_RTN_CERT_SUPERSEDED", 5024},
    {"WZ_RTN_CERT_CESSATION", 5025},
    {"WZ_RTN_CERT_HOLD", 5026},
    {"WZ_RTN_CERT_REMOVEFROMCRL", 5028},
    // CRL
    {"WZ_RTN_CRL_EXPIRED", 5030},
    {"WZ_RTN_CRL_NOT_YET_VALID", 5031},
    {"WZ_RTN_CRL_NOT_FOUND", 5032},
    {"WZ_RTN_CRL_BAD_SIGNATURE", 5034},
    // digest, signature, content
    {"WZ_RTN_GET_DIGEST_ERROR", 5035},
    {"WZ_RTN_BAD_SIGNATURE", 5036},
    {"WZ_RTN_BAD_CONTENT", 5037},
    // invalid objects
    {"WZ_RTN_INVALID_CERT", 5040},
    {"WZ_RTN_INVALID_CRL", 5041},
    {"WZ_RTN_INVALID_PKCS7", 5042},
    {"WZ_RTN_INVALID_KEY", 5043},
    {"WZ_RTN_INVALID_CERTREQ", 5044},
    {"WZ_RTN_INVALID_FORMAT", 5045},
    {"WZ_RTN_INVALID_PKCS12", 5046},
    // missing parts
    {"WZ_RTN_OBJ_NOT_FOUND", 5050},
    {"WZ_RTN_PKCS7_NO_CONTENT", 5051},
    {"WZ_RTN_PKCS7_NO_CERTIFICATE", 5052},
    {"WZ_RTN_PKCS7_NO_SIGNERINFO", 5053},
    // key pair
    {"WZ_RTN_UNMATCH_CERT_KEY", 5060},
    // operations
    {"WZ_RTN_SIGN_ERROR", 5061},
    {"WZ_RTN_VERIFY_ERROR", 5062},
    {"WZ_RTN_ENCRYPT_ERROR", 5063},
    {"WZ_RTN_DECRYPT_ERROR", 5064},
    {"WZ_RTN_GENKEY_ERROR", 5065},
    // user and password
    {"WZ_RTN_OPERATION_CANCELED", 5070},
    {"WZ_RTN_PASSWD_INVALID", 5071},
    // PKCS#12 decoding
    {"WZ_RTN_PKCS12_NO_AUTHSAFES", 5091},
    {"WZ_RTN_PKCS12_DECODE_BAG_ERROR", 5092},
    {"WZ_RTN_PKCS12_DECRYPT_ERROR", 5093},
    {"WZ_RTN_PKCS12_GETKEY_ERROR", 5094},
    {"WZ_RTN_PKCS12_GETCERT_ERROR", 5095},
    // state
    {"WZ_RTN_INVALID_STATE", 5100},
    {"WZ_RTN_OUT_OF_RANGE", 5101},
    // system
    {"WZ_RTN_UNICODE_ERROR", 5901},
    {"WZ_RTN_FILE_NOT_FOUND", 5902},
    {"WZ_RTN_PATH_NOT_FOUND", 5903},
    {"WZ_RTN_BAD_NETPATH", 5904},
    {"WZ_RTN_LOGON_FAILURE", 5905},
    {"WZ_RTN_ACCESS_DENIED", 5906},
    {"WZ_RTN_BAD_PASSWD", 5909},
    // CRL issuer and OCSP
    {"NEXIV_RTN_CRL_NOISSUER", 5401},
    {"NEXIV_RTN_OCSP_NOSIGNATURE", 5410},
    {"NEXIV_RTN_OCSP_NOSIGNCERT", 5411},
    {"NEXIV_RTN_OCSP_NODATA", 5412},
    {"NEXIV_RTN_OCSP_UNSUPPORTRESPONSE", 5413},
    {"NEXIV_RTN_OCSP_INVALIDRESPONSE", 5414},
    {"NEXIV_RTN_OCSP_NOMATCHCERTID", 5415},
    {"NEXIV_RTN_OCSP_CERTSTATUS_UNKNOWN", 5416},
    {"NEXIV_RTN_OCSP_INVALIDRESPID", 5417},
    {"NEXIV_RTN_OCSP_INVALIDRESPNONCE", 5418},
    // OCSP response status
    {"NEXIV_RTN_OCSP_RSPSTATUS_INVALIDREQUEST", 5420},
    {"NEXIV_RTN_OCSP_RSPSTATUS_INTERNALERROR", 5421},
    {"NEXIV_RTN_OCSP_RSPSTATUS_TRYLATER", 5422},
    {"NEXIV_RTN_OCSP_RSPSTATUS_SIGREQUIRED", 5423},
    {"NEXIV_RTN_OCSP_RSPSTATUS_UNAUTHORIZED", 5424},
    {"NEXIV_RTN_OCSP_RSPSTATUS_UNKNOWN", 5425},
    // socket
    {"WZ_RTN_SOCKET_ERROR", 5500},
    {"WZ_RTN_SOCKET_UNKNOWN_HOST", 5501},
    {"WZ_RTN_SOCKET_CONNECT_ERROR", 5502},
    {"WZ_RTN_SOCKET_SEND_ERROR", 5503},
    {"WZ_RTN_SOCKET_RECV_ERROR", 5504},
    {"WZ_RTN_SOCKET_CLOSED", 5505},
    {"WZ_RTN_SOCKET_TIMEOUT", 5510},
    {"WZ_RTN_SOCKET_SETNONBLOCK_ERROR", 5511},
};

}  // namespace

// Builds the module's only class from the table at import time; the module holds no other state.
PYBIND11_MODULE(fennoq, m) {
  qv::guard_object_base();
  m.doc() = "Result codes of the crypto layer: ErrCode.";
  pybind11::dict attrs;
  // Walks the table in declaration order. Python dicts keep insertion order, so the attributes
  // follow the table's grouping, and both names of 5020 land next to each other.
  for (const Code& c : kErrCode) attrs[c.name] = c.value;
  // The dict filled above becomes the attributes of ErrCode. For example,
  // ErrCode.WZ_RTN_SOCKET_TIMEOUT reads 5510 and ErrCode.WZ_RTN_SUCCESS reads 0.
  qv::plain_class(m, "quvo.nexiv.fennoq", "ErrCode", attrs);
}
