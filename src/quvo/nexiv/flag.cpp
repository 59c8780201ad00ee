// quvo.nexiv.flag: Flag, the option bits, type identifiers and algorithm
// identifiers of the crypto interface. Values overlap across groups (each
// group is its own numbering space) and are kept as they are. The six hash
// names are texts; everything else is an integer.
#include "qv/qv.hpp"

namespace {

// One Flag entry, either numeric or textual. The module loop looks only at `text` to choose which
// of the two forms reaches Python.
struct Constant {
  const char* name;
  // Ignored whenever `text` is set; the hash-name entries carry 0 here, and that 0 never becomes
  // an attribute value.
  int number;
  // nullptr marks a numeric entry. A non-null pointer makes the attribute a str built from this
  // literal instead of an int.
  const char* text;  // set for the hash names only
};

// These four parts are named because combined entries are built from them. WZ_FLAG_VERIFY_FULL is
// 1 | 2 = 3, so changing a part changes the combination with it.
constexpr int kVerifyCertchain = 1;
constexpr int kVerifyCrl = 2;
// With kDataAppendNull, this gives WZ_FLAG_1_5_COMPATABLE = 262144 | 16384 = 278528, the two bits
// set together.
constexpr int kDetachMsg = 16384;
constexpr int kDataAppendNull = 262144;

// Numbers repeat across groups, each group being its own numbering space, so a value alone does
// not identify a name. For example, WZ_FLAG_ENABLE_EMPTY_PASSWORD and WZ_FLAG_BASE64_ENCODE are
// both 4096; WZ_FLAG_DATA_APPEND_NULL and WZ_FLAG_SUBJECT_ORGANIZATION_NAME are both 262144;
// WZ_FLAG_SUBJECT_PARTIALMATCH and WZ_FLAG_SUBJECT_ORGANIZATIONAL_UNIT_NAME are both 524288;
// WZ_ALGOR_AES_256 and WZ_ALGOR_SHA224_SHA1 are both 7. OR-ing bits from different groups into one
// argument can therefore collide.
constexpr Constant kFlag[] = {
    // verification and attachment
    {"WZ_FLAG_VERIFY_CRL", kVerifyCrl, nullptr},
    {"WZ_FLAG_CERT_NOATTACH", 256, nullptr},
    {"WZ_FLAG_CERT_ATTACHALL", 512, nullptr},
    {"WZ_FLAG_ADD_SIGNINGTIME", 1024, nullptr},
    {"WZ_FLAG_VERIFY_CONTENT_ONLY", 0, nullptr},
    {"WZ_FLAG_VERIFY_CERTCHAIN", kVerifyCertchain, nullptr},
    {"WZ_FLAG_VERIFY_FULL", kVerifyCertchain | kVerifyCrl, nullptr},
    // padding
    {"WZ_FLAG_NO_PADDING", 16, nullptr},
    {"WZ_FLAG_RSA_PKCS1_PADDING", 32, nullptr},
    {"WZ_FLAG_RSA_PKCS1_OAEP_PADDING", 64, nullptr},
    {"WZ_FLAG_RSA_PKCS1_PSS_PADDING", 128, nullptr},
    // password
    {"WZ_FLAG_ENABLE_EMPTY_PASSWORD", 4096, nullptr},
    // encoding and message form
    {"WZ_FLAG_BASE64_ENCODE", 4096, nullptr},
    {"WZ_FLAG_BASE64_DECODE", 8192, nullptr},
    {"WZ_FLAG_DETACHMSG", kDetachMsg, nullptr},
    {"WZ_FLAG_DATA_APPEND_NULL", kDataAppendNull, nullptr},
    {"WZ_FLAG_1_5_COMPATABLE", kDataAppendNull | kDetachMsg, nullptr},
    {"WZ_FLAG_SUBJECT_PARTIALMATCH", 524288, nullptr},
    {"WZ_FLAG_VERIFY_DISABLED", 0x2000000, nullptr},
    // text form
    {"WZ_FLAG_DOUNICODE", 0x100000, nullptr},
    {"WZ_FLAG_HEX_ENCODE", 0x1000000, nullptr},
    // subject selectors
    {"WZ_FLAG_SUBJECT_COMMON_NAME", 65536, nullptr},
    {"WZ_FLAG_SUBJECT_RSA_EMAILADDR", 131072, nullptr},
    {"WZ_FLAG_SUBJECT_ORGANIZATION_NAME", 262144, nullptr},
    {"WZ_FLAG_SUBJECT_ORGANIZATIONAL_UNIT_NAME", 524288, nullptr},
    {"WZ_FLAG_SUBJECT_COUNTRY_NAME", 1048576, nullptr},
    {"WZ_FLAG_SUBJECT_DEVICE_SERIAL_NUMBER", 2097152, nullptr},
    // certificate selection
    {"WZ_FLAG_SELCERT_CHECKVALID", 16, nullptr},
    // object types
    {"WZ_TYPE_CERTIFICATE", 1, nullptr},
    {"WZ_TYPE_CERTREQUEST", 2, nullptr},
    {"WZ_TYPE_CRL", 3, nullptr},
    {"WZ_TYPE_PKCS7", 4, nullptr},
    {"WZ_TYPE_SIGNERINFO", 5, nullptr},
    {"WZ_TYPE_PRIVATEKEY", 6, nullptr},
    {"WZ_TYPE_PUBLICKEY", 7, nullptr},
    {"WZ_TYPE_STORE", 8, nullptr},
    {"WZ_TYPE_HASH", 9, nullptr},
    {"WZ_TYPE_SYMKEY", 10, nullptr},
    {"WZ_TYPE_PKCS12", 11, nullptr},
    {"WZ_TYPE_PKCS8", 12, nullptr},
    {"WZ_TYPE_PKCS8INFO", 13, nullptr},
    {"WZ_TYPE_HMAC", 14, nullptr},
    // cipher identifiers
    {"WZ_ALGOR_DES", 1, nullptr},
    {"WZ_ALGOR_3DES", 2, nullptr},
    {"WZ_ALGOR_IDEA", 3, nullptr},
    {"WZ_ALGOR_RC4", 4, nullptr},
    {"WZ_ALGOR_AES_128", 5, nullptr},
    {"WZ_ALGOR_AES_192", 6, nullptr},
    {"WZ_ALGOR_AES_256", 7, nullptr},
    // hash names
    {"WZ_ALGOR_MD5", 0, "MD5"},
    {"WZ_ALGOR_SHA1", 0, "SHA1"},
    {"WZ_ALGOR_SHA224", 0, "SHA224"},
    {"WZ_ALGOR_SHA256", 0, "SHA256"},
    {"WZ_ALGOR_SHA384", 0, "SHA384"},
    {"WZ_ALGOR_SHA512", 0, "SHA512"},
    // combined and other hash identifiers
    {"WZ_ALGOR_SHA224_SHA1", 7, nullptr},
    {"WZ_ALGOR_SHA256_SHA1", 8, nullptr},
    {"WZ_ALGOR_SHA384_SHA1", 9, nullptr},
    {"WZ_ALGOR_SHA512_SHA1", 10, nullptr},
    {"WZ_ALGOR_SM3", 11, nullptr},
    // cipher modes
    {"WZ_FLAG_MODE_ECB", 16, nullptr},
    {"WZ_FLAG_MODE_CBC", 32, nullptr},
    {"WZ_FLAG_MODE_CBC_PAD", 64, nullptr},
    {"WZ_FLAG_MODE_GCM", 128, nullptr},
    {"WZ_FLAG_MODE_CTR", 256, nullptr},
    // hashing
    {"WZ_FLAG_DOHASH", 65536, nullptr},
    {"WZ_FLAG_NOHASHOID", 131072, nullptr},
    // password-based key derivation
    {"WZ_FLAG_PKCS5_PBKDF1", 256, nullptr},
    {"WZ_FLAG_PKCS5_PBKDF2", 512, nullptr},
    // key usage (first two octets of the KeyUsage bit string, first octet low)
    {"WZ_KU_DIGITAL_SIGNATURE", 128, nullptr},
    {"WZ_KU_NON_REPUDIATION", 64, nullptr},
    {"WZ_KU_KEY_ENCIPHERMENT", 32, nullptr},
    {"WZ_KU_DATA_ENCIPHERMENT", 16, nullptr},
    {"WZ_KU_KEY_AGREEMENT", 8, nullptr},
    {"WZ_KU_KEY_CERT_SIGN", 4, nullptr},
    {"WZ_KU_CRL_SIGN", 2, nullptr},
    {"WZ_KU_ENCIPHER_ONLY", 1, nullptr},
    {"WZ_KU_DECIPHER_ONLY", 32768, nullptr},
    // extended key usage
    {"WZ_XKU_SSL_SERVER_AUTH", 1, nullptr},
    {"WZ_XKU_SSL_CLIENT_AUTH", 2, nullptr},
    {"WZ_XKU_EMAIL_PROTECTION", 4, nullptr},
    {"WZ_XKU_CODE_SIGN", 8, nullptr},
    {"WZ_XKU_MS_SGC", 16, nullptr},
    {"WZ_XKU_NS_SGC", 32, nullptr},
    {"WZ_XKU_MS_SCARD_LOGON", 64, nullptr},
    {"WZ_XKU_TIME_STAMP", 128, nullptr},
    {"WZ_XKU_MS_CODE_IND", 256, nullptr},
    {"WZ_XKU_MS_CODE_COM", 512, nullptr},
    {"WZ_XKU_MS_CTL_SIGN", 1024, nullptr},
    {"WZ_XKU_MS_EFS", 2048, nullptr},
    {"WZ_XKU_DELTA_CRL", 4096, nullptr},
    {"WZ_XKU_CRL_REASON", 8192, nullptr},
    {"WZ_XKU_INVALIDITY_DATE", 16384, nullptr},
    {"WZ_XKU_SXNET", 32768, nullptr},
    // Netscape certificate type
    {"WZ_NS_CERTTYPE_SSLCLIENT", 128, nullptr},
    {"WZ_NS_CERTTYPE_SSLSERVER", 64, nullptr},
    {"WZ_NS_CERTTYPE_SMIME", 32, nullptr},
    {"WZ_NS_CERTTYPE_OBJSIGN", 16, nullptr},
    {"WZ_NS_CERTTYPE_SSLCA", 4, nullptr},
    {"WZ_NS_CERTTYPE_SMIMECA", 2, nullptr},
    {"WZ_NS_CERTTYPE_OBJSIGNCA", 1, nullptr},
    // OCSP object types
    {"WZ_TYPE_OCSPREQUEST", 100, nullptr},
    {"WZ_TYPE_OCSPRESPONSE", 101, nullptr},
    // X.509 extension types
    {"WZ_TYPE_X509EXT_CRLDP", 1, nullptr},
    {"WZ_TYPE_X509EXT_CERTPOLICIES", 2, nullptr},
    {"WZ_TYPE_X509EXT_AIA", 3, nullptr},
    {"WZ_TYPE_X509EXT_AKI", 4, nullptr},
    {"WZ_TYPE_X509EXT_SKI", 5, nullptr},
    {"WZ_TYPE_X509EXT_BASICCONTRAINTS", 6, nullptr},
    {"WZ_TYPE_X509EXT_KEYUSAGE", 7, nullptr},
    {"WZ_TYPE_X509EXT_SUBJECTALTNAME", 8, nullptr},
    {"WZ_TYPE_X509EXT_SUBJECTALTNAME_UPN", 9, nullptr},
    {"WZ_TYPE_X509EXT_APPLEPAY_MERCHANTID", 10, nullptr},
    // CRL extension types
    {"WZ_TYPE_CRLEXT_AKI", 1, nullptr},
    {"WZ_TYPE_CRLEXT_ISSUERALTNAME", 2, nullptr},
    {"WZ_TYPE_CRLEXT_CRLNUMBER", 3, nullptr},
};

}  // namespace

// Fills one attribute dict from the table at import time and turns it into the single class Flag.
PYBIND11_MODULE(flag, m) {
  qv::guard_object_base();
  m.doc() = "Option bits, type and algorithm identifiers of the crypto layer: Flag.";
  pybind11::dict attrs;
  // Entries are visited in table order, which Python's insertion-ordered dict keeps as the
  // attribute order.
  for (const Constant& c : kFlag) {
    // Chooses the Python type per entry. {"WZ_ALGOR_SHA256", 0, "SHA256"} yields the str "SHA256",
    // while {"WZ_ALGOR_SM3", 11, nullptr} yields the int 11. Exactly six entries take the str
    // branch.
    if (c.text)
      attrs[c.name] = pybind11::str(c.text);
    else
      attrs[c.name] = c.number;
  }
  // The finished dict becomes Flag's attributes; for example, Flag.WZ_FLAG_VERIFY_FULL reads 3 and
  // Flag.WZ_ALGOR_MD5 reads "MD5".
  qv::plain_class(m, "quvo.nexiv.flag", "Flag", attrs);
}
