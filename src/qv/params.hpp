// The one argument binder: a function's parameters are declared once, as a
// qv::Signature; from it come both the binding of a call (one slot per
// parameter, from positional and keyword arguments, with the interpreter's
// own texts for a wrong call) and the text signature that inspect, help()
// and type checkers read.
//
// Two kinds of text, both the interpreter's: a function written in Python
// ("Holvane.__init__() missing 1 required positional argument: 'port'",
// "... got an unexpected keyword argument 'x'") and a built-in function
// ("f() takes exactly 4 positional arguments (3 given)"), which some modules
// are bound to.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "qv/compat.hpp"

namespace qv {

namespace py = pybind11;

enum class CountText { function, builtin };

struct Signature {
  std::string qualname;            // "Holvane.__init__", "login"
  std::vector<std::string> names;  // parameters in order, after `self`
  size_t required = 0;             // the first `required` have no default
  bool method = false;             // takes `self` first, by position only
  CountText count_text = CountText::function;
  // Values of the optional parameters, in order; one not listed is None.
  std::vector<py::object> defaults;
  size_t positional_only = 0;  // the first ones, which no keyword may name
  std::string varargs;         // "args": further positional arguments collected, or none

  // The name the interpreter shows in its texts: a function written in
  // Python by its qualified name from 3.10 on, a built-in by its own name.
  std::string shown_name() const {
    if (count_text == CountText::function) return compat::call_error_name(qualname);
    const size_t dot = qualname.rfind('.');
    return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
  }

  // The value an optional parameter takes when not given.
  py::object default_of(size_t i) const {
    const size_t d = i - required;
    return d < defaults.size() ? defaults[d] : py::none();
  }

  // The parameter names as interned texts, made on first use (GIL held).
  const std::vector<py::object>& keys() const {
    if (keys_.size() != names.size()) {
      std::vector<py::object> made;
      for (const std::string& n : names) {
        PyObject* s = PyUnicode_InternFromString(n.c_str());
        if (!s) throw py::error_already_set();
        made.push_back(py::reinterpret_steal<py::object>(s));
      }
      keys_ = std::move(made);
    }
    return keys_;
  }

  // "($self, /, a, b=None)", as CPython writes a text signature.
  std::string text() const;

 private:
  mutable std::vector<py::object> keys_;
};

namespace detail {

[[noreturn]] inline void raise_type_error(const std::string& text) { throw py::type_error(text); }

// "f() takes %.8s %zd positional argument%.1s (%zd given)", as getargs says it.
[[noreturn]] inline void raise_builtin_count(const std::string& func, size_t min, size_t max,
                                             size_t given) {
  const char* bound_word = given < min ? "at least" : "at most";
  const size_t bound = given < min ? min : max;
  if (min == max) bound_word = "exactly";
  char buf[320];
  std::snprintf(buf, sizeof buf, "%.200s() takes %.8s %zu positional argument%.1s (%zu given)",
                func.c_str(), bound_word, bound, bound == 1 ? "" : "s", given);
  raise_type_error(buf);
}

// "'a', 'b', and 'c'"
inline std::string name_list(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) list += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    list += "'" + names[i] + "'";
  }
  return list;
}

// A value whose repr is a literal: None, a number, a text, bytes, or a
// list or tuple of such values.
inline bool is_literal(py::handle value) {
  PyObject* v = value.ptr();
  if (v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
      PyUnicode_CheckExact(v) || PyBytes_CheckExact(v))
    return true;
  if (PyList_CheckExact(v) || PyTuple_CheckExact(v)) {
    for (py::handle item : value)
      if (!is_literal(item)) return false;
    return true;
  }
  return false;
}

// A default as text inspect can evaluate: a literal's own repr, "..." for
// any other value.
inline std::string default_text(py::handle value) {
  return is_literal(value) ? std::string(qv::repr_of(value)) : "...";
}

}  // namespace detail

inline std::string Signature::text() const {
  std::string out = "(";
  auto add = [&out](const std::string& piece) {
    if (out.size() > 1) out += ", ";
    out += piece;
  };
  if (method) add("$self");
  for (size_t i = 0; i < names.size(); ++i) {
    if (i == positional_only && (i > 0 || method)) add("/");
    add(i < required ? names[i] : names[i] + "=" + detail::default_text(default_of(i)));
  }
  if (names.size() == positional_only && (positional_only > 0 || method)) add("/");
  if (!varargs.empty()) add("*" + varargs);
  return out + ")";
}

// The texts of a wrong call of a function written in Python; `func` is the
// name as shown, counts include `self` where the function is a method.

// "f() takes from 2 to 4 positional arguments but 5 were given"
[[noreturn]] inline void raise_too_many(const std::string& func, size_t required, size_t total,
                                        size_t given) {
  std::string text = func + "() takes ";
  text += required == total ? std::to_string(total)
                            : "from " + std::to_string(required) + " to " + std::to_string(total);
  text += total == 1 && required == total ? " positional argument but " : " positional arguments but ";
  text += std::to_string(given) + (given == 1 ? " was given" : " were given");
  detail::raise_type_error(text);
}

// "f() missing 2 required positional arguments: 'a' and 'b'"
[[noreturn]] inline void raise_missing(const std::string& func, const std::vector<std::string>& missing) {
  detail::raise_type_error(func + "() missing " + std::to_string(missing.size()) +
                           " required positional argument" + (missing.size() > 1 ? "s" : "") +
                           ": " + detail::name_list(missing));
}

[[noreturn]] inline void raise_unexpected_keyword(const std::string& func, const std::string& key) {
  detail::raise_type_error(func + "() got an unexpected keyword argument '" + key + "'");
}

