// The one argument binder: fills one slot per declared parameter from
// (*args, **kwargs) and refuses a wrong call with the interpreter's own texts.
//
// Two kinds of text, both the interpreter's: a function written in Python
// ("Holvane.__init__() missing 1 required positional argument: 'port'",
// "... got an unexpected keyword argument 'x'") and a built-in function
// ("f() takes exactly 4 positional arguments (3 given)"), which some modules
// are bound to.
#pragma once

#include <pybind11/pybind11.h>

#include <array>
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
  std::vector<const char*> names;  // parameters in order, after `self`
  size_t required = 0;             // the first `required` have no default
  bool method = false;             // texts count `self`, as the interpreter does
  CountText count_text = CountText::function;

  // The name the interpreter shows: qualified from 3.10 on.
  std::string shown_name() const { return compat::call_error_name(qualname); }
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

}  // namespace detail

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
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    list += "'" + missing[i] + "'";
  }
  detail::raise_type_error(func + "() missing " + std::to_string(missing.size()) +
                           " required positional argument" + (missing.size() > 1 ? "s" : "") +
                           ": " + list);
}

[[noreturn]] inline void raise_unexpected_keyword(const std::string& func, const std::string& key) {
  detail::raise_type_error(func + "() got an unexpected keyword argument '" + key + "'");
}

[[noreturn]] inline void raise_multiple_values(const std::string& func, const std::string& key) {
  detail::raise_type_error(func + "() got multiple values for argument '" + key + "'");
}

// Bind (*args, **kwargs) to `sig`; an optional parameter that was not given
// takes its entry of `defaults` (counted from the first optional parameter),
// or None.
inline std::vector<py::object> bind_params(const Signature& sig, const py::args& args,
                                           const py::kwargs& kwargs,
                                           const std::vector<py::object>& defaults = {}) {
  const size_t n = sig.names.size();
  const std::string func = sig.shown_name();
  const bool builtin = sig.count_text == CountText::builtin;
  if (builtin && n == 0) {
    if (args.size() > 0)
      detail::raise_type_error(func + "() takes no arguments (" + std::to_string(args.size()) +
                               " given)");
    if (kwargs.size() > 0) detail::raise_type_error(func + "() takes no keyword arguments");
    return {};
  }
  const size_t self = sig.method ? 1 : 0;
  if (args.size() > n) {
    if (builtin) detail::raise_builtin_count(func, sig.required, n, args.size());
    raise_too_many(func, sig.required + self, n + self, args.size() + self);
  }
  std::vector<py::object> slots(n);
  for (size_t i = 0; i < args.size(); ++i) slots[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) detail::raise_type_error(func + "() keywords must be strings");
    const std::string key = py::str(item.first);
    size_t i = 0;
    while (i < n && key != sig.names[i]) ++i;
    if (i == n) raise_unexpected_keyword(func, key);
    if (slots[i]) {
      if (builtin)
        detail::raise_type_error(func + "() got multiple values for keyword argument '" + key + "'");
      raise_multiple_values(func, key);
    }
    slots[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < sig.required; ++i)
    if (!slots[i]) missing.push_back(sig.names[i]);
  if (!missing.empty()) {
    if (builtin) {
      size_t given = 0;
      while (given < n && slots[given]) ++given;
      detail::raise_builtin_count(func, sig.required, n, given);
    }
    raise_missing(func, missing);
  }
  for (size_t i = sig.required; i < n; ++i) {
    if (slots[i]) continue;
    const size_t d = i - sig.required;
    slots[i] = d < defaults.size() ? defaults[d] : py::none();
  }
  return slots;
}

// A built-in function's binding: bind_params("get_fennoq", {}, 0, args, kwargs).
inline std::vector<py::object> bind_params(const std::string& func,
                                           const std::vector<const char*>& names,
                                           size_t required, const py::args& args,
                                           const py::kwargs& kwargs,
                                           const std::vector<py::object>& defaults = {}) {
  return bind_params(Signature{func, names, required, false, CountText::builtin}, args, kwargs,
                     defaults);
}

}  // namespace qv

namespace qv {

// cls.def(name, ...) for a method (first, *args): `first` by position or
// keyword, the other positional arguments collected; f(self, first, args).
template <class Class, class F>
Class& def_method_varargs(Class& cls, const char* name, const char* first, F f,
                          const char* doc = nullptr) {
  const std::string class_name = py::str(cls.attr("__name__"));
  Signature sig{class_name + "." + name, {first}, 1, true, CountText::function};
  cls.def(
      name,
      [sig, f](py::handle self, const py::args& args, const py::kwargs& kwargs) mutable {
        const size_t n = args.size();
        const py::tuple head = n > 0 ? py::tuple(args[py::slice(0, 1, 1)]) : py::tuple();
        const py::tuple rest = n > 1 ? py::tuple(args[py::slice(1, n, 1)]) : py::tuple();
        const std::vector<py::object> v =
            bind_params(sig, py::reinterpret_borrow<py::args>(head), kwargs);
        return f(self, v[0], py::reinterpret_borrow<py::args>(rest));
      },
      doc ? doc : "");
  return cls;
}

}  // namespace qv
