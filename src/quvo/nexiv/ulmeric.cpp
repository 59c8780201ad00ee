// quvo.nexiv.ulmeric: the crypto core Ulmeric, over the `cryptography`
// package: PKCS#7 and PKCS#1 signatures with the key of a PKCS#12 file,
// certificate reading, key pairs and certificate requests.
//
// Every operation leaves an ErrCode value in a result slot of the calling
// thread (C++ thread-local storage), read right afterwards with get_fennoq()
// on the same thread; another thread's work never changes it. A thread that
// has stored nothing reads WZ_RTN_ERROR.
//
// Loaded PKCS#12 files are kept in a small cache, keyed by path, a keyed
// digest of the password (never the password itself) and the file's identity
// (device, inode, size, modification and change times), so a signature on an
// unchanged file pays for the signing alone and a replaced file is read at
// once. File access runs without the GIL.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace {

// ---- result codes ----

struct Codes {
  int success;
  int error;
  int invalid_param;
  int cert_not_found;
  int invalid_cert;
};
Codes codes;  // read from ErrCode at import

thread_local int t_code = 0;
thread_local bool t_stored = false;

void store(int code) {
  t_code = code;
  t_stored = true;
}

int current_code() { return t_stored ? t_code : codes.error; }

// ---- the cryptography package ----

struct Crypto {
  py::object hashes;
  py::object load_pkcs12;
  py::object pkcs7_builder, no_attributes, detached_signature;
  py::object der, pem, pkcs8, spki, no_encryption;
  py::object pkcs1v15;
  py::object load_der_cert;
  py::object ec_generate, secp256r1, secp384r1, secp521r1;
  py::object rsa_generate;
  py::object name_attribute, name, csr_builder, name_oid;
  py::object unsupported_algorithm;
  py::object json_dumps, b64decode, blake2b;
  py::bytes digest_key;  // per process: password digests mean nothing elsewhere
};
Crypto* crypto = nullptr;  // made at import, kept for the life of the process

Crypto* load_crypto() {
  auto mod = [](const char* name) { return qv::import_module(name); };
  py::module_ serialization = mod("cryptography.hazmat.primitives.serialization");
  py::module_ pkcs7 = mod("cryptography.hazmat.primitives.serialization.pkcs7");
  py::module_ ec = mod("cryptography.hazmat.primitives.asymmetric.ec");
  py::module_ x509 = mod("cryptography.x509");
  auto* c = new Crypto;
  c->hashes = mod("cryptography.hazmat.primitives.hashes");
  c->load_pkcs12 =
      mod("cryptography.hazmat.primitives.serialization.pkcs12").attr("load_key_and_certificates");
  c->pkcs7_builder = pkcs7.attr("PKCS7SignatureBuilder");
  c->no_attributes = pkcs7.attr("PKCS7Options").attr("NoAttributes");
  c->detached_signature = pkcs7.attr("PKCS7Options").attr("DetachedSignature");
  c->der = serialization.attr("Encoding").attr("DER");
  c->pem = serialization.attr("Encoding").attr("PEM");
  c->pkcs8 = serialization.attr("PrivateFormat").attr("PKCS8");
  c->spki = serialization.attr("PublicFormat").attr("SubjectPublicKeyInfo");
  c->no_encryption = serialization.attr("NoEncryption");
  c->pkcs1v15 = mod("cryptography.hazmat.primitives.asymmetric.padding").attr("PKCS1v15");
  c->load_der_cert = x509.attr("load_der_x509_certificate");
  c->ec_generate = ec.attr("generate_private_key");
  c->secp256r1 = ec.attr("SECP256R1");
  c->secp384r1 = ec.attr("SECP384R1");
  c->secp521r1 = ec.attr("SECP521R1");
  c->rsa_generate = mod("cryptography.hazmat.primitives.asymmetric.rsa").attr("generate_private_key");
  c->name_attribute = x509.attr("NameAttribute");
  c->name = x509.attr("Name");
  c->csr_builder = x509.attr("CertificateSigningRequestBuilder");
  c->name_oid = mod("cryptography.x509.oid").attr("NameOID");
  c->unsupported_algorithm = mod("cryptography.exceptions").attr("UnsupportedAlgorithm");
  c->json_dumps = mod("json").attr("dumps");
  c->b64decode = mod("base64").attr("b64decode");
  c->blake2b = mod("hashlib").attr("blake2b");
  c->digest_key = mod("os").attr("urandom")(32);
  return c;
}

