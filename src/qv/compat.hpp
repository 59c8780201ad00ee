// Every use of the C API that differs between the supported interpreters
// (CPython 3.8 to 3.13). Code elsewhere calls these and never tests
// PY_VERSION_HEX itself; each function uses only public API on every version.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <string>
#include <vector>

namespace qv::compat {

// PyObject_Vectorcall(callable, args, nargsf, kwnames): a new reference, or
// null with the error set. 3.8 has no public vectorcall: there the
// arguments go into a tuple and a dictionary for PyObject_Call. Only the
// parking call (qv/pycall.hpp) calls it.
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  PyObject* positional = PyTuple_New(n);
  if (!positional) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(args[i]);
    PyTuple_SET_ITEM(positional, i, args[i]);
  }
  PyObject* named = nullptr;
  if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
    named = PyDict_New();
    for (Py_ssize_t i = 0; named && i < PyTuple_GET_SIZE(kwnames); ++i)
      if (PyDict_SetItem(named, PyTuple_GET_ITEM(kwnames, i), args[n + i]) != 0) Py_CLEAR(named);
    if (!named) {
      Py_DECREF(positional);
      return nullptr;
    }
  }
  PyObject* result = PyObject_Call(callable, positional, named);
  Py_DECREF(positional);
  Py_XDECREF(named);
  return result;
#endif
}

// The name a TypeError about a call's arguments shows for a function whose
// qualified name is `qualname`: the qualified name from 3.10 on, its last
// component before.
inline std::string call_error_name(const std::string& qualname) {
#if PY_VERSION_HEX >= 0x030A0000
  return qualname;
#else
  const size_t dot = qualname.rfind('.');
  return dot == std::string::npos ? qualname : qualname.substr(dot + 1);
#endif
}

// In a heap type's tp_traverse: visit the instance's type, which the
// instance holds a reference to, as the collector expects from 3.9 on.
inline int visit_instance_type(PyObject* self, visitproc visit, void* arg) {
#if PY_VERSION_HEX >= 0x03090000
  Py_VISIT(Py_TYPE(self));
#else
  (void)self, (void)visit, (void)arg;
#endif
  return 0;
}

// In `own`, the traverse of a class whose instances keep a dictionary of
// their own (pybind11's dynamic attributes): whether the traverse of a Python
// subclass of it visits the instance's dictionary already. On 3.11 it does
// when its dictionary offset differs from that of the nearest class with a
// traverse of its own, as it does from a class pybind11 makes (a managed
// dictionary at offset 0): visited twice, the dictionary would seem held
// from outside, and no cycle through it would ever be freed.
inline bool dict_visited_by_subclass(PyObject* self, traverseproc own) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  PyTypeObject* type = Py_TYPE(self);
  PyTypeObject* base = type;
  while (base && base->tp_traverse != own) base = base->tp_base;
  return base && base != type && type->tp_dictoffset != base->tp_dictoffset;
#else
  (void)self, (void)own;
  return false;
#endif
}

// Where the instances of a type made from a type description keep their attribute
// dictionary and their vectorcall entry (0: they have none).
struct InstanceOffsets {
  Py_ssize_t dict = 0;
  Py_ssize_t vectorcall = 0;
};

// Who makes the instances of a type made by heap_type.
enum class Makers {
  python_too,   // Python code calls the type (its description's tp_new)
  native_only,  // native code alone: calling the type is refused (from 3.10 on it is immutable)
};

#if PY_VERSION_HEX < 0x030A0000
// The tp_new of a type whose instances only native code makes, before 3.10:
// the interpreter's refusal for a type without a constructor.
inline PyObject* refuse_instances(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "cannot create '%s' instances", type->tp_name);
  return nullptr;
}
#endif

#if PY_VERSION_HEX < 0x03090000
// 3.8 sets a type's `__module__` to the module part of its description's
// name over a `__module__` getter the description declares, so that the
// type's instances would all show that module: give the getter back.
// 0, or -1 with the error set.
inline int keep_module_getter(PyObject* type, const PyType_Spec& layout) {
  for (const PyType_Slot* slot = layout.slots; slot->slot != 0; ++slot) {
    if (slot->slot != Py_tp_getset) continue;
    for (auto* def = static_cast<PyGetSetDef*>(slot->pfunc); def->name; ++def) {
      if (std::string(def->name) != "__module__") continue;
      PyObject* getter = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(type), def);
      if (!getter) return -1;
      const int rc = PyObject_SetAttrString(type, "__module__", getter);
      Py_DECREF(getter);
      return rc;
    }
  }
  return 0;
}
#endif

// A heap type made from the description `layout` with these instance offsets. From 3.9 on they
// are declared in the description (`__dictoffset__`, `__vectorcalloffset__` members,
// and the vectorcall flag), as the interpreter asks; 3.8 takes the dictionary
// offset only on the made type, before any instance exists, and calls the
// type's instances through tp_call; 3.8 also keeps a `__module__` getter of
// the description (keep_module_getter).
//
// A type of native-only instances is marked so from 3.10 on (no instantiation,
// immutable: the interpreter's own refusal, and no `__new__` set on it can
// bring one about). Before, it refuses in its tp_new; its attributes can
// still be set there, as on every heap type, so its instances must not trust
// that native code made them.
inline PyObject* heap_type(const PyType_Spec& layout, InstanceOffsets offsets,
                           Makers makers = Makers::python_too) {
  int count = 0;
  while (layout.slots[count].slot != 0) ++count;
  std::vector<PyType_Slot> slots(layout.slots, layout.slots + count);
  PyType_Spec declared = layout;
#if PY_VERSION_HEX >= 0x030A0000
  if (makers == Makers::native_only)
    declared.flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
#else
  if (makers == Makers::native_only)
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&refuse_instances)});
#endif
#if PY_VERSION_HEX >= 0x03090000
  // The interpreter copies the members into the type, so these may go after.
  PyMemberDef members[3] = {};
  int m = 0;
  if (offsets.dict)
    members[m++] = {const_cast<char*>("__dictoffset__"), T_PYSSIZET, offsets.dict, READONLY,
                    nullptr};
  if (offsets.vectorcall)
    members[m++] = {const_cast<char*>("__vectorcalloffset__"), T_PYSSIZET, offsets.vectorcall,
                    READONLY, nullptr};
  if (m > 0) slots.push_back({Py_tp_members, members});
  if (offsets.vectorcall) declared.flags |= Py_TPFLAGS_HAVE_VECTORCALL;
#endif
  slots.push_back({0, nullptr});
  declared.slots = slots.data();
  PyObject* type = PyType_FromSpec(&declared);
#if PY_VERSION_HEX < 0x03090000
  if (type && offsets.dict) reinterpret_cast<PyTypeObject*>(type)->tp_dictoffset = offsets.dict;
  if (type && keep_module_getter(type, layout) != 0) Py_CLEAR(type);
#endif
  return type;
}

// The interpreter of the calling thread (GIL held): PyInterpreterState_Get
// from 3.9; on 3.8 the thread state's own member.
inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
  return PyInterpreterState_Get();
#else
  return PyThreadState_Get()->interp;
#endif
}

}  // namespace qv::compat
