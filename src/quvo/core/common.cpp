// quvo.core.common: conversions, product codes and the trading-frame
// transform, called on the class `Common` from many threads at once.
//
// Trading-frame transform: the body (the bytes between the header and the
// terminator) is taken as one bit string and rotated by one bit, left before
// sending and right after receiving. Header and terminator are untouched and
// the length is kept, so the two are exact inverses of each other.
//
// Product kinds of domestic ids: "1" a future ("TXFL6": product, month
// letter A-L, last digit of the year; the X forms "TXFX6", "MXFX6A",
// "TXFLX6"), "2" an option ("TXO18000L6": product, strike, month letter A-L
// for a call or M-X for a put, year digit; "TXO18000LX6" as X form), "3" a
// calendar spread of futures ("TXFL6/A7", "TXFLX6/AX7"). Any other id raises
// ValueError naming it; the callers fail only the operation that asked.
//
// Numbers: see qv/numbers.hpp (surrounding blanks and line ends ignored, an
// empty field is 0, anything else that is not a number raises ValueError).
//
// Symbol check: a foreign (exchange, symbol) pair is allowed only when it is
// in the foreign product catalogue loaded at login, Yorvasts.Yorvasts of
// quvo.product.yorvast, keyed "exchange|symbol".
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "qv/qv.hpp"
#include "qv/transform.hpp"

namespace py = pybind11;

namespace {

using qv::parse_float;
using qv::parse_number;
using qv::strip;

// ---- trading-frame transform ----

struct FrameParts {
  size_t body_begin;
  size_t body_size;
};

FrameParts frame_parts(py::handle header_len, py::handle frame) {
  qv::require_int(header_len, "header_len");
  qv::require_bytes(frame, "frame");
  const long long hl = header_len.cast<long long>();
  const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(frame.ptr()));
  if (hl < 0 || static_cast<size_t>(hl) + 1 > size)
    throw py::value_error("frame of " + std::to_string(size) +
                          " bytes is shorter than its header and terminator");
  return {static_cast<size_t>(hl), size - static_cast<size_t>(hl) - 1};
}

py::bytes rotate_body(py::handle header_len, py::handle frame, bool left) {
  const FrameParts p = frame_parts(header_len, frame);
  const std::string_view in = qv::bytes_view(frame);
  PyObject* out_obj = PyBytes_FromStringAndSize(in.data(), static_cast<Py_ssize_t>(in.size()));
  if (!out_obj) throw py::error_already_set();
  py::bytes out = py::reinterpret_steal<py::bytes>(out_obj);
  const auto* b = reinterpret_cast<const unsigned char*>(in.data()) + p.body_begin;
  auto* o = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(out_obj)) + p.body_begin;
  if (left)
    qv::rotate_body_left(b, o, p.body_size);
  else
    qv::rotate_body_right(b, o, p.body_size);
  return out;
}

// ---- product codes ----

constexpr const char* kFuture = "1";
constexpr const char* kOption = "2";
constexpr const char* kSpread = "3";

bool is_product_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Month letters: A-L for futures and calls, M-X for puts.
bool is_call_month(char c) { return c >= 'A' && c <= 'L'; }
bool is_month(char c) { return c >= 'A' && c <= 'X'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// What follows a future's product code: the contract code, the year digit
// and, for the X forms, an optional series letter. Contract codes: a month
// letter ("TXFL6"), "X" ("TXFX6", "MXFX6A") or a month letter and "X"
// ("TXFLX6").
bool is_future_tail(std::string_view t) {
  if (t.size() >= 2 && t[0] == 'X' && is_digit(t[1]))
    return t.size() == 2 || (t.size() == 3 && is_upper(t[2]));
  if (t.size() >= 3 && is_call_month(t[0]) && t[1] == 'X' && is_digit(t[2]))
    return t.size() == 3 || (t.size() == 4 && is_upper(t[3]));
  return t.size() == 2 && is_call_month(t[0]) && is_digit(t[1]);
}

bool has_product_code(std::string_view s) {
  return s.size() > 3 && is_product_char(s[0]) && is_product_char(s[1]) && is_product_char(s[2]);
}

bool is_future_id(std::string_view s) { return has_product_code(s) && is_future_tail(s.substr(3)); }

bool is_spread_id(std::string_view s) {
  const size_t slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view near = s.substr(0, slash), far = s.substr(slash + 1);
  return is_future_id(near) && is_future_tail(far);
}

// Product code, strike digits, month letter (A-L call, M-X put), an optional
// "X", the year digit and an optional series letter after an "X".
bool is_option_id(std::string_view s) {
  if (!has_product_code(s)) return false;
  size_t i = 3;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i - 3 < 3 || i - 3 > 6 || i >= s.size() || !is_month(s[i])) return false;
  std::string_view t = s.substr(i + 1);
  if (t.size() == 1) return is_digit(t[0]);
  if (t.size() < 2 || t[0] != 'X' || !is_digit(t[1])) return false;
  return t.size() == 2 || (t.size() == 3 && is_upper(t[2]));
}

