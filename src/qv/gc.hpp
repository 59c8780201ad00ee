// Garbage-collector support for Python objects kept in C++ members.
//
// A callback held in a C++ member is invisible to the cycle collector, so a
// cycle through it (an owner whose bound method is the callback) would never
// be freed. `qv::gc_members<T, &T::a, &T::b>()` makes the collector visit
// those members and clear them when it breaks a cycle. Pass it to
// py::class_ together with py::dynamic_attr(); the instance dictionary keeps
// being visited as before.
#pragma once

#include <pybind11/pybind11.h>

namespace qv {

namespace py = pybind11;

namespace detail {

template <class T>
T* constructed_value(PyObject* self) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  auto vh = inst->get_value_and_holder();
  return vh.holder_constructed() ? vh.template value_ptr<T>() : nullptr;
}

}  // namespace detail

template <class T, auto... Members>
py::custom_type_setup gc_members() {
  return py::custom_type_setup([](PyHeapTypeObject* heap) {
    PyTypeObject* type = &heap->ht_type;
    static traverseproc base_traverse = type->tp_traverse;
    static inquiry base_clear = type->tp_clear;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
      if (base_traverse) {
        if (int r = base_traverse(self, visit, arg)) return r;
      } else {
#if PY_VERSION_HEX >= 0x03090000
        Py_VISIT(Py_TYPE(self));
#endif
      }
      if (T* obj = detail::constructed_value<T>(self)) {
        int r = 0;
        ((r = r ? r : ((obj->*Members).ptr() ? visit((obj->*Members).ptr(), arg) : 0)), ...);
        if (r) return r;
      }
      return 0;
    };
    type->tp_clear = [](PyObject* self) -> int {
      if (base_clear) base_clear(self);
      if (T* obj = detail::constructed_value<T>(self)) ((obj->*Members = py::none()), ...);
      return 0;
    };
  });
}

}  // namespace qv
