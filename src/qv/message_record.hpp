// Message records: plain records built once per received message (a reply,
// a fill) from the message's field list and read at once by native code.
//
// Such a record keeps its field values in a native array while nobody but
// native code has looked at it: building one stores each value once, and
// the order logic reads a field by its position. The first time Python code
// reads a name that is not a field (`__dict__`, `vars()`, a copy, pickling)
// or writes any attribute, the values move, in field order, into the
// instance dictionary, which holds them from then on: to Python the record
// is an ordinary plain record whose attributes live in its dictionary.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>
#include <vector>

#include "qv/compat.hpp"
#include "qv/method.hpp"
#include "qv/record.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {

struct MessageRecordObject {
  PyObject_HEAD
  PyObject* dict;     // the instance dictionary (tp_dictoffset)
  bool in_dict;       // the values have moved into `dict`
  PyObject* values[1];  // one per field, null until set (the class's count)
};

struct MessageLayout {
  PyTypeObject* type = nullptr;
  std::vector<py::object> names;  // interned field names, in order
  std::string full_name, doc;     // the type keeps pointers into these
};

// Never destroyed: the layouts live as long as their classes, to the process's end.
inline std::vector<MessageLayout*>& message_layouts() {
  static auto* layouts = new std::vector<MessageLayout*>();
  return *layouts;
}

inline const MessageLayout* message_layout(PyTypeObject* type) {
  for (const MessageLayout* l : message_layouts())
    if (l->type == type) return l;
  return nullptr;
}

inline MessageRecordObject* as_message(PyObject* self) {
  return reinterpret_cast<MessageRecordObject*>(self);
}

// Move the values into the instance dictionary (once).
inline int message_to_dict(PyObject* self) {
  MessageRecordObject* r = as_message(self);
  if (r->in_dict) return 0;
  if (!r->dict && !(r->dict = PyDict_New())) return -1;
  const MessageLayout* l = message_layout(Py_TYPE(self));
  for (size_t i = 0; i < l->names.size(); ++i) {
    if (!r->values[i]) continue;
    if (PyDict_SetItem(r->dict, l->names[i].ptr(), r->values[i]) != 0) return -1;
  }
  for (size_t i = 0; i < l->names.size(); ++i) Py_CLEAR(r->values[i]);
  r->in_dict = true;
  return 0;
}

inline long message_field_index(PyObject* self, PyObject* name) {
  const MessageLayout* l = message_layout(Py_TYPE(self));
  for (size_t i = 0; i < l->names.size(); ++i)
    if (l->names[i].ptr() == name) return static_cast<long>(i);
  if (!PyUnicode_Check(name)) return -1;
  for (size_t i = 0; i < l->names.size(); ++i)
    if (PyUnicode_Compare(l->names[i].ptr(), name) == 0) return static_cast<long>(i);
  if (PyErr_Occurred()) PyErr_Clear();
  return -1;
}

inline bool is_dict_name(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__dict__") == 0;
}

inline PyObject* message_getattro(PyObject* self, PyObject* name) {
  MessageRecordObject* r = as_message(self);
  if (!r->in_dict) {
    const long i = message_field_index(self, name);
    if (i >= 0 && r->values[i]) {
      Py_INCREF(r->values[i]);
      return r->values[i];
    }
  }
  if (is_dict_name(name)) {
    if (message_to_dict(self) != 0) return nullptr;
    if (!r->dict && !(r->dict = PyDict_New())) return nullptr;
    Py_INCREF(r->dict);
    return r->dict;
  }
  return PyObject_GenericGetAttr(self, name);
}

inline int message_setattro(PyObject* self, PyObject* name, PyObject* value) {
  if (message_to_dict(self) != 0) return -1;
  if (is_dict_name(name)) {
    if (!value || !PyDict_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "__dict__ must be set to a dictionary");
      return -1;
    }
    MessageRecordObject* r = as_message(self);
    Py_INCREF(value);
    Py_XSETREF(r->dict, value);
    return 0;
  }
  return PyObject_GenericSetAttr(self, name, value);
}

inline int message_traverse(PyObject* self, visitproc visit, void* arg) {
  MessageRecordObject* r = as_message(self);
  Py_VISIT(r->dict);
  if (const MessageLayout* l = message_layout(Py_TYPE(self)))
    for (size_t i = 0; i < l->names.size(); ++i) Py_VISIT(r->values[i]);
  Py_VISIT(Py_TYPE(self));
  return 0;
}