// ---- texts and bytes ----

// UTF-8 bytes of a str; a text UTF-8 cannot encode raises UnicodeEncodeError
// (a ValueError).
py::bytes utf8_bytes(py::handle text) {
  PyObject* b = PyUnicode_AsUTF8String(text.ptr());
  if (!b) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(b);
}

py::str ascii_str(const std::string& s) {
  PyObject* o = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

py::str base64_text(py::handle bytes) { return ascii_str(qv::base64_encode(qv::bytes_view(bytes))); }

py::object pem_text(py::handle pem_bytes) { return pem_bytes.attr("decode")("utf-8"); }

// hashes.<NAME>() for a hash name in any letter case; an unknown name raises
// AttributeError.
py::object hash_object(py::handle name) {
  py::object upper = name.attr("upper")();
  return py::getattr(crypto->hashes, upper)();
}

// ---- PKCS#12 files ----

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
  return {st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// The private key and certificate of a PKCS#12 file (either may be None).
struct KeyStore {
  py::object key;
  py::object cert;
};

class KeyStoreCache {
 public:
  std::optional<KeyStore> find(const std::string& path, const FileIdentity& id,
                               const std::string& digest) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(path);
    if (it == entries_.end() || !(it->second.id == id) || it->second.digest != digest)
      return std::nullopt;
    it->second.last_use = ++clock_;
    return it->second.store;
  }

  void put(const std::string& path, const FileIdentity& id, const std::string& digest,
           const KeyStore& ks) {
    std::vector<KeyStore> dropped;  // released after the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      Entry& e = entries_[path];
      dropped.push_back(std::move(e.store));
      e = Entry{id, digest, ks, ++clock_};
      while (entries_.size() > kMaxEntries) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
          if (it->second.last_use < oldest->second.last_use) oldest = it;
        dropped.push_back(std::move(oldest->second.store));
        entries_.erase(oldest);
      }
    }
  }

 private:
  static constexpr size_t kMaxEntries = 8;
  struct Entry {
    FileIdentity id;
    std::string digest;
    KeyStore store;
    uint64_t last_use = 0;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  uint64_t clock_ = 0;
};

KeyStoreCache& keystore_cache() {
  static auto* cache = new KeyStoreCache;  // never destroyed: holds Python objects
  return *cache;
}

// An open file descriptor, closed on every path.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

[[noreturn]] void raise_os_error(int err, py::handle filename) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

// The file-system path of a str, as open() takes it.
std::string fs_path(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  std::string out(qv::bytes_view(py::reinterpret_steal<py::bytes>(b)));
  if (out.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return out;
}

std::string read_all(int fd, py::handle filename) {
  std::string data;
  int err = 0;
  qv::without_gil([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        data.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        return;
      } else if (errno != EINTR) {
        err = errno;
        return;
      }
    }
  });
  if (err) raise_os_error(err, filename);
  return data;
}

std::string password_digest(const py::bytes& password) {
  py::object h = crypto->blake2b(password, "key"_a = crypto->digest_key, "digest_size"_a = 32);
  return std::string(qv::bytes_view(h.attr("digest")()));
}

