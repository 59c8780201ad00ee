// Record classes, built natively, of two kinds.
//
// Data-class records (bind_record): a fixed, ordered list of fields kept as a
// C++ vector. The class gets a constructor taking the fields positionally or
// by keyword (all required) unless the module gives its own, field-wise
// equality with records of the same class, a text form listing every field
// ("Name(a=1, b='x')") and no hash, like a data class. Instances also accept
// further attributes of the caller's.
//
// Plain records (plain_record_class, bind_keyed_record): ordinary classes
// whose instances keep their attributes in their own attribute dictionary, in
// the order the constructor sets them, with identity equality, hashing and
// the default text form. The constructor is C++ and assigns each attribute as
// soon as its value is ready, so a constructor that fails part-way leaves the
// earlier attributes set.
//
// Both kinds can declare the type of each field; the type names (texts) are
// shown as the class's __annotations__ and are not checked.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/args.hpp"
#include "qv/gc.hpp"
#include "qv/guard.hpp"
#include "qv/tables.hpp"

namespace qv {

namespace py = pybind11;

// One field: its name and, optionally, the name of its declared type.
struct Field {
  std::string name;
  std::string type;
  Field(const char* n) : name(n) {}
  Field(std::string n) : name(std::move(n)) {}
  Field(const char* n, const char* t) : name(n), type(t) {}
  Field(std::string n, std::string t) : name(std::move(n)), type(std::move(t)) {}
};

// {name: type} of the fields that declare a type, in field order.
inline py::dict annotations_of(const std::vector<Field>& fields) {
  py::dict out;
  for (const Field& f : fields)
    if (!f.type.empty()) out[py::str(f.name)] = py::str(f.type);
  return out;
}

// Whether a data-class record gets the generated all-fields constructor or
// one that the module defines itself (cls.def(py::init(...))).
enum class RecordInit { generated, custom };

struct RecordValues {
  std::vector<py::object> values;  // one per field, null until set
};

// One record class per Tag type (pybind11 maps each C++ type to one class).
template <class Tag>
struct Record : RecordValues {};

// TypeError "__init__() missing 2 required positional arguments: 'a' and 'b'".
[[noreturn]] inline void throw_missing_arguments(const std::vector<std::string>& missing) {
  std::string list;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    list += "'" + missing[i] + "'";
  }
  throw py::type_error("__init__() missing " + std::to_string(missing.size()) +
                       " required positional argument" + (missing.size() > 1 ? "s" : "") +
                       ": " + list);
}

namespace detail {

inline py::object record_field(const RecordValues& r, size_t i, const std::string& name) {
  const py::object& v = r.values[i];
  if (!v) throw py::attribute_error(name);
  return v;
}

inline std::string type_qualname(py::handle self) {
  return py::str(py::type::handle_of(self).attr("__qualname__"));
}

}  // namespace detail

// The field names of a record class, in declaration order.
template <class Tag>
std::vector<std::string>& record_fields() {
  static std::vector<std::string> fields;
  return fields;
}

// Fill a record from positional and keyword arguments, as a data class
// constructor does.
template <class Tag>
void fill_record(Record<Tag>& rec, const py::args& args, const py::kwargs& kwargs) {
  const auto& fields = record_fields<Tag>();
  const size_t n = fields.size();
  if (args.size() > n)
    throw py::type_error("__init__() takes " + std::to_string(n + 1) +
                         " positional arguments but " + std::to_string(args.size() + 1) +
                         " were given");
  rec.values.assign(n, py::object());
  for (size_t i = 0; i < args.size(); ++i) rec.values[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    size_t i = 0;
    while (i < n && fields[i] != key) ++i;
    if (i == n)
      throw py::type_error("__init__() got an unexpected keyword argument '" + key + "'");
    if (rec.values[i])
      throw py::type_error("__init__() got multiple values for argument '" + key + "'");
    rec.values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (size_t i = 0; i < n; ++i)
    if (!rec.values[i]) missing.push_back(fields[i]);
  if (!missing.empty()) throw_missing_arguments(missing);
}

// Text form: Qualname(field=repr, ...); an unset field shows as <unset>.
// Each value is held while it is shown: its text form is Python code, which
// may reassign the field.
inline std::string record_repr(py::handle self, const RecordValues& r,
                               const std::vector<std::string>& fields) {
  std::string out = detail::type_qualname(self) + "(";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ", ";
    out += fields[i] + "=";
    const py::object value = r.values[i];
    out += value ? std::string(py::repr(value)) : std::string("<unset>");
  }
  return out + ")";
}

