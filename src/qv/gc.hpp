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

#include <new>
#include <vector>

#include "qv/compat.hpp"
#include "qv/owned.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {

// pybind11's traverse of an instance of a class with dynamic attributes (its
// dictionary and its type), from `own`, that class's traverse; the
// dictionary left to a Python subclass's traverse where that visits it.
inline int traverse_dict_and_type(PyObject* self, visitproc visit, void* arg, traverseproc own) {
  if (!compat::dict_visited_by_subclass(self, own))
    return py::detail::pybind11_traverse(self, visit, arg);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

template <class T, class ForEach>
int gc_traverse(PyObject* self, visitproc visit, void* arg) {
  if (int rc = traverse_dict_and_type(self, visit, arg, &gc_traverse<T, ForEach>)) return rc;
  T* obj = built<T>(self);
  if (!obj) return 0;
  int rc = 0;
  ForEach{}(*obj, [&](py::object& o) {
    if (rc == 0 && o) rc = visit(o.ptr(), arg);
  });
  return rc;
}

// Each slot holds None before anything it held is released, and the
// releases (which may run Python code: a finalizer) come after the walk, so
// no container of `obj` is walked across them.
template <class T, class ForEach>
int gc_clear(PyObject* self) {
  py::detail::pybind11_clear(self);
  T* obj = built<T>(self);
  if (!obj) return 0;
  std::vector<py::object> released;
  try {
    ForEach{}(*obj, [&](py::object& o) {
      if (o) released.push_back(py::reinterpret_borrow<py::object>(o));
      o = py::none();  // the slot's own reference goes; `released` holds one
    });
  } catch (const std::bad_alloc&) {  // what was cleared so far is released below
  }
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