// Open, read and load a PKCS#12 file with its password, or take the loaded
// key and certificate from the cache when the same file and password were
// loaded before. A missing or unreadable file raises OSError; a wrong
// password, damaged data or a password UTF-8 cannot encode raise ValueError.
KeyStore load_keystore(py::handle pfx_file, py::handle pfx_password) {
  const std::string path = fs_path(pfx_file);
  int fd = -1;
  int err = 0;
  struct stat st {};
  qv::without_gil([&] {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
    } else if (::fstat(fd, &st) != 0) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  });
  if (fd < 0) raise_os_error(err, pfx_file);
  OpenFile file(fd);
  const FileIdentity id = identity_of(st);

  py::bytes password = utf8_bytes(pfx_password);
  const std::string digest = password_digest(password);
  if (auto hit = keystore_cache().find(path, id, digest)) return *hit;

  py::bytes data = qv::to_bytes(read_all(file.fd(), pfx_file));
  py::tuple loaded = crypto->load_pkcs12(data, password);
  KeyStore ks{loaded[0], loaded[1]};
  // Current releases return the certificate of a file without a key among
  // the further certificates; it is the file's certificate all the same.
  py::object more = loaded[2];
  if (ks.key.is_none() && ks.cert.is_none() && py::len(more) > 0) ks.cert = more[py::int_(0)];
  keystore_cache().put(path, id, digest, ks);
  return ks;
}

// ---- signing ----

// The code a signing failure stores, by the kind of exception.
int signing_failure_code(const qv::Caught& caught) {
  PyObject* kind = reinterpret_cast<PyObject*>(Py_TYPE(caught.error.ptr()));
  if (PyErr_GivenExceptionMatches(kind, PyExc_OSError) ||
      PyErr_GivenExceptionMatches(kind, PyExc_ValueError))
    return codes.cert_not_found;
  if (PyErr_GivenExceptionMatches(kind, PyExc_AttributeError)) return codes.invalid_param;
  return codes.error;
}

template <class Body>
py::object signing(Body&& body) {
  store(codes.error);
  return qv::guarded(
      [&]() -> py::object {
        py::object out = body();
        store(codes.success);
        return out;
      },
      [](const qv::Caught& caught) -> py::object {
        store(signing_failure_code(caught));
        return py::str("");
      });
}

py::object sign_pkcs7(py::handle pfx_file, py::handle pfx_password, py::handle hash_algorithm,
                      py::handle plaintext, py::handle detached) {
  return signing([&] {
    KeyStore ks = load_keystore(pfx_file, pfx_password);
    py::object hash = hash_object(hash_algorithm);
    py::list options;
    options.append(crypto->no_attributes);
    if (qv::truthy(detached)) options.append(crypto->detached_signature);
    py::object builder = crypto->pkcs7_builder()
                             .attr("set_data")(utf8_bytes(plaintext))
                             .attr("add_signer")(ks.cert, ks.key, hash);
    return py::object(base64_text(builder.attr("sign")(crypto->der, options)));
  });
}

py::object sign_pkcs1(py::handle pfx_file, py::handle pfx_password, py::handle hash_algorithm,
                      py::handle plaintext) {
  return signing([&] {
    KeyStore ks = load_keystore(pfx_file, pfx_password);
    py::object hash = hash_object(hash_algorithm);
    if (ks.key.is_none()) throw py::attribute_error("the PKCS#12 file holds no private key");
    py::object signature = ks.key.attr("sign")(utf8_bytes(plaintext), crypto->pkcs1v15(), hash);
    return py::object(base64_text(signature));
  });
}

// ---- certificate reading ----

py::dict certificate_fields(py::handle cert) {
  const bool utc = PyObject_HasAttrString(cert.ptr(), "not_valid_before_utc") == 1;
  py::object public_key = cert.attr("public_key")().attr("public_bytes")(
      "encoding"_a = crypto->pem, "format"_a = crypto->spki);
  py::dict d;
  d["subject"] = cert.attr("subject").attr("rfc4514_string")();
  d["issuer"] = cert.attr("issuer").attr("rfc4514_string")();
  d["serial_number"] = cert.attr("serial_number");
  d["version"] = cert.attr("version").attr("name");
  d["public_key"] = pem_text(public_key);
  d["not_valid_before"] = cert.attr(utc ? "not_valid_before_utc" : "not_valid_before").attr("isoformat")();
  d["not_valid_after"] = cert.attr(utc ? "not_valid_after_utc" : "not_valid_after").attr("isoformat")();
  d["signature_algorithm"] = cert.attr("signature_algorithm_oid").attr("_name");
  d["signature_hash_algorithm"] = cert.attr("signature_hash_algorithm").attr("name");
  d["signature"] = cert.attr("signature").attr("hex")();
  return d;
}

