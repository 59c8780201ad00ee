// quvo.core.wendrix: the vocabulary of the two TCP channels: frame constants
// (Raw), the quote channel (QuoteSpec) and the trading channel (ServiceSpec)
// with their header layouts and records, and Server.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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
// ---- frame builders ----
//
// Frames are assembled natively into one bytes object. Argument faults fail
// the way the interpreter would fail the same steps written with str methods
// and `struct`: the same exception types and texts, in the same order.

constexpr size_t kMaxBody = 65535;
constexpr char kEnd = '\x0a';
constexpr std::string_view kSpaces14 = "              ";

// Function code that leads the body of an X-product item frame. The body of
// an X-product frame has the 0x01-joined layout of the foreign item frames,
// whose first field is the function code "PT"; the X-product frame uses the
// same code. The callers pass none, so it is fixed here.
constexpr std::string_view kXdataFunction = "PT";

py::object struct_error() {
  return qv::imported("struct", "error");
}

[[noreturn]] void raise_struct_error(const char* text) {
  PyErr_SetString(struct_error().ptr(), text);
  throw py::error_already_set();
}

[[noreturn]] void raise_missing_method(py::handle value, const char* method) {
  throw py::attribute_error("'" + qv::type_name(value) + "' object has no attribute '" +
                            method + "'");
}

bool type_has(py::handle value, const char* name) {
  return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), name) == 1;
}

// A text argument padded on the right with spaces to `width` characters and
// encoded as UTF-8 (width 0: no padding). A value that is not text fails
// where its missing str method would be called.
std::string padded_text(py::handle value, Py_ssize_t width) {
  if (!PyUnicode_Check(value.ptr())) {
    if (width > 0 && !type_has(value, "ljust")) raise_missing_method(value, "ljust");
    raise_missing_method(value, "encode");
  }
  std::string out(qv::utf8_view(value));
  const Py_ssize_t chars = PyUnicode_GET_LENGTH(value.ptr());
  if (chars < width) out.append(static_cast<size_t>(width - chars), ' ');
  return out;
}

