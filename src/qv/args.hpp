// Exact-type argument checks shared by every module.
//
// A declared built-in type is tested for exactly that type (a subclass is
// refused); None passes only where the parameter is optional.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qv {

namespace py = pybind11;

// The name of a value's type as the interpreter prints it ("str", "NoneType").
inline std::string type_name(py::handle value) {
  return Py_TYPE(value.ptr())->tp_name;
}

// Raise TypeError with the system's text for a refused argument.
[[noreturn]] inline void raise_arg_type(const char* name, const char* expected,
                                        py::handle got) {
  std::string msg = "Argument '";
  msg.append(std::string(name).substr(0, 200));
  msg.append("' has incorrect type (expected ");
  msg.append(std::string(expected).substr(0, 200));
  msg.append(", got ");
  msg.append(type_name(got).substr(0, 200));
  msg.append(")");
  throw py::type_error(msg);
}

enum class Optional { no, yes };

// Check that `value` is exactly of `type`; None is let through when optional.
inline void require_type(py::handle value, const char* name, PyTypeObject* type,
                         Optional optional = Optional::no) {
  if (Py_TYPE(value.ptr()) == type) return;
  if (optional == Optional::yes && value.is_none()) return;
  raise_arg_type(name, type->tp_name, value);
}

inline void require_str(py::handle v, const char* name, Optional o = Optional::no) {
  require_type(v, name, &PyUnicode_Type, o);
}
inline void require_bytes(py::handle v, const char* name, Optional o = Optional::no) {
  require_type(v, name, &PyBytes_Type, o);
}
inline void require_dict(py::handle v, const char* name, Optional o = Optional::no) {
  require_type(v, name, &PyDict_Type, o);
}
inline void require_list(py::handle v, const char* name, Optional o = Optional::no) {
  require_type(v, name, &PyList_Type, o);
}
inline void require_int(py::handle v, const char* name, Optional o = Optional::no) {
  require_type(v, name, &PyLong_Type, o);
}

// An integer for C++, converted as the interpreter converts an index
// (operator.index): TypeError or OverflowError in its own words.
inline long long as_long_long(py::handle value) {
  PyObject* index = PyNumber_Index(value.ptr());
  if (!index) throw py::error_already_set();
  const long long n = PyLong_AsLongLong(index);
  Py_DECREF(index);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

// A float for C++, converted as float() converts a number (__float__, or
// __index__), with the interpreter's own text for a wrong type.
inline double as_double(py::handle value) {
  const double d = PyFloat_AsDouble(value.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// UTF-8 view of a str (no copy); the str must outlive the view.
inline std::string_view utf8_view(py::handle str) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (!data) throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

// Byte view of a bytes object (no copy); the bytes must outlive the view.
inline std::string_view bytes_view(py::handle bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0)
    throw py::error_already_set();
  return {data, static_cast<size_t>(size)};
}

inline py::bytes to_bytes(std::string_view s) {
  PyObject* o = PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(o);
}

inline py::str to_str(std::string_view s) {
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

}  // namespace qv