py::dict failed_dict(int code) {
  store(code);
  return py::dict();
}

py::dict parse_cert(py::handle pfx_file, py::handle pfx_password, py::handle base64_cert) {
  store(codes.error);
  py::object cert;
  if (!pfx_file.is_none() && !pfx_password.is_none()) {
    cert = qv::guarded_only(
        {PyExc_OSError, PyExc_ValueError},
        [&] { return load_keystore(pfx_file, pfx_password).cert; },
        [](const qv::Caught&) { return py::object(); });
    if (!cert) return failed_dict(codes.cert_not_found);
  } else if (!base64_cert.is_none()) {
    // Text that does not decode is the caller's error: raised, the code
    // left at "error". Bytes that are no certificate are a failure.
    const py::object der = crypto->b64decode(base64_cert);
    cert = qv::guarded_only(
        {PyExc_ValueError}, [&] { return crypto->load_der_cert(der); },
        [](const qv::Caught&) { return py::object(); });
    if (!cert) return failed_dict(codes.invalid_cert);
  } else {
    return failed_dict(codes.invalid_param);
  }
  if (cert.is_none()) return failed_dict(codes.cert_not_found);
  // A field that cannot be read (a signature without a hash algorithm, for
  // one) raises, the code left at "error".
  py::dict d = certificate_fields(cert);
  store(codes.success);
  return d;
}

// ---- key pairs and certificate requests ----

struct KeyPair {
  py::object key;
  py::object private_pem;
  py::object public_pem;
};

enum class KeyKind { none, p256, p384, p521, rsa };

KeyKind key_kind(py::handle key_length) {
  if (key_length.is_none()) return KeyKind::none;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(key_length.ptr(), &overflow);
  if (overflow) return KeyKind::none;
  switch (n) {
    case 256: return KeyKind::p256;
    case 384: return KeyKind::p384;
    case 521:
    case 512: return KeyKind::p521;
    case 1024:
    case 2048:
    case 3072:
    case 4096: return KeyKind::rsa;
    default: return KeyKind::none;
  }
}

py::object generate_key(KeyKind kind, py::handle key_length) {
  switch (kind) {
    case KeyKind::p256: return crypto->ec_generate(crypto->secp256r1());
    case KeyKind::p384: return crypto->ec_generate(crypto->secp384r1());
    case KeyKind::p521: return crypto->ec_generate(crypto->secp521r1());
    default: return crypto->rsa_generate("public_exponent"_a = 65537, "key_size"_a = key_length);
  }
}

// A new key pair with its PEM texts; nothing when the length is refused
// (WZ_RTN_INVALID_PARAM stored) or the generation fails (WZ_RTN_ERROR).
std::optional<KeyPair> make_key_pair(py::handle key_length) {
  const KeyKind kind = key_kind(key_length);
  if (kind == KeyKind::none) {
    store(codes.invalid_param);
    return std::nullopt;
  }
  py::object key = qv::guarded_only(
      {PyExc_ValueError}, [&] { return generate_key(kind, key_length); },
      [](const qv::Caught&) { return py::object(); });
  if (!key) {
    store(codes.error);
    return std::nullopt;
  }
  py::object private_pem = pem_text(key.attr("private_bytes")(
      "encoding"_a = crypto->pem, "format"_a = crypto->pkcs8,
      "encryption_algorithm"_a = crypto->no_encryption()));
  py::object public_pem = pem_text(key.attr("public_key")().attr("public_bytes")(
      "encoding"_a = crypto->pem, "format"_a = crypto->spki));
  return KeyPair{key, private_pem, public_pem};
}

// Run an operation that must never leave a success code behind an exception.
template <class Body>
py::object failing_with_error_code(Body&& body) {
  std::exception_ptr failure;
  try {
    return body();
  } catch (...) {
    failure = qv::caught_or_park();
  }
  store(codes.error);
  std::rethrow_exception(std::move(failure));
}