// Body bytes held for the duration of a build (any bytes-like object, as
// concatenation to bytes takes). The length is tested first, as the length
// field is written before the body is appended.
class BodyBytes {
 public:
  explicit BodyBytes(py::handle value) {
    if (PyObject_CheckBuffer(value.ptr())) {
      if (PyObject_GetBuffer(value.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
      if (static_cast<size_t>(view_.len) > kMaxBody) {
        // No destructor runs for a constructor that throws: let go of the
        // buffer here, or a refused bytearray could never be resized again.
        PyBuffer_Release(&view_);
        too_long();
      }
      held_ = true;
      return;
    }
    const Py_ssize_t n = PyObject_Length(value.ptr());
    if (n < 0) throw py::error_already_set();
    if (static_cast<size_t>(n) > kMaxBody) too_long();
    deferred_error_ = "can't concat " + qv::type_name(value) + " to bytes";
  }
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  ~BodyBytes() {
    if (held_) PyBuffer_Release(&view_);
  }
  // The bytes, or the concatenation error of a value that has none.
  std::string_view bytes() const {
    if (!held_) throw py::type_error(deferred_error_);
    return {static_cast<const char*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  [[noreturn]] static void too_long() { raise_struct_error("'H' format requires 0 <= number <= 65535"); }
  Py_buffer view_{};
  bool held_ = false;
  std::string deferred_error_;
};

void require_body_length(size_t n) {
  if (n > kMaxBody) raise_struct_error("'H' format requires 0 <= number <= 65535");
}

// The one head byte of a quote frame: exactly one byte of a bytes object.
char head_byte(py::handle format) {
  if (!PyBytes_Check(format.ptr()) || PyBytes_GET_SIZE(format.ptr()) != 1)
    raise_struct_error("char format requires a bytes object of length 1");
  return PyBytes_AS_STRING(format.ptr())[0];
}

using HeaderBytes = std::array<char, kHeaderLength>;

// Writes header fields one after another into a 50-byte header.
class HeaderWriter {
 public:
  explicit HeaderWriter(char head) { h_[0] = head; }
  // A field of fixed width: the value cut to the width, or padded with zero
  // bytes as the packing does (the builders hand in space-padded values).
  HeaderWriter& field(std::string_view value, size_t width) {
    const size_t n = std::min(value.size(), width);
    std::copy_n(value.data(), n, h_.data() + pos_);
    std::fill_n(h_.data() + pos_ + n, width - n, '\0');
    pos_ += width;
    return *this;
  }
  HeaderWriter& fill(char c, size_t width) {
    std::fill_n(h_.data() + pos_, width, c);
    pos_ += width;
    return *this;
  }
  // The body length, most significant byte first; completes the header.
  const HeaderBytes& length(size_t n) {
    h_[kHeaderLength - 2] = static_cast<char>((n >> 8) & 0xFF);
    h_[kHeaderLength - 1] = static_cast<char>(n & 0xFF);
    return h_;
  }

 private:
  HeaderBytes h_{};
  size_t pos_ = 1;
};

// Header, body and terminator as one new bytes object.
py::bytes frame_bytes(const HeaderBytes& header, std::string_view body) {
  const Py_ssize_t size = static_cast<Py_ssize_t>(kHeaderLength + body.size() + 1);
  PyObject* obj = PyBytes_FromStringAndSize(nullptr, size);
  if (!obj) throw py::error_already_set();
  char* out = PyBytes_AS_STRING(obj);
  std::copy(header.begin(), header.end(), out);
  std::copy(body.begin(), body.end(), out + kHeaderLength);
  out[size - 1] = kEnd;
  return py::reinterpret_steal<py::bytes>(obj);
}

using MessageTime = std::array<char, 9>;
std::string_view as_view(const MessageTime& t) { return {t.data(), t.size()}; }

// Quote header: head, message time, old and new sequence (spaces), user id
// (cut to 20 bytes), body length.
const HeaderBytes& quote_header(HeaderWriter& w, const MessageTime& time,
                                std::string_view userid, size_t body_len) {
  return w.field(as_view(time), 9).fill(' ', 18).field(userid, 20).length(body_len);
}

// Trading header: head, message time, sequence, function, system code,
// return code, encode flag, data field, body length.
const HeaderBytes& service_header(HeaderWriter& w, const MessageTime& time, std::string_view seq,
                                  std::string_view function, std::string_view systemcode,
                                  char encode, size_t body_len) {
  return w.field(as_view(time), 9)
      .field(seq, 10)
      .field(function, 3)
      .field(systemcode, 3)
      .field("0000000", 7)
      .fill(encode, 1)
      .fill(' ', 14)
      .length(body_len);
}

// The message time followed by one space: the sequence of heartbeat and
// service frames.
std::string time_seq(const MessageTime& time) { return std::string(as_view(time)) + ' '; }

// Text fields joined by the byte 0x01, none padded, after an optional
// leading field.
std::string joined_fields(std::initializer_list<py::handle> fields,
                          std::optional<std::string_view> first = std::nullopt) {
  std::string body;
  if (first) body.append(*first);
  bool lead = !first;
  for (py::handle f : fields) {
    if (!lead) body.push_back('\x01');
    body.append(padded_text(f, 0));
    lead = false;
  }
  return body;
}

// A quote item frame: the body is known, the head byte comes from the
// caller and is tested when the header is packed (after the length).
py::bytes quote_item_frame(py::handle format, const MessageTime& time, std::string_view user,
                           const std::string& body) {
  require_body_length(body.size());
  HeaderWriter w(head_byte(format));
  return frame_bytes(quote_header(w, time, user, body.size()), body);
}

py::bytes quote_empty_frame(char head, py::handle userid) {
  const MessageTime time = qv::message_time();
  const std::string user = padded_text(userid, 20);
  HeaderWriter w(head);
  return frame_bytes(quote_header(w, time, user, 0), {});
}

py::bytes quote_connecting(py::handle userid) { return quote_empty_frame('\x01', userid); }

py::bytes quote_alive(py::handle userid) { return quote_empty_frame('\x13', userid); }

py::bytes quote_data(py::handle userid, py::handle format, py::handle type,
                     py::handle productkind, py::handle productid) {
  const MessageTime time = qv::message_time();
  const std::string user = padded_text(userid, 20);
  std::string body = padded_text(type, 2);
  body += padded_text(productkind, 1);
  body += padded_text(productid, 20);
  return quote_item_frame(format, time, user, body);
}

py::bytes quote_xdata(py::handle userid, py::handle format, py::handle type,
                      py::handle productkind, py::handle productid) {
  const MessageTime time = qv::message_time();
  const std::string user = padded_text(userid, 20);
  const std::string body = joined_fields({type, productkind, productid}, kXdataFunction);
  return quote_item_frame(format, time, user, body);
}

py::bytes quote_kaspel(py::handle userid, py::handle format, py::handle function,
                       py::handle exchage, py::handle symbol, py::handle ym, py::handle cp,
                       py::handle strike) {
  const MessageTime time = qv::message_time();
  const std::string user = padded_text(userid, 20);
  const std::string body = joined_fields({function, exchage, symbol, ym, cp, strike});
  return quote_item_frame(format, time, user, body);
}

// A service message with the trading header layout, head 0x11, untransformed.
py::bytes quote_msg(py::handle systemcode, py::handle function, py::handle body) {
  const MessageTime time = qv::message_time();
  const std::string fn = padded_text(function, 3);
  const std::string sc = padded_text(systemcode, 3);
  BodyBytes b(body);
  const std::string_view bytes = b.bytes();
  HeaderWriter w('\x11');
  return frame_bytes(service_header(w, time, time_seq(time), fn, sc, '0', bytes.size()), bytes);
}

py::object transform_left(py::bytes frame) {
  return qv::imported("quvo.core.common", "Common").attr("bit_array_to_shift_left")(kHeaderLength, frame);
}

py::object service_connecting(py::handle userid) {
  const MessageTime time = qv::message_time();
  BodyBytes id(userid);
  const std::string_view bytes = id.bytes();
  HeaderWriter w('\x01');
  return transform_left(
      frame_bytes(service_header(w, time, "0         ", "   ", "API", '1', bytes.size()), bytes));
}

py::bytes service_alive() {
  const MessageTime time = qv::message_time();
  HeaderWriter w('\x13');
  return frame_bytes(service_header(w, time, time_seq(time), "   ", "API", '0', 0), {});
}

// The sequence field: bytes or bytearray padded with spaces to 10 bytes.
std::string padded_seq(py::handle seq) {
  if (!PyBytes_Check(seq.ptr()) && !PyByteArray_Check(seq.ptr())) {
    if (!type_has(seq, "ljust")) raise_missing_method(seq, "ljust");
    return {};  // refused when the header is packed
  }
  std::string out = PyBytes_Check(seq.ptr())
                        ? std::string(PyBytes_AS_STRING(seq.ptr()), PyBytes_GET_SIZE(seq.ptr()))
                        : std::string(PyByteArray_AS_STRING(seq.ptr()), PyByteArray_GET_SIZE(seq.ptr()));
  if (out.size() < 10) out.append(10 - out.size(), ' ');
  return out;
}

py::tuple service_msg(py::handle function, py::handle seq, py::handle body) {
  const MessageTime time = qv::message_time();
  const std::string sq = padded_seq(seq);
  const std::string fn = padded_text(function, 3);
  BodyBytes b(body);
  if (!PyBytes_Check(seq.ptr()) && !PyByteArray_Check(seq.ptr()))
    raise_struct_error("argument for 's' must be a bytes object");
  const std::string_view bytes = b.bytes();
  HeaderWriter w('0');
  py::bytes plain = frame_bytes(service_header(w, time, sq, fn, "API", '1', bytes.size()), bytes);
  py::object sent = transform_left(plain);
  return py::make_tuple(sent, plain);
}

// A static builder f(params...) of `cls`.
template <class F>
void def_builder(py::handle cls, const char* name, const std::vector<std::string>& params, F f,
                 const char* doc = nullptr) {
  qv::def_function(cls, name, qv::signature_of(cls, name, params), f, doc);
}

void define_quote_builders(py::object quote_cls) {
  def_builder(quote_cls, "connecting", {"userid"}, &quote_connecting,
              "產生connecting電文\n\nArg:\nuserid:登入id ");
  def_builder(quote_cls, "alive", {"userid"}, &quote_alive,
              "產生alive電文\n\nArg:\nuserid:登入id ");
  def_builder(quote_cls, "msg", {"systemcode", "function", "body"}, &quote_msg,
              "產生傳輸電文\n\nArg:\nsystemcode:應用系統代碼\nfunction:功能代碼\nbody:bytes");
  def_builder(quote_cls, "data", {"userid", "format", "type", "productkind", "productid"},
              &quote_data);
  def_builder(quote_cls, "xdata", {"userid", "format", "type", "productkind", "productid"},
              &quote_xdata);
  def_builder(quote_cls, "kaspel",
              {"userid", "format", "function", "exchage", "symbol", "Ym", "cp", "strike"},
              &quote_kaspel);
}

void define_service_builders(py::object service_cls) {
  def_builder(service_cls, "connecting", {"userid"}, &service_connecting);
  def_builder(service_cls, "alive", {}, &service_alive);
  def_builder(service_cls, "msg", {"function", "seq", "body"}, &service_msg);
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
  def_builder(raw, "get_body_len", {"buffer"}, &get_body_len);
  return raw;
}

py::object define_quote_channel(py::module_& m) {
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
  py::object quote_cls = qv::plain_class(m, "quvo.core.wendrix", "QuoteSpec", a);
  qv::bind_record<QuoteHeaderTag>(quote_cls, "Header",
                                  {{"head", "any"}, {"messagetime", "any"}, {"oldseq", "any"},
                                   {"newseq", "any"}, {"userid", "any"}, {"length", "any"}});
  py::dict data_ns;
  py::dict annotations;
  annotations["type"] = "any";
  annotations["productkind"] = "any";
  annotations["productid"] = "any";
  data_ns["__annotations__"] = annotations;
  qv::plain_class(quote_cls, "quvo.core.wendrix", "Data", data_ns, "QuoteSpec.Data");
  define_quote_builders(quote_cls);
  return quote_cls;
}

py::object define_trading_channel(py::module_& m) {
  py::dict a;
  a["KOVRIN_ORDER"] = "200";
  a["KOVRIN_RERLY"] = "300";
  a["KOVRIN_MATCH"] = "301";
  a["SARNEL_ORDER"] = "210";
  a["SARNEL_RERLY"] = "310";
  a["SARNEL_MATCH"] = "311";
  a["HEADER_FORMAT"] = "c9s10s3s3s7sc14sh";
  a["SYSTEMCODE"] = "API";
  py::object service_cls = qv::plain_class(m, "quvo.core.wendrix", "ServiceSpec", a);
  qv::bind_record<ServiceHeaderTag>(
      service_cls, "Header",
      {{"head", "any"}, {"messagetime", "any"}, {"seq", "any"}, {"function", "any"},
       {"systemcode", "any"}, {"returnCode", "any"}, {"encode", "any"}, {"data", "any"},
       {"length", "any"}});
  define_service_builders(service_cls);
  return service_cls;
}

// Server: a plain record of the three entries of a dict, in this order.
void define_server(py::module_& m) {
  py::object cls = qv::bind_keyed_record(m, "quvo.core.wendrix", "Server",
                                         "One named server: name, ip, port.",
                                         {"name", "ip", "port"});
  qv::def_method<0>(cls, "__repr__", {}, [](py::handle s) {
    return "Server(name=" + std::string(qv::repr_of(s.attr("name"))) + ", ip=" +
           std::string(qv::repr_of(s.attr("ip"))) + ", port=" + std::string(qv::repr_of(s.attr("port"))) +
           ")";
  });
}

}  // namespace

PYBIND11_MODULE(wendrix, m) {
  qv::guard_object_base();
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Frame layouts, constants and builders of the quote and trading channels.";
  qv::import_public_names(m, "quvo.core.common");
  m.attr("dataclass") = qv::import_attr("dataclasses", "dataclass");
  m.attr("datetime") = qv::import_attr("datetime", "datetime");
  m.attr("struct") = qv::import_module("struct");
  m.attr("sys") = qv::import_module("sys");
  define_raw(m);
  define_quote_channel(m);
  define_trading_channel(m);
  define_server(m);
}
