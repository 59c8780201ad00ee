// Parameter binding for functions declared as (*args, **kwargs) that follow
// the system's argument-count texts ("f() takes exactly 4 positional
// arguments (3 given)").
//
// bind_params fills one slot per declared parameter from the positional and
// keyword arguments; an optional parameter that was not given takes its entry
// of `defaults` (counted from the first optional parameter) or None.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qv {

namespace py = pybind11;

// "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
[[noreturn]] inline void raise_arg_count(const std::string& func, size_t min, size_t max,
                                         size_t given) {
  const char* bound_word = given < min ? "at least" : "at most";
  const size_t bound = given < min ? min : max;
  if (min == max) bound_word = "exactly";
  char buf[320];
  std::snprintf(buf, sizeof buf, "%.200s() takes %.8s %zu positional argument%.1s (%zu given)",
                func.c_str(), bound_word, bound, bound == 1 ? "" : "s", given);
  throw py::type_error(buf);
}

inline std::vector<py::object> bind_params(const std::string& func,
                                           const std::vector<const char*>& names,
                                           size_t required, const py::args& args,
                                           const py::kwargs& kwargs,
                                           const std::vector<py::object>& defaults = {}) {
  const size_t n = names.size();
  if (n == 0) {
    if (args.size() > 0)
      throw py::type_error(func + "() takes no arguments (" + std::to_string(args.size()) +
                           " given)");
    if (kwargs.size() > 0) throw py::type_error(func + "() takes no keyword arguments");
    return {};
  }
  if (args.size() > n) raise_arg_count(func, required, n, args.size());
  std::vector<py::object> slots(n);
  for (size_t i = 0; i < args.size(); ++i) slots[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    if (!PyUnicode_Check(item.first.ptr())) throw py::type_error(func + "() keywords must be strings");
    const std::string key = py::str(item.first);
    size_t i = 0;
    while (i < n && key != names[i]) ++i;
    if (i == n)
      throw py::type_error(func + "() got an unexpected keyword argument '" + key + "'");
    if (slots[i])
      throw py::type_error(func + "() got multiple values for keyword argument '" + key + "'");
    slots[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  for (size_t i = 0; i < n; ++i) {
    if (slots[i]) continue;
    if (i < required) raise_arg_count(func, required, n, i);
    const size_t d = i - required;
    slots[i] = d < defaults.size() ? defaults[d] : py::none();
  }
  return slots;
}

}  // namespace qv
