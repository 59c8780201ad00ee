// pybind11's common base of every bound class (`pybind11_object`, shared by
// every pybind11 module of the same internals ABI in the process) makes an
// instance only of a type behind which pybind11 knows a C++ type. Called on
// any other type (the base itself, a Python class deriving from the base
// alone, copyreg calling the base to pickle an instance on protocols 0 and
// 1) its constructor throws a C++ exception through the interpreter's
// frames, which ends the process.
//
// guard_object_base(), run first at every module's import, puts a guard in
// front of that constructor once per process: a type without a C++ type
// behind it is refused with the interpreter's TypeError for a class that
// makes no instances ("cannot create 'pybind11_object' instances"), and
// every other call goes on to the constructor the base had. So the guard
// only turns the abort into an exception, for other pybind11 modules too.
// Classes made before the guard, which copied the base's constructor, take
// the guard as well.
//
// The same once puts owned.hpp's care for the parts of an instance in
// front of the base's destructor: an instance of several parts, one of them
// a class of the package, keeps the layout of the class it was made with,
// and dies with every part of it destroyed, as does an instance given a
// class with no C++ type behind it. Another module's instances are left to
// pybind11.
#pragma once

#include <pybind11/pybind11.h>

#include "qv/guard.hpp"
#include "qv/owned.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {

// Marks, in pybind11's data shared by every module of its internals, that
// the base is guarded.
inline constexpr const char* kGuardedObjectBase = "quvo.guarded_object_base";

// The constructor the base had before this module's guard went in front of
// it (only one module's guard is ever installed).
inline newfunc& unguarded_object_new() {
  static newfunc original = nullptr;
  return original;
}

inline PyObject* guarded_object_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  const int has_cpp_type =
      or_error_set(-1, [&] { return py::detail::all_type_info(type).empty() ? 0 : 1; });
  if (has_cpp_type < 0) return nullptr;
  if (!has_cpp_type) {
    PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
    return nullptr;
  }
  PyObject* made = unguarded_object_new()(type, args, kwds);
  if (made && or_error_set(-1, [&] { return keep_made_as(made), 0; }) < 0) Py_CLEAR(made);
  return made;
}

// The destructor the base had before this module's went in front of it.
inline destructor& unguarded_object_dealloc() {
  static destructor original = nullptr;
  return original;
}

// The rest of pybind11's destructor, for an instance whose class has no
// C++ type behind it, its parts destroyed: pybind11's own reads the first
// C++ type of the class, which has none. Such a class (the base, or a
// Python class deriving from it alone) cleared any dictionary it added.
inline void free_bare_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
  inst->deallocate_layout();
  if (inst->weakrefs) PyObject_ClearWeakRefs(self);
  if (inst->has_patients) py::detail::clear_patients(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// An instance with a part of the package (or none at all, given a class
// with no C++ type) dies with every part destroyed (owned.hpp); any other
// goes to the base's destructor alone.
inline void finishing_object_dealloc(PyObject* self) {
  const bool bare = py::detail::all_type_info(Py_TYPE(self)).empty();
  if (!finishes_parts(self, bare)) return unguarded_object_dealloc()(self);
  finish_parts(self, bare);
  if (bare)
    free_bare_instance(self);
  else
    unguarded_object_dealloc()(self);
}

// The base's `__new__` is still the interpreter's wrapper of its own
// constructor, not one set from Python (which a guard must not change).
inline bool new_is_the_types_own(PyObject* base) {
  py::object own = py::reinterpret_borrow<py::object>(base).attr("__dict__")["__new__"];
  return PyCFunction_Check(own.ptr()) && PyCFunction_GetSelf(own.ptr()) == base;
}

// Classes made before the guard (those of pybind11 modules imported earlier,
// Python classes deriving from them) copied the base's constructor and
// destructor: they take the guard's too, since the interpreter's
// `Base.__new__(cls)` (copyreg's reconstructor, pickling on protocol 2 and
// above) refuses a class whose nearest native constructor is not the base's.
inline void guard_copies_of(PyTypeObject* type, newfunc original, destructor original_dealloc) {
  const py::handle type_type(reinterpret_cast<PyObject*>(&PyType_Type));
  const py::list subclasses =
      type_type.attr("__subclasses__")(py::handle(reinterpret_cast<PyObject*>(type)));
  for (py::handle subclass : subclasses) {
    auto* sub = reinterpret_cast<PyTypeObject*>(subclass.ptr());
    if (sub->tp_new == original) sub->tp_new = &guarded_object_new;
    if (sub->tp_dealloc == original_dealloc) sub->tp_dealloc = &finishing_object_dealloc;
    guard_copies_of(sub, original, original_dealloc);
  }
}

}  // namespace detail

inline void guard_object_base() {
  if (py::get_shared_data(detail::kGuardedObjectBase)) return;
  PyObject* base = py::detail::get_internals().instance_base;
  auto* type = reinterpret_cast<PyTypeObject*>(base);
  if (type->tp_new == nullptr || !detail::new_is_the_types_own(base)) return;
  detail::unguarded_object_new() = type->tp_new;
  detail::unguarded_object_dealloc() = type->tp_dealloc;
  detail::guard_copies_of(type, type->tp_new, type->tp_dealloc);
  type->tp_new = &detail::guarded_object_new;
  type->tp_dealloc = &detail::finishing_object_dealloc;
  PyType_Modified(type);
  py::set_shared_data(detail::kGuardedObjectBase, base);
}

}  // namespace qv
