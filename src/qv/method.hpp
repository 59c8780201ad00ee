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

#include <array>
#include <functional>
#include <memory>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "qv/compat.hpp"
#include "qv/guard.hpp"
#include "qv/params.hpp"

namespace qv {

namespace py = pybind11;

struct NativeMethod {
  using Body = std::function<py::object(py::handle self, const py::handle* args)>;
  PyMethodDef def{};
  std::string name;
  std::string shown;  // in the texts of a wrong call: "Class.name" from 3.10 on, as the interpreter
  std::vector<py::object> params;    // interned parameter names, after the first
  std::vector<py::object> defaults;  // values of the last parameters when not given
  Body body;
};

namespace detail {

// The texts are the one binder's (params.hpp).
[[noreturn]] inline void raise_missing(const NativeMethod& m, const std::vector<std::string>& missing) {
  qv::raise_missing(m.shown, missing);
}

inline void bind_method_args(const NativeMethod& m, PyObject* const* args, size_t npos,
                             PyObject* kwnames, py::handle* out) {
  const size_t n = m.params.size();
  if (npos > n) raise_too_many(m.shown, n - m.defaults.size() + 1, n + 1, npos + 1);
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
    if (i == n) raise_unexpected_keyword(m.shown, py::str(key));
    if (out[i]) raise_multiple_values(m.shown, py::str(key));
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

// The capsule's destructor: the function object that calls through `def`
// goes with it (the capsule is its only `self`).
inline void free_native_method(PyObject* capsule) {
  delete static_cast<NativeMethod*>(PyCapsule_GetPointer(capsule, nullptr));
}

template <class F, size_t... I>
py::object call_with_handles(F& f, py::handle self, const py::handle* a, std::index_sequence<I...>) {
  using R = decltype(f(self, py::reinterpret_borrow<py::object>(a[I])...));
  if constexpr (std::is_void_v<R>) {
    f(self, py::reinterpret_borrow<py::object>(a[I])...);
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::reinterpret_borrow<py::object>(f(self, py::reinterpret_borrow<py::object>(a[I])...));
  } else {
    return py::cast(f(self, py::reinterpret_borrow<py::object>(a[I])...));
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
  auto owned = std::make_unique<NativeMethod>();  // then owned by the capsule below
  NativeMethod* m = owned.get();
  m->name = name;
  m->shown = py::hasattr(cls, "__name__")
                 ? compat::call_error_name(std::string(py::str(cls.attr("__name__"))) + "." + name)
                 : std::string(name);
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
  py::object capsule =
      py::reinterpret_steal<py::object>(PyCapsule_New(m, nullptr, &detail::free_native_method));
  if (!capsule) throw py::error_already_set();
  owned.release();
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

// def_method<N>(cls, name, {"a", "b"}, f, doc): N required parameters;
// f(self, a, b) takes py::handle and py::object and returns nothing or
// anything pybind11 converts.
template <size_t N, class F>
void def_method(py::handle cls, const char* name, const std::array<const char*, N>& params, F f,
                const char* doc = nullptr) {
  std::vector<std::string> names(params.begin(), params.end());
  def_method(
      cls, name, names,
      [f](py::handle self, const py::handle* a) mutable -> py::object {
        return detail::call_with_handles(f, self, a, std::make_index_sequence<N>{});
      },
      {}, doc);
}

}  // namespace qv