// Field-wise equality with a record of the very same class. Both values are
// held while they are compared: a value's __eq__ may reassign either field.
inline py::object record_eq(py::handle self, const RecordValues& a, py::handle other,
                            const RecordValues* b) {
  if (!b || py::type::handle_of(self).ptr() != py::type::handle_of(other).ptr())
    return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  for (size_t i = 0; i < a.values.size(); ++i) {
    const py::object x = a.values[i];
    const py::object y = b->values[i];
    if (x.ptr() == y.ptr()) continue;
    if (!x || !y) return py::bool_(false);
    int eq = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (!eq) return py::bool_(false);
  }
  return py::bool_(true);
}

namespace detail {

// The field values of a data-class record, for the cycle collector.
struct EachRecordValue {
  template <class F>
  void operator()(RecordValues& r, F&& f) const {
    for (py::object& v : r.values) f(v);
  }
};

}  // namespace detail

// Define the record class `name` in `scope` with the given fields.
template <class Tag>
py::class_<Record<Tag>> bind_record(py::handle scope, const char* name,
                                    const std::vector<Field>& fields,
                                    const char* doc = "",
                                    RecordInit init = RecordInit::generated) {
  using R = Record<Tag>;
  record_fields<Tag>().clear();
  for (const Field& f : fields) record_fields<Tag>().push_back(f.name);
  py::class_<R> cls(scope, name, doc, py::dynamic_attr(),
                    gc_support<R, detail::EachRecordValue>());
  if (init == RecordInit::generated)
    cls.def(py::init([](const py::args& args, const py::kwargs& kwargs) {
      R rec;
      fill_record<Tag>(rec, args, kwargs);
      return rec;
    }));
  py::dict annotations = annotations_of(fields);
  if (!annotations.empty()) cls.attr("__annotations__") = annotations;
  const auto& names = record_fields<Tag>();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string field = names[i];
    cls.def_property(
        field.c_str(),
        [i, field](const R& r) { return detail::record_field(r, i, field); },
        [i](R& r, py::object v) { r.values[i] = std::move(v); });
  }
  cls.def("__repr__", [](py::handle self) {
    return record_repr(self, self.cast<const R&>(), record_fields<Tag>());
  });
  cls.def("__eq__", [](py::handle self, py::handle other) {
    const R* b = py::isinstance<R>(other) ? &other.cast<const R&>() : nullptr;
    return record_eq(self, self.cast<const R&>(), other, b);
  });
  cls.attr("__hash__") = py::none();
  py::tuple match(names.size());
  for (size_t i = 0; i < names.size(); ++i) match[i] = py::str(names[i]);
  cls.attr("__match_args__") = match;
  return cls;
}

// The values of a data-class record in the making, field by field in order.
template <class Tag>
Record<Tag> new_record() {
  Record<Tag> r;
  r.values.reserve(record_fields<Tag>().size());
  return r;
}

// ---- plain records ----

// The attribute names of a plain record class, made once as interned texts,
// in the order its constructor sets them, and the setter of one construction.
class AttrNames {
 public:
  AttrNames(py::handle cls, const std::vector<Field>& fields)
      : cls_(reinterpret_cast<PyTypeObject*>(cls.ptr())) {
    names_.reserve(fields.size());
    for (const Field& f : fields) {
      PyObject* s = PyUnicode_InternFromString(f.name.c_str());
      if (!s) throw py::error_already_set();
      names_.push_back(py::reinterpret_steal<py::object>(s));
    }
  }
  size_t size() const { return names_.size(); }
  py::handle operator[](size_t i) const { return names_[i]; }

  // Sets self.<name i> = value. On an instance of exactly the record class,
  // which has no descriptor or __setattr__ of its own for these names, it
  // stores the attribute the way object.__setattr__ does (keeping the
  // interpreter's compact per-instance attribute storage); on a subclass it
  // goes through ordinary attribute assignment.
  class Setter {
   public:
    Setter(const AttrNames& names, py::handle self)
        : names_(names), self_(self), exact_(Py_TYPE(self.ptr()) == names.cls_) {}
    void operator()(size_t i, py::handle value) const {
      PyObject* name = names_.names_[i].ptr();
      const int rc = exact_ ? PyObject_GenericSetAttr(self_.ptr(), name, value.ptr())
                            : PyObject_SetAttr(self_.ptr(), name, value.ptr());
      if (rc != 0) throw py::error_already_set();
    }