inline int message_clear(PyObject* self) {
  MessageRecordObject* r = as_message(self);
  Py_CLEAR(r->dict);
  if (const MessageLayout* l = message_layout(Py_TYPE(self)))
    for (size_t i = 0; i < l->names.size(); ++i) Py_CLEAR(r->values[i]);
  return 0;
}

inline void message_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  message_clear(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The instance's attributes as a dict, its values moved there first.
inline py::object message_getstate(py::handle self) {
  if (message_to_dict(self.ptr()) != 0) throw py::error_already_set();
  MessageRecordObject* r = as_message(self.ptr());
  if (!r->dict && !(r->dict = PyDict_New())) throw py::error_already_set();
  return py::reinterpret_borrow<py::object>(r->dict);
}

}  // namespace detail

// A message record class `name` nested in `scope` (qualified name
// "<owner>.<name>" when `owner` is given), with the given fields and
// docstring. Give it its constructor with def_init (the body fills the
// values with qv::MessageRecord::put).
class MessageRecord {
 public:
  MessageRecord(py::handle scope, const char* module_name, const char* owner, const char* name,
                const char* doc, const std::vector<Field>& fields) {
    layout_ = new detail::MessageLayout();  // lives as long as the class: never freed
    layout_->names = interned([&] {
      std::vector<std::string> n;
      for (const Field& f : fields) n.push_back(f.name);
      return n;
    }());
    layout_->full_name = std::string(module_name) + "." + name;
    layout_->doc = doc;
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(&detail::message_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(&detail::message_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(&detail::message_clear)},
        {Py_tp_getattro, reinterpret_cast<void*>(&detail::message_getattro)},
        {Py_tp_setattro, reinterpret_cast<void*>(&detail::message_setattro)},
        {Py_tp_doc, const_cast<char*>(layout_->doc.c_str())},
        {0, nullptr}};
    PyType_Spec type_def{layout_->full_name.c_str(),
                     static_cast<int>(offsetof(detail::MessageRecordObject, values) +
                                      fields.size() * sizeof(PyObject*)),
                     0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    PyObject* t = compat::heap_type(
        type_def, {offsetof(detail::MessageRecordObject, dict), 0});
    if (!t) throw py::error_already_set();
    cls_ = py::reinterpret_steal<py::object>(t);
    auto* type = reinterpret_cast<PyTypeObject*>(t);
    layout_->type = type;
    detail::message_layouts().push_back(layout_);
    py::setattr(cls_, "__module__", py::str(module_name));
    py::setattr(cls_, "__qualname__",
                py::str(owner ? std::string(owner) + "." + name : std::string(name)));
    py::setattr(cls_, "__annotations__", annotations_of(fields));
    def_method<0>(cls_, "__getstate__", {},
                  [type = layout_->type, name = std::string(name)](py::handle self) {
                    if (!PyObject_TypeCheck(self.ptr(), type))
                      raise_wrong_self(self, name.c_str(), "__getstate__");
                    return detail::message_getstate(self);
                  });
    py::setattr(scope, name, cls_);
  }

  const py::object& cls() const { return cls_; }
  PyTypeObject* type() const { return layout_->type; }
  size_t size() const { return layout_->names.size(); }
  PyObject* name(size_t i) const { return layout_->names[i].ptr(); }

  // Field i of a record being built: self.<name i> = value.
  void put(py::handle self, size_t i, py::handle value) const {
    detail::MessageRecordObject* r = detail::as_message(self.ptr());
    if (Py_TYPE(self.ptr()) != layout_->type || r->in_dict) {
      if (PyObject_SetAttr(self.ptr(), name(i), value.ptr()) != 0) throw py::error_already_set();
      return;
    }
    Py_INCREF(value.ptr());
    Py_XSETREF(r->values[i], value.ptr());
  }

  // Field i of `obj`: straight from the record when it is of this class and
  // still holds its values, through the attribute protocol otherwise.
  py::object get(py::handle obj, size_t i) const {
    if (Py_TYPE(obj.ptr()) == layout_->type) {
      detail::MessageRecordObject* r = detail::as_message(obj.ptr());
      if (!r->in_dict && r->values[i]) return py::reinterpret_borrow<py::object>(r->values[i]);
    }
    PyObject* v = PyObject_GetAttr(obj.ptr(), name(i));
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }

 private:
  detail::MessageLayout* layout_;
  py::object cls_;
};

}  // namespace qv
