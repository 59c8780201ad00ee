// Native methods entered through the interpreter's fast call protocol, for
// the operations that run once per received message.
//
// def_method(cls, name, params, body) puts on the class `cls` a function
// attribute that binds like a Python function: called on an instance it
// receives that instance first, called through the class it receives
// whatever stands first. Its parameters (after the first) are bound by
// position or keyword with the interpreter's own texts for a wrong call
// ("f() missing 1 required positional argument: 'seq'").
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qv/guard.hpp"

namespace qv {

namespace py = pybind11;

struct NativeMethod {
  using Body = std::function<py::object(py::handle self, const py::handle* args)>;
  PyMethodDef def{};
  std::string name;
  std::vector<py::object> params;    // interned parameter names, after the first
  std::vector<py::object> defaults;  // values of the last parameters when not given
  Body body;
};

namespace detail {

[[noreturn]] inline void raise_missing(const NativeMethod& m, const std::vector<std::string>& missing) {
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    list += "'" + missing[i] + "'";
  }
  throw py::type_error(m.name + "() missing " + std::to_string(missing.size()) +
                       " required positional argument" + (missing.size() > 1 ? "s" : "") +
                       ": " + list);
}

inline void bind_method_args(const NativeMethod& m, PyObject* const* args, size_t npos,
                             PyObject* kwnames, py::handle* out) {
  const size_t n = m.params.size();
  if (npos > n)
    throw py::type_error(m.name + "() takes " + std::to_string(n + 1) +
                         " positional arguments but " + std::to_string(npos + 1) +
                         " were given");
  for (size_t i = 0; i < npos; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    size_t i = 0;
    while (i < n && m.params[i].ptr() != key) ++i;
    if (i == n) {
      i = 0;
      while (i < n && PyUnicode_Compare(m.params[i].ptr(), key) != 0) ++i;
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    if (i == n)
      throw py::type_error(m.name + "() got an unexpected keyword argument '" +
                           std::string(py::str(key)) + "'");
    if (out[i])
      throw py::type_error(m.name + "() got multiple values for argument '" +
                           std::string(py::str(key)) + "'");
    out[i] = args[npos + static_cast<size_t>(k)];
  }
  const size_t first_default = n - m.defaults.size();
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    if (i >= first_default)
      out[i] = m.defaults[i - first_default];
    else
      missing.push_back(py::str(m.params[i]));
  }
  if (!missing.empty()) raise_missing(m, missing);
}

inline PyObject* call_native_method(PyObject* capsule, PyObject* const* args, Py_ssize_t nargsf,
                                    PyObject* kwnames) {
  const auto* m = static_cast<const NativeMethod*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!m) return nullptr;
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  try {
    if (nargs < 1) raise_missing(*m, {"self"});
    py::handle bound[8];
    std::vector<py::handle> many;
    py::handle* out = bound;
    if (m->params.size() > 8) {
      many.resize(m->params.size());
      out = many.data();
    }
    bind_method_args(*m, args + 1, static_cast<size_t>(nargs - 1), kwnames, out);
    return m->body(args[0], out).release().ptr();
  } catch (...) {
    current_as_python_error().restore();
    return nullptr;
  }
}

}  // namespace detail

// Put the native method `name` with the parameters `params` (after the first)
// on `cls`; the last parameters take `defaults` when not given, the others
// are required. The body gets the first argument and one handle per
// parameter; it returns the result (py::none() for none).
inline void def_method(py::handle cls, const char* name, const std::vector<std::string>& params,
                       NativeMethod::Body body, std::vector<py::object> defaults = {},
                       const char* doc = nullptr) {
  auto* m = new NativeMethod();  // lives as long as the class: never freed
  m->name = name;
  m->defaults = std::move(defaults);
  for (const std::string& p : params) {
    PyObject* s = PyUnicode_InternFromString(p.c_str());
    if (!s) throw py::error_already_set();
    m->params.push_back(py::reinterpret_steal<py::object>(s));
  }
  m->body = std::move(body);
  m->def.ml_name = m->name.c_str();
  m->def.ml_meth = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&detail::call_native_method));
  m->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  m->def.ml_doc = doc;
  py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(m, nullptr, nullptr));
  if (!capsule) throw py::error_already_set();
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&m->def, capsule.ptr()));
  if (!fn) throw py::error_already_set();
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, name, method);
}

// The C++ object behind `self`, or TypeError when `self` is not an instance
// of the class bound to T (a method called through the class on a stranger).
template <class T>
T& self_as(py::handle self, const char* cls_name, const char* method) {
  if (!py::isinstance<T>(self))
    throw py::type_error(std::string("descriptor '") + method + "' for '" + cls_name +
                         "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name +
                         "' object");
  return self.cast<T&>();
}

}  // namespace qv
