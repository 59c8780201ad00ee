// Record classes with data-class behaviour, built natively.
//
// A record has a fixed, ordered list of fields kept as a C++ vector. The class
// gets a constructor taking the fields positionally or by keyword (all
// required), field-wise equality with records of the same class, a text form
// listing every field ("Name(a=1, b='x')") and no hash, like a data class.
// Instances also accept further attributes of the caller's.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "qv/args.hpp"

namespace qv {

namespace py = pybind11;

struct RecordValues {
  std::vector<py::object> values;  // one per field, null until set
};

// One record class per Tag type (pybind11 maps each C++ type to one class).
template <class Tag>
struct Record : RecordValues {};

namespace detail {

inline py::object record_field(const RecordValues& r, size_t i, const std::string& name) {
  const py::object& v = r.values[i];
  if (!v) throw py::attribute_error(name);
  return v;
}

inline std::string type_qualname(py::handle self) {
  return py::str(py::type::handle_of(self).attr("__qualname__"));
}

}  // namespace detail

// The field names of a record class, in declaration order.
template <class Tag>
std::vector<std::string>& record_fields() {
  static std::vector<std::string> fields;
  return fields;
}

// Fill a record from positional and keyword arguments, as a data class
// constructor does.
template <class Tag>
void fill_record(Record<Tag>& rec, const py::args& args, const py::kwargs& kwargs) {
  const auto& fields = record_fields<Tag>();
  const size_t n = fields.size();
  if (args.size() > n)
    throw py::type_error("__init__() takes " + std::to_string(n + 1) +
                         " positional arguments but " + std::to_string(args.size() + 1) +
                         " were given");
  rec.values.assign(n, py::object());
  for (size_t i = 0; i < args.size(); ++i) rec.values[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    size_t i = 0;
    while (i < n && fields[i] != key) ++i;
    if (i == n)
      throw py::type_error("__init__() got an unexpected keyword argument '" + key + "'");
    if (rec.values[i])
      throw py::type_error("__init__() got multiple values for argument '" + key + "'");
    rec.values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i)
    if (!rec.values[i]) missing.push_back("'" + fields[i] + "'");
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
      list += missing[i];
    }
    throw py::type_error("__init__() missing " + std::to_string(missing.size()) +
                         " required positional argument" + (missing.size() > 1 ? "s" : "") +
                         ": " + list);
  }
}

// Text form: Qualname(field=repr, ...); an unset field shows as <unset>.
inline std::string record_repr(py::handle self, const RecordValues& r,
                               const std::vector<std::string>& fields) {
  std::string out = detail::type_qualname(self) + "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i] + "=";
    out += r.values[i] ? std::string(py::repr(r.values[i])) : std::string("<unset>");
  }
  return out + ")";
}

// Field-wise equality with a record of the very same class.
inline py::object record_eq(py::handle self, const RecordValues& a, py::handle other,
                            const RecordValues* b) {
  if (!b || py::type::handle_of(self).ptr() != py::type::handle_of(other).ptr())
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  for (size_t i = 0; i < a.values.size(); ++i) {
    PyObject* x = a.values[i].ptr();
    PyObject* y = b->values[i].ptr();
    if (x == y) continue;
    if (!x || !y) return py::bool_(false);
    int eq = PyObject_RichCompareBool(x, y, Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) return py::bool_(false);
  }
  return py::bool_(true);
}

// Define the record class `name` in `scope` with the given fields.
template <class Tag>
py::class_<Record<Tag>> bind_record(py::handle scope, const char* name,
                                    std::vector<std::string> fields,
                                    const char* doc = "") {
  using R = Record<Tag>;
  record_fields<Tag>() = std::move(fields);
  py::class_<R> cls(scope, name, doc, py::dynamic_attr());
  cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
    R rec;
    fill_record<Tag>(rec, args, kwargs);
    return rec;
  }));
  const auto& names = record_fields<Tag>();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string field = names[i];
    cls.def_property(
        field.c_str(),
        [i, field](const R& r) { return detail::record_field(r, i, field); },
        [i](R& r, py::object v) { r.values[i] = std::move(v); });
  }
  cls.def("__repr__", [](py::handle self) {
    return record_repr(self, self.cast<const R&>(), record_fields<Tag>());
  });
  cls.def("__eq__", [](py::handle self, py::handle other) {
    const R* b = py::isinstance<R>(other) ? &other.cast<const R&>() : nullptr;
    return record_eq(self, self.cast<const R&>(), other, b);
  });
  cls.attr("__hash__") = py::none();
  py::tuple match(names.size());
  for (size_t i = 0; i < names.size(); ++i) match[i] = py::str(names[i]);
  cls.attr("__match_args__") = match;
  return cls;
}

}  // namespace qv