   private:
    const AttrNames& names_;
    py::handle self_;
    bool exact_;
  };
  Setter setter(py::handle self) const { return Setter(*this, self); }

 private:
  PyTypeObject* cls_;
  std::vector<py::object> names_;
};

// A plain class `name` (base object) in `scope` with a docstring and the
// annotations of its attributes; the attributes themselves exist only on
// instances. Add its constructor with def_init.
inline py::object plain_record_class(py::handle scope, const char* module_name,
                                     const char* name, const char* doc,
                                     const std::vector<Field>& fields) {
  py::dict attrs;
  attrs["__doc__"] = py::str(doc);
  attrs["__annotations__"] = annotations_of(fields);
  return plain_class(scope, module_name, name, attrs);
}

namespace detail {

// A native __init__: its parameters (after self) and its body, called with
// self and one handle per parameter, in parameter order. Made once per class
// and kept for the life of the process, like the class.
struct NativeInit {
  using Body = std::function<void(py::handle self, const py::handle* args)>;
  PyMethodDef def{};
  std::vector<py::object> params;  // interned parameter names
  Body body;
};

// Parameter slots of one call: inline for the usual few parameters.
class BoundArgs {
 public:
  explicit BoundArgs(size_t n) : n_(n) {
    if (n > kInline) many_.resize(n);
  }
  py::handle* data() { return n_ > kInline ? many_.data() : inline_; }

 private:
  static constexpr size_t kInline = 4;
  size_t n_;
  py::handle inline_[kInline];
  std::vector<py::handle> many_;
};

inline void bind_positional(const NativeInit& ni, PyObject* const* pos, size_t npos,
                            py::handle* out) {
  const size_t n = ni.params.size();
  if (npos > n)
    throw py::type_error("__init__() takes " + std::to_string(n + 1) +
                         " positional arguments but " + std::to_string(npos + 1) +
                         " were given");
  for (size_t i = 0; i < npos; ++i) out[i] = pos[i];
}

inline void bind_keyword(const NativeInit& ni, PyObject* key, PyObject* value, py::handle* out) {
  const size_t n = ni.params.size();
  size_t i = 0;
  while (i < n && ni.params[i].ptr() != key) ++i;  // interned names: identity first
  if (i == n) {
    i = 0;
    while (i < n && PyUnicode_Compare(ni.params[i].ptr(), key) != 0) ++i;
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (i == n)
    throw py::type_error("__init__() got an unexpected keyword argument '" +
                         std::string(py::str(key)) + "'");
  if (out[i])
    throw py::type_error("__init__() got multiple values for argument '" +
                         std::string(py::str(key)) + "'");
  out[i] = value;
}

inline void check_all_bound(const NativeInit& ni, const py::handle* out) {
  std::vector<std::string> missing;
  for (size_t i = 0; i < ni.params.size(); ++i)
    if (!out[i]) missing.push_back(py::str(ni.params[i]));
  if (!missing.empty()) throw_missing_arguments(missing);
}

// Explicit calls of __init__ (fast call: args[0] is self).
inline PyObject* call_native_init(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  const auto* ni = static_cast<const NativeInit*>(PyCapsule_GetPointer(capsule, nullptr));
  if (!ni) return nullptr;
  try {
    if (nargs < 1) throw py::type_error("__init__() needs the instance");
    BoundArgs bound(ni->params.size());
    bind_positional(*ni, args + 1, static_cast<size_t>(nargs - 1), bound.data());
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
      bind_keyword(*ni, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], bound.data());
    check_all_bound(*ni, bound.data());
    ni->body(args[0], bound.data());
  } catch (...) {
    current_as_python_error().restore();
    return nullptr;
  }
  Py_RETURN_NONE;
}

// The classes whose tp_init slot is the native constructor, in this module.
inline std::vector<std::pair<PyTypeObject*, const NativeInit*>>& native_inits() {
  static std::vector<std::pair<PyTypeObject*, const NativeInit*>> registry;
  return registry;
}

inline const NativeInit* find_native_init(PyTypeObject* type) {
  for (PyTypeObject* t = type; t; t = t->tp_base)
    for (const auto& [cls, ni] : native_inits())
      if (cls == t) return ni;
  return nullptr;
}

// Construction through the class (Cls(...)): the type's tp_init slot.
inline int native_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
  const NativeInit* ni = find_native_init(Py_TYPE(self));
  try {
    if (!ni) throw py::type_error("no native constructor");
    BoundArgs bound(ni->params.size());
    bind_positional(*ni, &PyTuple_GET_ITEM(args, 0), static_cast<size_t>(PyTuple_GET_SIZE(args)),
                    bound.data());
    if (kwds) {
      PyObject *key, *value;
      Py_ssize_t it = 0;
      while (PyDict_Next(kwds, &it, &key, &value)) bind_keyword(*ni, key, value, bound.data());
    }
    check_all_bound(*ni, bound.data());
    ni->body(self, bound.data());
  } catch (...) {
    current_as_python_error().restore();
    return -1;
  }
  return 0;
}

}  // namespace detail

