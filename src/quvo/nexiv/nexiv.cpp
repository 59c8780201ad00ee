// quvo.nexiv.nexiv: the crypto facade Nexiv. Each static method checks its
// arguments' exact types, calls the core method of the same name on Ulmeric
// with every parameter positionally, and checks the type of the result. It
// converts nothing, catches nothing and keeps no state; the result codes stay
// per thread in the core.
#include <cstdio>
#include <string>
#include <vector>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

// What a parameter or a result must be exactly; `any` is not tested.
enum class Kind { any, str, int_, dict };

PyTypeObject* type_of(Kind kind) {
  switch (kind) {
    case Kind::str: return &PyUnicode_Type;
    case Kind::int_: return &PyLong_Type;
    case Kind::dict: return &PyDict_Type;
    default: return nullptr;
  }
}

struct Param {
  const char* name;
  Kind kind;
  qv::Optional optional;
};

struct Method {
  const char* name;
  std::vector<Param> params;
  size_t required;
  Kind result;
  const char* doc;
};

const std::vector<Method>& methods() {
  using qv::Optional;
  static const std::vector<Method> table = {
      {"sign_pkcs1",
       {{"pfx_file", Kind::str, Optional::no},
        {"pfx_password", Kind::str, Optional::no},
        {"hash_algorithm", Kind::str, Optional::no},
        {"plaintext", Kind::str, Optional::no}},
       4, Kind::str,
       "sign_pkcs1(pfx_file: str, pfx_password: str, hash_algorithm: str, plaintext: str) -> str"},
      {"sign_pkcs7",
       {{"pfx_file", Kind::str, Optional::no},
        {"pfx_password", Kind::str, Optional::no},
        {"hash_algorithm", Kind::str, Optional::no},
        {"plaintext", Kind::str, Optional::no},
        {"detached", Kind::any, Optional::yes}},
       4, Kind::str,
       "sign_pkcs7(pfx_file: str, pfx_password: str, hash_algorithm: str, plaintext: str, "
       "detached: bool = False) -> str"},
      {"parse_cert",
       {{"pfx_file", Kind::str, Optional::yes},
        {"pfx_password", Kind::str, Optional::yes},
        {"base64_cert", Kind::str, Optional::yes}},
       0, Kind::dict,
       "parse_cert(pfx_file: Optional[str] = None, pfx_password: Optional[str] = None, "
       "base64_cert: Optional[str] = None) -> dict"},
      {"generate_key_pair",
       {{"key_length", Kind::int_, Optional::yes}},
       0, Kind::str,
       "generate_key_pair(key_length: Optional[int] = None) -> str"},
      {"generate_csr",
       {{"key_length", Kind::int_, Optional::yes},
        {"hash_algorithm", Kind::str, Optional::yes},
        {"subject", Kind::dict, Optional::yes}},
       0, Kind::str,
       "generate_csr(key_length: Optional[int] = None, hash_algorithm: Optional[str] = None, "
       "subject: Optional[dict] = None) -> str"},
      {"get_fennoq", {}, 0, Kind::int_, "get_fennoq() -> int"},
  };
  return table;
}

const py::object& core_class() {
  return qv::imported("quvo.nexiv.ulmeric", "Ulmeric");
}

// "Expected %s, got %.200s" unless the result is exactly of `kind` or None.
void check_result(Kind kind, py::handle result) {
  PyTypeObject* type = type_of(kind);
  if (!type || result.is_none() || Py_TYPE(result.ptr()) == type) return;
  char buf[300];
  std::snprintf(buf, sizeof buf, "Expected %s, got %.200s", type->tp_name,
                Py_TYPE(result.ptr())->tp_name);
  throw py::type_error(buf);
}

// Bound as a built-in function is: its own texts for a wrong call.
qv::Signature signature_of(const Method& method) {
  qv::Signature sig;
  for (const Param& p : method.params) sig.names.push_back(p.name);
  sig.required = method.required;
  sig.count_text = qv::CountText::builtin;
  // Only sign_pkcs7 has a default besides None: detached=False.
  if (method.params.size() > method.required && method.params[method.required].kind == Kind::any)
    sig.defaults.push_back(py::bool_(false));
  return sig;
}

py::object forward(const Method& method, const py::handle* values) {
  py::tuple positional(method.params.size());
  for (size_t i = 0; i < method.params.size(); ++i) {
    const Param& p = method.params[i];
    if (PyTypeObject* type = type_of(p.kind)) qv::require_type(values[i], p.name, type, p.optional);
    positional[i] = py::reinterpret_borrow<py::object>(values[i]);
  }
  py::object result = core_class().attr(method.name)(*positional);
  check_result(method.result, result);
  return result;
}

}  // namespace

PYBIND11_MODULE(nexiv, m) {
  qv::guard_object_base();
  m.doc() = "The crypto facade Nexiv, forwarding to the core Ulmeric.";
  core_class();  // the core is loaded with the facade
  py::object cls = qv::plain_class(m, "quvo.nexiv.nexiv", "Nexiv", py::dict());
  cls.attr("__doc__") =
      "Crypto facade: checks argument and result types and forwards to Ulmeric.";
  for (const Method& method : methods()) {
    qv::def_function(
        cls, method.name, signature_of(method),
        qv::NativeFunction::Body(
            [&method](py::handle, const py::handle* values) { return forward(method, values); }),
        method.doc);
  }
}