py::object generate_key_pair(py::handle key_length) {
  return failing_with_error_code([&]() -> py::object {
    std::optional<KeyPair> pair = make_key_pair(key_length);
    if (!pair) return py::str("");
    py::dict out;
    out["private_key"] = pair->private_pem;
    out["public_key"] = pair->public_pem;
    py::object text = crypto->json_dumps(out);
    store(codes.success);
    return text;
  });
}

constexpr const char* kSubjectKeys[] = {
    "COUNTRY_NAME",      "STATE_OR_PROVINCE_NAME", "LOCALITY_NAME", "ORGANIZATION_NAME",
    "ORGANIZATIONAL_UNIT_NAME", "COMMON_NAME",     "EMAIL_ADDRESS",
};

bool is_subject_key(py::handle key) {
  if (!PyUnicode_Check(key.ptr())) return false;
  for (const char* name : kSubjectKeys)
    if (PyUnicode_CompareWithASCIIString(key.ptr(), name) == 0) return true;
  return false;
}

// One name attribute per accepted key of `subject`, in the dictionary's order.
py::list subject_attributes(py::handle subject) {
  py::list attrs;
  if (subject.is_none()) return attrs;
  py::list items(subject.attr("items")());
  for (py::handle item : items) {
    py::handle key = item[py::int_(0)];
    if (!is_subject_key(key)) continue;
    attrs.append(crypto->name_attribute(py::getattr(crypto->name_oid, key), item[py::int_(1)]));
  }
  return attrs;
}

py::object generate_csr(py::handle key_length, py::handle hash_algorithm, py::handle subject) {
  store(codes.error);
  return failing_with_error_code([&]() -> py::object {
    std::optional<KeyPair> pair = make_key_pair(key_length);
    if (!pair) {
      store(codes.invalid_cert);
      return py::str("");
    }
    py::object hash;
    if (!hash_algorithm.is_none())
      hash = qv::guarded_only({PyExc_AttributeError}, [&] { return hash_object(hash_algorithm); },
                              [](const qv::Caught&) { return py::object(); });
    if (!hash) {
      store(codes.invalid_param);
      return py::str("");
    }
    py::list attrs = subject_attributes(subject);
    // A hash that current releases refuse for requests (MD5, SHA-1) is a
    // failed signing like a ValueError.
    py::object csr = qv::guarded_only(
        {PyExc_ValueError, crypto->unsupported_algorithm.ptr()},
        [&] {
          return crypto->csr_builder()
              .attr("subject_name")(crypto->name(attrs))
              .attr("sign")(pair->key, hash);
        },
        [](const qv::Caught&) { return py::object(); });
    if (!csr) {
      store(codes.error);
      return py::str("");
    }
    py::dict out;
    out["private_key"] = pair->private_pem;
    out["public_key"] = pair->public_pem;
    out["csr"] = pem_text(csr.attr("public_bytes")(crypto->pem));
    py::object text = crypto->json_dumps(out);
    store(codes.success);
    return text;
  });
}

// ---- argument binding ----

// A static method bound as a built-in function is: its own texts for a
// wrong call ("sign_pkcs1() takes exactly 4 positional arguments (3 given)").
qv::Signature builtin_signature(std::vector<std::string> names, size_t required,
                                std::vector<py::object> defaults = {}) {
  qv::Signature sig;
  sig.names = std::move(names);
  sig.required = required;
  sig.count_text = qv::CountText::builtin;
  sig.defaults = std::move(defaults);
  return sig;
}

void require_signing_texts(py::handle pfx_file, py::handle pfx_password, py::handle hash_algorithm,
                           py::handle plaintext) {
  qv::require_str(pfx_file, "pfx_file");
  qv::require_str(pfx_password, "pfx_password");
  qv::require_str(hash_algorithm, "hash_algorithm");
  qv::require_str(plaintext, "plaintext");
}

}  // namespace

