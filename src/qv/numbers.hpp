// Number fields of the wire formats and account rows, as text to number.
//
// Surrounding blanks and line ends are ignored; an empty field is 0
// (parse_number) or 0.0 (parse_float); anything else that is not a number
// raises ValueError. A value that already is an int or a float is taken as
// such. These are the conversions of Common.parse_float/parse_number; record
// modules call them directly so a record is built without a round trip
// through the interpreter per field.
#pragma once

#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "qv/args.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {

inline bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A whole number of up to 15 digits, optionally negative, is exact as a
// double: read digit by digit, far cheaper than the general conversion (the
// display factors of every tick are such numbers). "-0" gives -0.0.
inline bool parse_small_integer(std::string_view s, double& out) {
  const bool negative = !s.empty() && s.front() == '-';
  if (negative) s.remove_prefix(1);
  if (s.empty() || s.size() > 15) return false;
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = negative ? -static_cast<double>(n) : static_cast<double>(n);
  return true;
}

// One sign at most: "+1" and "-1", never "+-1".
inline bool parse_double(std::string_view s, double& out) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return false;
  }
  if (s.empty() || s.front() == '+') return false;
  if (parse_small_integer(s, out)) return true;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

[[noreturn]] inline void malformed_number(const char* what, py::handle value) {
  throw py::value_error(std::string("could not convert to ") + what + ": " +
                        std::string(qv::repr_of(value)));
}

inline py::object steal_or_throw(PyObject* o) {
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

}  // namespace detail

// `s` without blanks and line ends at either end.
inline std::string_view strip(std::string_view s) {
  while (!s.empty() && detail::is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && detail::is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// A price or factor field as a float.
inline py::object parse_float(py::handle value) {
  if (PyFloat_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyLong_CheckExact(value.ptr())) {
    const double d = PyLong_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return detail::steal_or_throw(PyFloat_FromDouble(d));
  }
  require_str(value, "value");
  const std::string_view s = strip(utf8_view(value));
  double d = 0;
  if (!s.empty() && !detail::parse_double(s, d)) detail::malformed_number("float", value);
  return detail::steal_or_throw(PyFloat_FromDouble(d));
}

// A quantity field as an int.
inline py::object parse_number(py::handle value) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyFloat_CheckExact(value.ptr())) {
    const double d = PyFloat_AS_DOUBLE(value.ptr());
    if (!std::isfinite(d) || d != std::floor(d)) detail::malformed_number("integer", value);
    return detail::steal_or_throw(PyLong_FromDouble(d));
  }
  require_str(value, "value");
  const std::string_view s = strip(utf8_view(value));
  if (s.empty()) return detail::steal_or_throw(PyLong_FromLong(0));
  std::string_view digits = s;
  if (digits.front() == '+') digits.remove_prefix(1);
  long long n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  const bool one_sign = !digits.empty() && digits.front() != '+' &&
                        !(digits.front() == '-' && digits.size() < s.size());
  if (one_sign && ec == std::errc() &&
      ptr == digits.data() + digits.size())
    return detail::steal_or_throw(PyLong_FromLongLong(n));
  // Integral decimals ("12.0") and integers beyond 64 bits.
  double d = 0;
  if (detail::parse_double(s, d) && std::isfinite(d) && d == std::floor(d)) {
    if (s.find_first_of(".eE") == std::string_view::npos) {
      const std::string text(s);
      if (PyObject* big = PyLong_FromString(text.c_str(), nullptr, 10))
        return py::reinterpret_steal<py::object>(big);
      PyErr_Clear();
    }
    return detail::steal_or_throw(PyLong_FromDouble(d));
  }
  detail::malformed_number("integer", value);
}

// How a received text field becomes a record value: kept as text, a price
// (parse_float) or a quantity (parse_number).
enum class FieldConv { text, price, quantity };

// The annotation of a field so converted.
inline const char* type_of(FieldConv c) {
  switch (c) {
    case FieldConv::price: return "float";
    case FieldConv::quantity: return "int";
    case FieldConv::text: break;
  }
  return "str";
}

inline py::object convert(FieldConv c, py::handle value) {
  switch (c) {
    case FieldConv::price: return parse_float(value);
    case FieldConv::quantity: return parse_number(value);
    case FieldConv::text: break;
  }
  return py::reinterpret_borrow<py::object>(value);
}

}  // namespace qv