[[noreturn]] inline void raise_multiple_values(const std::string& func, const std::string& key) {
  detail::raise_type_error(func + "() got multiple values for argument '" + key + "'");
}

// Parameter slots of one call: inline for the usual few parameters. Each
// slot borrows the caller's argument (or the default) for the call.
class ArgSlots {
 public:
  explicit ArgSlots(size_t n) : n_(n) {
    if (n > kInline) many_.resize(n);
  }
  py::handle* data() { return n_ > kInline ? many_.data() : inline_; }

 private:
  static constexpr size_t kInline = 8;
  size_t n_;
  py::handle inline_[kInline];
  std::vector<py::handle> many_;
};

// Binding one call, in three steps (positional arguments, each keyword
// argument, then the check that every parameter is bound), so that both
// calling conventions (an argument array with keyword names, or a tuple and
// a dict) share it. Counts in the texts include `self` for a method.
class Binder {
 public:
  Binder(const Signature& sig, py::handle* out) : sig_(sig), out_(out) {}

  void positional(PyObject* const* args, size_t n) {
    const size_t total = sig_.names.size();
    if (n > total && !sig_.varargs.empty()) {
      rest_ = args + total;
      rest_count_ = n - total;
      n = total;
    }
    if (n > total) {
      const std::string func = sig_.shown_name();
      if (builtin()) {
        if (total == 0)
          detail::raise_type_error(func + "() takes no arguments (" + std::to_string(n) + " given)");
        detail::raise_builtin_count(func, sig_.required, total, n);
      }
      const size_t self = sig_.method ? 1 : 0;
      raise_too_many(func, sig_.required + self, total + self, n + self);
    }
    for (size_t i = 0; i < n; ++i) out_[i] = args[i];
  }

  void keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) detail::raise_type_error(sig_.shown_name() + "() keywords must be strings");
    const std::vector<py::object>& keys = sig_.keys();
    const size_t n = keys.size();
    size_t i = 0;
    while (i < n && keys[i].ptr() != key) ++i;  // interned names: identity first
    if (i == n) {
      i = 0;
      while (i < n && PyUnicode_Compare(keys[i].ptr(), key) != 0) ++i;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (builtin() && n == 0)
      detail::raise_type_error(sig_.shown_name() + "() takes no keyword arguments");
    if (i == n) raise_unexpected_keyword(sig_.shown_name(), qv::str_of(key));
    if (i < sig_.positional_only) {
      positional_only_keys_.push_back(sig_.names[i]);
      return;
    }
    if (out_[i]) {
      if (builtin())
        detail::raise_type_error(sig_.shown_name() + "() got multiple values for keyword argument '" +
                                 sig_.names[i] + "'");
      raise_multiple_values(sig_.shown_name(), sig_.names[i]);
    }
    out_[i] = value;
  }

  void finish() {
    if (!positional_only_keys_.empty())
      detail::raise_type_error(sig_.shown_name() +
                               "() got some positional-only arguments passed as keyword "
                               "arguments: '" + joined(positional_only_keys_) + "'");
    const size_t n = sig_.names.size();
    std::vector<std::string> missing;
    for (size_t i = 0; i < sig_.required; ++i)
      if (!out_[i]) missing.push_back(sig_.names[i]);
    if (!missing.empty()) {
      if (builtin()) {
        size_t given = 0;
        while (given < n && out_[given]) ++given;
        detail::raise_builtin_count(sig_.shown_name(), sig_.required, n, given);
      }
      raise_missing(sig_.shown_name(), missing);
    }
    for (size_t i = sig_.required; i < n; ++i)
      if (!out_[i]) out_[i] = default_handle(i);
  }

  // The positional arguments beyond the parameters, where the signature
  // collects them.
  py::tuple rest() const {
    py::tuple t(rest_count_);
    for (size_t i = 0; i < rest_count_; ++i) t[i] = py::reinterpret_borrow<py::object>(rest_[i]);
    return t;
  }

 private:
  bool builtin() const { return sig_.count_text == CountText::builtin; }
  static std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
  }
  py::handle default_handle(size_t i) const {
    const size_t d = i - sig_.required;
    return d < sig_.defaults.size() ? py::handle(sig_.defaults[d]) : py::handle(Py_None);
  }

  const Signature& sig_;
  py::handle* out_;
  std::vector<std::string> positional_only_keys_;
  PyObject* const* rest_ = nullptr;
  size_t rest_count_ = 0;
};

// Bind a call in the fast-call form: `args` holds the positional arguments,
// then the values of the keywords named in `kwnames` (or null). Returns the
// collected further positional arguments where the signature has them.
inline py::object bind_call(const Signature& sig, PyObject* const* args, size_t nargs, PyObject* kwnames,
                      py::handle* out) {
  Binder b(sig, out);
  b.positional(args, nargs);
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k)
    b.keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + static_cast<size_t>(k)]);
  b.finish();
  return sig.varargs.empty() ? py::object() : py::object(b.rest());
}

// Bind a call in the tuple-and-dict form (`kwargs` may be null).
inline py::object bind_call(const Signature& sig, PyObject* args, PyObject* kwargs, py::handle* out) {
  Binder b(sig, out);
  const Py_ssize_t n = PyTuple_Size(args);
  b.positional(n > 0 ? &PyTuple_GET_ITEM(args, 0) : nullptr, static_cast<size_t>(n));
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t it = 0;
    while (PyDict_Next(kwargs, &it, &key, &value)) b.keyword(key, value);
  }
  b.finish();
  return sig.varargs.empty() ? py::object() : py::object(b.rest());
}

}  // namespace qv