// Give the plain class `cls` the native constructor `body(self, args)`,
// where args[i] is the argument of params[i] (given by position or keyword).
// Calling the class enters it straight through the type's init slot; the
// class's __init__ attribute runs the same code for explicit calls. A
// subclass that defines its own __init__ works as usual.
inline void def_init(py::handle cls, std::vector<std::string> params,
                     detail::NativeInit::Body body) {
  auto* ni = new detail::NativeInit();  // lives as long as the class: never freed
  for (const std::string& p : params) {
    PyObject* s = PyUnicode_InternFromString(p.c_str());
    if (!s) throw py::error_already_set();
    ni->params.push_back(py::reinterpret_steal<py::object>(s));
  }
  ni->body = std::move(body);
  ni->def.ml_name = "__init__";
  ni->def.ml_meth = reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(&detail::call_native_init));
  ni->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  ni->def.ml_doc = nullptr;
  py::object capsule = py::reinterpret_steal<py::object>(PyCapsule_New(ni, nullptr, nullptr));
  if (!capsule) throw py::error_already_set();
  py::object fn = py::reinterpret_steal<py::object>(PyCFunction_New(&ni->def, capsule.ptr()));
  if (!fn) throw py::error_already_set();
  py::object method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fn.ptr()));
  if (!method) throw py::error_already_set();
  py::setattr(cls, "__init__", method);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  detail::native_inits().emplace_back(type, ni);
  type->tp_init = &detail::native_tp_init;  // after the setattr, which resets the slot
}

// data[key] of an exact dict; KeyError(key) when absent.
inline py::object dict_item(py::handle data, py::handle key) {
  PyObject* v = PyDict_GetItemWithError(data.ptr(), key.ptr());
  if (!v) {
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// data[key]: an exact dict is read directly (KeyError(key) when absent), any
// other object through its own subscription.
inline py::object subscript(py::handle data, py::handle key) {
  if (PyDict_CheckExact(data.ptr())) return dict_item(data, key);
  PyObject* v = PyObject_GetItem(data.ptr(), key.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

// Interned texts, made once (attribute names, row keys).
inline std::vector<py::object> interned(const std::vector<std::string>& texts) {
  std::vector<py::object> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    PyObject* s = PyUnicode_InternFromString(t.c_str());
    if (!s) throw py::error_already_set();
    out.push_back(py::reinterpret_steal<py::object>(s));
  }
  return out;
}

// A plain record built from one JSON object of the web API: the constructor
// takes exactly a dict `data` and copies, in field order, the value under the
// key of each attribute's own name, unconverted. The first missing key raises
// KeyError; further keys of `data` are ignored and `data` is not kept.
inline py::object bind_keyed_record(py::handle scope, const char* module_name,
                                    const char* name, const char* doc,
                                    const std::vector<Field>& fields) {
  py::object cls = plain_record_class(scope, module_name, name, doc, fields);
  auto names = std::make_shared<const AttrNames>(cls, fields);
  def_init(cls, {"data"}, [names](py::handle self, const py::handle* args) {
    const py::handle data = args[0];
    require_dict(data, "data");
    const AttrNames::Setter set = names->setter(self);
    for (size_t i = 0; i < names->size(); ++i) set(i, dict_item(data, (*names)[i]));
  });
  return cls;
}

}  // namespace qv