PYBIND11_MODULE(ulmeric, m) {
  qv::guard_object_base();
  m.doc() = "The crypto core Ulmeric: signatures, certificate reading, key pairs and requests.";
  py::object err = qv::import_attr("quvo.nexiv.fennoq", "ErrCode");
  auto code = [&](const char* name) { return err.attr(name).cast<int>(); };
  codes = {code("WZ_RTN_SUCCESS"), code("WZ_RTN_ERROR"), code("WZ_RTN_INVALID_PARAM"),
           code("WZ_RTN_CERT_NOT_FOUND"), code("WZ_RTN_INVALID_CERT")};
  crypto = load_crypto();

  py::object cls = qv::plain_class(m, "quvo.nexiv.ulmeric", "Ulmeric", py::dict());
  cls.attr("__doc__") = "Crypto core: static methods; each leaves a result code for get_fennoq().";
  using qv::Optional;

  const std::vector<std::string> signing = {"pfx_file", "pfx_password", "hash_algorithm",
                                            "plaintext"};
  qv::def_function(
      cls, "sign_pkcs1", builtin_signature(signing, 4),
      [](py::object file, py::object password, py::object hash, py::object text) {
        require_signing_texts(file, password, hash, text);
        return sign_pkcs1(file, password, hash, text);
      },
      "sign_pkcs1(pfx_file, pfx_password, hash_algorithm, plaintext) -> str\n\n"
      "Base64 RSA PKCS#1 v1.5 signature of the UTF-8 text, or '' on failure.");
  std::vector<std::string> signing_detached = signing;
  signing_detached.push_back("detached");
  qv::def_function(
      cls, "sign_pkcs7", builtin_signature(signing_detached, 4, {py::bool_(false)}),
      [](py::object file, py::object password, py::object hash, py::object text,
         py::object detached) {
        require_signing_texts(file, password, hash, text);
        return sign_pkcs7(file, password, hash, text, detached);
      },
      "sign_pkcs7(pfx_file, pfx_password, hash_algorithm, plaintext, detached=False) -> str\n\n"
      "Base64 DER PKCS#7 signed data (no signed attributes, the signer's certificate),\n"
      "or '' on failure.");
  qv::def_function(
      cls, "parse_cert", builtin_signature({"pfx_file", "pfx_password", "base64_cert"}, 0),
      [](py::object file, py::object password, py::object cert) {
        qv::require_str(file, "pfx_file", Optional::yes);
        qv::require_str(password, "pfx_password", Optional::yes);
        qv::require_str(cert, "base64_cert", Optional::yes);
        return parse_cert(file, password, cert);
      },
      "parse_cert(pfx_file=None, pfx_password=None, base64_cert=None) -> dict\n\n"
      "The main fields of a certificate from a PKCS#12 file or base64 DER text;\n"
      "{} on failure.");
  qv::def_function(
      cls, "generate_key_pair", builtin_signature({"key_length"}, 0),
      [](py::object key_length) {
        qv::require_int(key_length, "key_length", Optional::yes);
        return generate_key_pair(key_length);
      },
      "generate_key_pair(key_length=None) -> str\n\n"
      "JSON with 'private_key' (PKCS#8 PEM) and 'public_key' (PEM): EC for 256, 384,\n"
      "521/512; RSA for 1024, 2048, 3072, 4096. '' on failure.");
  qv::def_function(
      cls, "generate_csr", builtin_signature({"key_length", "hash_algorithm", "subject"}, 0),
      [](py::object key_length, py::object hash, py::object subject) {
        qv::require_int(key_length, "key_length", Optional::yes);
        qv::require_str(hash, "hash_algorithm", Optional::yes);
        qv::require_dict(subject, "subject", Optional::yes);
        return generate_csr(key_length, hash, subject);
      },
      "generate_csr(key_length=None, hash_algorithm=None, subject=None) -> str\n\n"
      "JSON with a new key pair and a PEM certificate request for it; '' on failure.");
  qv::def_function(
      cls, "get_fennoq", builtin_signature({}, 0), [] { return current_code(); },
      "get_fennoq() -> int\n\nThe result code of this thread's last operation (5001 if none).");
}