py::str get_productkind(py::handle productid) {
  qv::require_str(productid, "productid");
  const std::string_view id = strip(qv::utf8_view(productid));
  if (is_future_id(id)) return py::str(kFuture);
  if (is_spread_id(id)) return py::str(kSpread);
  if (is_option_id(id)) return py::str(kOption);
  throw py::value_error("unknown product id: " + std::string(qv::repr_of(productid)));
}

// "202612" (year and month) to the month letter and the year digit.
std::pair<int, char> month_code(py::handle month_obj) {
  qv::require_str(month_obj, "month");
  const std::string_view m = strip(qv::utf8_view(month_obj));
  bool ok = m.size() == 6;
  for (char c : m) ok = ok && is_digit(c);
  const int mm = ok ? (m[4] - '0') * 10 + (m[5] - '0') : 0;
  if (!ok || mm < 1 || mm > 12)
    throw py::value_error("month must be YYYYMM: " + std::string(qv::repr_of(month_obj)));
  return {mm, m[3]};
}

std::string strike_text(py::handle strike) {
  const double d = parse_float(strike).cast<double>();
  if (!std::isfinite(d) || d < 0)
    throw py::value_error("strike price must be a finite positive number");
  // An integral strike as its exact decimal digits, however large (a double
  // reaches 309 digits; a cast to a 64-bit integer would overflow).
  char buf[320];
  if (d == std::floor(d))
    std::snprintf(buf, sizeof buf, "%.0f", d + 0.0);  // + 0.0: -0.0 shows as "0"
  else
    std::snprintf(buf, sizeof buf, "%.10g", d);
  return buf;
}

// get_productid(product, _, month, _, call_put, _, strike, _, _, _)
py::tuple get_productid(py::handle product, py::handle, py::handle month, py::handle,
                        py::handle call_put, py::handle, py::handle strike, py::handle,
                        py::handle, py::handle) {
  qv::require_str(product, "product");
  qv::require_str(call_put, "call_put");
  const std::string prod(strip(qv::utf8_view(product)));
  if (prod.empty()) throw py::value_error("product must not be empty");
  const auto [mm, year_digit] = month_code(month);
  const std::string_view cp = strip(qv::utf8_view(call_put));
  std::string id = prod;
  if (cp.empty()) {
    id += static_cast<char>('A' + mm - 1);
    id += year_digit;
    return py::make_tuple(py::str(kFuture), py::str(id));
  }
  if (cp != "C" && cp != "P")
    throw py::value_error("call_put must be C, P or blank: " + std::string(qv::repr_of(call_put)));
  id += strike_text(strike);
  id += static_cast<char>((cp == "C" ? 'A' : 'M') + mm - 1);
  id += year_digit;
  return py::make_tuple(py::str(kOption), py::str(id));
}

// ---- symbol rights ----

// check_symbol(exchange, symbol): True when the pair is in the foreign product
// catalogue. The catalogue dictionary is read at every call, so what login
// loads later is seen; an empty catalogue refuses every symbol.
bool check_symbol(py::handle exchange, py::handle symbol) {
  qv::require_str(exchange, "exchange");
  qv::require_str(symbol, "symbol");
  const py::object& holder = qv::imported("quvo.product.yorvast", "Yorvasts");
  py::object catalogue = holder.attr("Yorvasts");
  std::string key(qv::utf8_view(exchange));
  key += '|';
  key += qv::utf8_view(symbol);
  const int found = PySequence_Contains(catalogue.ptr(), qv::to_str(key).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

}  // namespace

PYBIND11_MODULE(common, m) {
  qv::guard_object_base();
  m.doc() = "Common functions: number parsing, product codes, trading-frame transform.";
  py::object cls = qv::plain_class(m, "quvo.core.common", "Common", py::dict());
  // Callers pass every argument by position.
  auto def = [&](const char* name, std::vector<std::string> params, auto f) {
    qv::Signature sig = qv::signature_of(cls, name, params);
    sig.positional_only = params.size();
    qv::def_function(cls, name, std::move(sig), f);
  };
  def("bit_array_to_shift_left", {"header_length", "frame"},
      [](py::handle hl, py::handle frame) { return rotate_body(hl, frame, true); });
  def("bit_array_to_shift_right", {"header_length", "frame"},
      [](py::handle hl, py::handle frame) { return rotate_body(hl, frame, false); });
  def("parse_float", {"value"}, &parse_float);
  def("parse_number", {"value"}, &parse_number);
  def("get_productkind", {"productid"}, &get_productkind);
  def("get_productid",
      {"product", "arg1", "month", "arg3", "call_put", "arg5", "strike_price", "arg7", "arg8",
       "arg9"},
      &get_productid);
  def("check_symbol", {"exchange", "symbol"}, &check_symbol);
}
