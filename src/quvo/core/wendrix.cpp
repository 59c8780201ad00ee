// quvo.core.wendrix: the vocabulary of the two TCP channels: frame constants
// (Raw), the quote channel (QuoteSpec) and the trading channel (ServiceSpec)
// with their header layouts and records, and Server.
#include <string>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

constexpr int kHeaderLength = 50;

struct ServiceHeaderTag {};
struct QuoteHeaderTag {};

py::bytes byte1(char c) { return qv::to_bytes(std::string_view(&c, 1)); }

// Body length from bytes 48 and 49, most significant first.
int get_body_len(py::handle buffer) {
  Py_buffer view;
  if (PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
  const auto* p = static_cast<const unsigned char*>(view.buf);
  const Py_ssize_t n = view.len;
  if (n < kHeaderLength) {
    PyBuffer_Release(&view);
    throw py::index_error("index out of range");
  }
  const int len = (p[kHeaderLength - 2] << 8) | p[kHeaderLength - 1];
  PyBuffer_Release(&view);
  return len;
}

// A named server of a server list; the values are kept as they come.
struct Server {
  py::object name, ip, port;
};

void import_public_names(py::module_& m, const char* module_name) {
  py::module_ src = py::module_::import(module_name);
  py::dict ns = src.attr("__dict__");
  if (py::hasattr(src, "__all__")) {
    for (auto name : src.attr("__all__")) m.attr(name) = ns[name];
    return;
  }
  for (auto item : ns) {
    std::string name = py::str(item.first);
    if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
  }
}

py::object define_raw(py::module_& m) {
  py::dict a;
  a["HEADER_LENGTH"] = kHeaderLength;
  a["END_LENGTH"] = 1;
  a["HEAD_CONNECTING"] = byte1('\x01');
  a["HEAD_CONNECTED"] = byte1('\x02');
  a["HEAD_ALIVE"] = byte1('\x13');
  a["HEAD_MSG"] = byte1('\x11');
  a["HEAD_VIPMSG"] = byte1('0');
  a["END"] = byte1('\x0a');
  py::object raw = qv::plain_class(m, "quvo.core.wendrix", "Raw", a);
  qv::add_static(raw, "get_body_len", &get_body_len, py::arg("buffer"));
  return raw;
}

py::object define_quote_spec(py::module_& m) {
  py::dict a;
  a["HEADER_FORMAT"] = "c9s9s9s20s2s";
  a["DATA_FORMAT"] = "2s1s20s";
  a["REG_ITEM"] = byte1(' ');
  a["UNREG_ITEM"] = byte1('!');
  a["HEAD_REAL"] = byte1('#');
  a["HEAD_QUERY"] = byte1('$');
  a["FREG_ITEM"] = byte1('P');
  a["FUNREG_ITEM"] = byte1('Q');
  a["FHEAD_REAL"] = byte1('R');
  a["FHEAD_QUERY"] = byte1('S');
  a["SPLIT_CODE"] = py::str("\x01");
  py::object spec = qv::plain_class(m, "quvo.core.wendrix", "QuoteSpec", a);
  qv::bind_record<QuoteHeaderTag>(spec, "Header",
                                  {"head", "messagetime", "oldseq", "newseq", "userid", "length"},
                                  "Header(head, messagetime, oldseq, newseq, userid, length)");
  py::dict data_ns;
  py::dict annotations;
  annotations["type"] = "any";
  annotations["productkind"] = "any";
  annotations["productid"] = "any";
  data_ns["__annotations__"] = annotations;
  qv::plain_class(spec, "quvo.core.wendrix", "Data", data_ns, "QuoteSpec.Data");
  return spec;
}

py::object define_service_spec(py::module_& m) {
  py::dict a;
  a["KOVRIN_ORDER"] = "200";
  a["KOVRIN_RERLY"] = "300";
  a["KOVRIN_MATCH"] = "301";
  a["SARNEL_ORDER"] = "210";
  a["SARNEL_RERLY"] = "310";
  a["SARNEL_MATCH"] = "311";
  a["HEADER_FORMAT"] = "c9s10s3s3s7sc14sh";
  a["SYSTEMCODE"] = "API";
  py::object spec = qv::plain_class(m, "quvo.core.wendrix", "ServiceSpec", a);
  qv::bind_record<ServiceHeaderTag>(
      spec, "Header",
      {"head", "messagetime", "seq", "function", "systemcode", "returnCode", "encode", "data",
       "length"},
      "Header(head, messagetime, seq, function, systemcode, returnCode, encode, data, length)");
  return spec;
}

void define_server(py::module_& m) {
  py::class_<Server>(m, "Server", py::dynamic_attr(), "One named server: name, ip, port.")
      .def(py::init([](py::handle data) {
             qv::require_dict(data, "data");
             auto s = std::make_unique<Server>();
             py::dict d = py::reinterpret_borrow<py::dict>(data);
             s->name = d["name"];
             s->ip = d["ip"];
             s->port = d["port"];
             return s;
           }),
           py::arg("data"))
      .def_readwrite("name", &Server::name)
      .def_readwrite("ip", &Server::ip)
      .def_readwrite("port", &Server::port)
      .def("__repr__", [](const Server& s) {
        return "Server(name=" + std::string(py::repr(s.name)) + ", ip=" +
               std::string(py::repr(s.ip)) + ", port=" + std::string(py::repr(s.port)) + ")";
      });
}

}  // namespace

PYBIND11_MODULE(wendrix, m) {
  m.doc() = "Frame layouts, constants and builders of the quote and trading channels.";
  import_public_names(m, "quvo.core.common");
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("datetime") = qv::import_attr("datetime", "datetime");
  m.attr("struct") = py::module_::import("struct");
  m.attr("sys") = py::module_::import("sys");
  define_raw(m);
  define_quote_spec(m);
  define_service_spec(m);
  define_server(m);
}
