// Small interpreter operations, with errors raised as C++ exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>

#include "qv/pycall.hpp"

namespace qv {

namespace py = pybind11;

// bool(v)
inline bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// obj.<name>
inline py::object get_attr(py::handle obj, PyObject* name) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), name);
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// obj.<name> = value
inline void set_attr(py::handle obj, PyObject* name, py::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) != 0) throw py::error_already_set();
}

// a == b
inline bool equals(py::handle a, py::handle b) {
  const int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (eq < 0) throw py::error_already_set();
  return eq != 0;
}

// A right or permission that is not granted: None, null or equal to False
// (False, 0).
inline bool not_granted(py::handle v) {
  return !v || v.is_none() || equals(v, py::bool_(false));
}

// Texts joined as the interpreter's `+` does: every part must be a str.
inline py::str concat(std::initializer_list<py::handle> parts) {
  py::object out = py::str("");
  for (py::handle part : parts) {
    PyObject* joined = PyUnicode_Concat(out.ptr(), part.ptr());
    if (!joined) throw py::error_already_set();
    out = py::reinterpret_steal<py::object>(joined);
  }
  return py::reinterpret_steal<py::str>(out.release());
}

// A text made once and kept for the life of the process.
inline PyObject* constant_text(const char* utf8) {
  PyObject* s = PyUnicode_FromString(utf8);
  if (!s) throw py::error_already_set();
  PyUnicode_InternInPlace(&s);
  return s;
}

// The value of `name` in the module namespace `globals` (a module's
// dictionary), as a global name in that module's code finds it: NameError
// when it is not there.
inline py::object global_in(py::handle globals, const char* name) {
  PyObject* key = PyUnicode_InternFromString(name);  // interned: made once, then found
  if (!key) throw py::error_already_set();
  const py::object held = py::reinterpret_steal<py::object>(key);
  PyObject* v = PyDict_GetItemWithError(globals.ptr(), key);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// A class docstring as a class body writes it: the text on its own
// indented line.
inline std::string indented_doc(const char* text) {
  return std::string("\n    ") + text + "\n    ";
}

}  // namespace qv
