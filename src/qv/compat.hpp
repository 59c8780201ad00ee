// Every use of the C API that differs between the supported interpreters
// (CPython 3.8 to 3.13). Code elsewhere calls these and never tests
// PY_VERSION_HEX itself; each function uses only public API on every version.
#pragma once

#include <Python.h>
#include <structmember.h>

#include <string>

namespace qv::compat {

// callable(): a new reference, or null with the error set.
inline PyObject* call_no_args(PyObject* callable) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallNoArgs(callable);
#else
  return PyObject_CallObject(callable, nullptr);
#endif
}

// callable(arg): a new reference, or null with the error set. From 3.9 on
// without an argument tuple (vectorcall).
inline PyObject* call_one_arg(PyObject* callable, PyObject* arg) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallOneArg(callable, arg);
#else
  return PyObject_CallFunctionObjArgs(callable, arg, nullptr);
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

// A heap type made from `spec` whose instances keep their attribute
// dictionary at byte offset `dict_offset`. From 3.9 on the offset is declared
// in the spec (a `__dictoffset__` member), as the interpreter asks; 3.8 takes
// it only on the made type, before any instance exists.
inline PyObject* type_with_instance_dict(PyType_Spec* spec, Py_ssize_t dict_offset) {
#if PY_VERSION_HEX >= 0x03090000
  // The interpreter copies members into the type, so these may go after.
  PyMemberDef members[] = {
      {const_cast<char*>("__dictoffset__"), T_PYSSIZET, dict_offset, READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  int count = 0;
  while (spec->slots[count].slot != 0) ++count;
  PyType_Slot* slots = new PyType_Slot[count + 2];
  for (int i = 0; i < count; ++i) slots[i] = spec->slots[i];
  slots[count] = {Py_tp_members, members};
  slots[count + 1] = {0, nullptr};
  PyType_Spec with_members = *spec;
  with_members.slots = slots;
  PyObject* type = PyType_FromSpec(&with_members);
  delete[] slots;
  return type;
#else
  PyObject* type = PyType_FromSpec(spec);
  if (type) reinterpret_cast<PyTypeObject*>(type)->tp_dictoffset = dict_offset;
  return type;
#endif
}

}  // namespace qv::compat
