// Garbage-collector support for Python objects kept in C++ containers (an
// order book's dictionaries and lists).
//
// An object held by C++ is invisible to the cycle collector, so a cycle
// through it would never be freed. gc_support shows what a ForEach visits
// to the collector, besides the instance dictionary pybind11 already shows,
// and clears it (to None) when the collector breaks a cycle. For classes
// made with py::dynamic_attr() only. Single Python-visible attributes are
// declared with attrs.hpp instead, which does the same for them.
#pragma once

#include <pybind11/pybind11.h>

#include "qv/owned.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {

template <class T, class ForEach>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int rc = py::detail::pybind11_traverse(self, visit, arg)) return rc;
  T* obj = built<T>(self);
  if (!obj) return 0;
  int rc = 0;
  ForEach{}(*obj, [&](py::object& o) {
    if (rc == 0 && o) rc = visit(o.ptr(), arg);
  });
  return rc;
}

template <class T, class ForEach>
int gc_clear(PyObject* self) {
  py::detail::pybind11_clear(self);
  if (T* obj = built<T>(self))
    ForEach{}(*obj, [](py::object& o) {
      const py::object old = std::move(o);  // released after the slot holds None
      o = py::none();
    });
  return 0;
}

}  // namespace detail

// ForEach{}(obj, f) calls f(py::object&) on every Python object `obj` holds.
template <class T, class ForEach>
py::custom_type_setup gc_support() {
  return py::custom_type_setup([](PyHeapTypeObject* heap) {
    heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    heap->ht_type.tp_traverse = &detail::gc_traverse<T, ForEach>;
    heap->ht_type.tp_clear = &detail::gc_clear<T, ForEach>;
  });
}

}  // namespace qv
