// Record classes, of two kinds. Both are ordinary classes of the
// interpreter, made at import; their instances keep every attribute in their
// own attribute dictionary (vars(), copy, pickle work as for any object), set
// by a native constructor entered straight through the type's init slot.
//
// Plain records (plain_record_class + def_init, bind_keyed_record): identity
// equality, hashing and the default text form; the attributes in the order
// the constructor sets them, each as soon as its value is ready, so a
// constructor that fails part-way leaves the earlier attributes set.
//
// Data-class records (bind_record): a class with the fields' annotations,
// passed through the interpreter's own dataclasses.dataclass, so it is a
// real data class: fields, asdict, astuple and replace work, equality is
// field-wise with records of the same class, the text form lists every field
// ("Name(a=1, b='x')") and instances have no hash. The constructor is the
// decorator's own (every field by position or keyword, all required), or the
// module's native one (RecordInit::custom, then .def(py::init(factory),
// py::arg(...))), which the decorator keeps. From C++ a record is a
// qv::Record<Tag> (its values in field order), which pybind11 turns into the
// Python record when a bound function returns it; make_record builds one
// without running __init__.
//
// Field types are declared as texts and shown as the class's __annotations__
// (and, for data classes, as the type of each field); nothing checks them.
#pragma once

#include <pybind11/pybind11.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/args.hpp"
#include "qv/gil.hpp"
#include "qv/guard.hpp"
#include "qv/method.hpp"
#include "qv/ops.hpp"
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

// The attribute names of a record class, made once as interned texts, in the
// order its constructor sets them, and the setter of one construction.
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

namespace detail {

using InitBody = std::function<void(py::handle self, const py::handle* args)>;

// One native constructor: its __init__ function object (which holds the
// signature) and the body both ways of calling it run.
struct NativeInit {
  PyTypeObject* type;
  py::object function;
  std::shared_ptr<const InitBody> body;
};

// The classes whose tp_init slot is the native constructor, in this module,
// oldest first. Never destroyed: the classes and their constructors live
// until the process ends, and a registry freed at exit would leave them
// unreachable. Entries are only ever added, and a deque keeps each in its
// place: a construction holds its entry across Python code.
inline std::deque<NativeInit>& native_inits() {
  static auto* registry = new std::deque<NativeInit>();
  return *registry;
}

// The newest constructor given to `type` or its nearest base that has one.
inline const NativeInit* find_native_init(PyTypeObject* type) {
  const auto& registry = native_inits();
  for (PyTypeObject* t = type; t; t = t->tp_base)
    for (auto entry = registry.rbegin(); entry != registry.rend(); ++entry)
      if (entry->type == t) return &*entry;
  return nullptr;
}

// Construction through the class (Cls(...)): the type's tp_init slot, bound
// as an explicit call of __init__ is.
inline int native_tp_init(PyObject* self, PyObject* args, PyObject* kwds) {
  const NativeInit* init = find_native_init(Py_TYPE(self));
  return or_error_set(-1, [&] {
    if (!init) throw py::type_error("no native constructor");
    const Signature& sig = native_of(init->function.ptr())->sig;  // made by def_init
    ArgSlots slots(sig.names.size());
    bind_call(sig, args, kwds, slots.data());
    (*init->body)(self, slots.data());
    return 0;
  });
}

}  // namespace detail

// Give the record class `cls` the native constructor `body(self, args)`,
// where args[i] is the argument of params[i] (given by position or keyword).
// Calling the class enters it straight through the type's init slot; the
// class's __init__ attribute ("Cls.__init__", a native function) runs the
// same code for explicit calls. A subclass that defines its own __init__
// works as usual. The last parameters take `defaults` when not given.
inline void def_init(py::handle cls, const std::vector<std::string>& params,
                     detail::InitBody body, std::vector<py::object> defaults = {}) {
  auto shared = std::make_shared<const detail::InitBody>(std::move(body));
  py::object init = native_function(
      cls, "__init__", signature_of(cls, "__init__", params, std::move(defaults)),
      [shared](py::handle self, const py::handle* args) {
        (*shared)(self, args);
        return py::none();
      });
  py::setattr(cls, "__init__", init);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // A constructor given after the generated one replaces it; both stay listed.
  detail::native_inits().push_back({type, std::move(init), std::move(shared)});
  type->tp_init = &detail::native_tp_init;  // after the setattr, which resets the slot
}

// ---- attribute dictionaries ----

// The instance dictionary of `obj`, made when it has none yet.
inline py::object instance_dict(py::handle obj) {
  PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(d);
}

// obj.__dict__ = dict, as Python code assigns it: through the class's
// `__dict__` descriptor, which drops every other storage the instance had for
// its attributes. (PyObject_GenericSetDict does not on 3.13.0: there the
// instance kept reading its former compact values and lost the new ones.)
inline void replace_instance_dict(py::handle obj, py::handle dict) {
  static PyObject* const dict_name = PyUnicode_InternFromString("__dict__");
  if (PyObject_SetAttr(obj.ptr(), dict_name, dict.ptr()) != 0) throw py::error_already_set();
}

// obj.__dict__ = a copy of `prepared` (a dict holding every attribute of a
// new record, in order); the copy is returned, now obj's own dictionary.
inline py::object take_attrs_copy(py::handle obj, py::handle prepared) {
  py::object attrs = py::reinterpret_steal<py::object>(PyDict_Copy(prepared.ptr()));
  if (!attrs) throw py::error_already_set();
  replace_instance_dict(obj, attrs);
  return attrs;
}

// The plain record classes of one module whose instances keep every
// attribute in their instance dictionary (no descriptor, __getattr__ or
// __setattr__ of their own), so that native code may read and write it
// directly. Instances of subclasses are not counted.
class DirectRecordClasses {
 public:
  void add(py::handle cls) { types_.push_back(reinterpret_cast<PyTypeObject*>(cls.ptr())); }
  bool holds(py::handle obj) const {
    const PyTypeObject* type = Py_TYPE(obj.ptr());
    for (const PyTypeObject* t : types_)
      if (t == type) return true;
    return false;
  }

 private:
  std::vector<PyTypeObject*> types_;
};

// The attributes of one record, for the duration of one operation: read and
// written straight in its instance dictionary when the record is exactly of
// a class of this system that keeps every attribute there, through the
// attribute protocol otherwise. An attribute missing from the dictionary is
// looked up as the interpreter would (class attribute, or AttributeError).
// The dictionary is the one the interpreter itself hands out for `vars()`,
// so the record's own storage and the dictionary never disagree.
class RecordAttrs {
 public:
  RecordAttrs(py::handle obj, PyTypeObject* direct_type) : obj_(obj) {
    if (Py_TYPE(obj.ptr()) == direct_type) dict_ = instance_dict(obj);
  }
  RecordAttrs(py::handle obj, const DirectRecordClasses& direct) : obj_(obj) {
    if (direct.holds(obj)) dict_ = instance_dict(obj);
  }
  py::object get(PyObject* name) const {
    if (dict_) {
      PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name);
      if (v) return py::reinterpret_borrow<py::object>(v);
      if (PyErr_Occurred()) throw py::error_already_set();
    }
    PyObject* v = PyObject_GetAttr(obj_.ptr(), name);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
  }
  void set(PyObject* name, py::handle value) const {
    const int rc = dict_ ? PyDict_SetItem(dict_.ptr(), name, value.ptr())
                         : PyObject_SetAttr(obj_.ptr(), name, value.ptr());
    if (rc != 0) throw py::error_already_set();
  }
  py::handle object() const { return obj_; }

 private:
  py::handle obj_;
  py::object dict_;  // null: through the attribute protocol
};

// The values of the first names.size() attributes of `obj` in one pass over
// its instance dictionary, when the dictionary holds them first under exactly
// these names in this order (as a record that its constructor filled does).
// Returns false, with nothing read, otherwise: the caller then reads them
// attribute by attribute. For instances of a class without descriptors for
// these names (a record class), where the dictionary is what an attribute
// read finds.
inline bool read_leading_attrs(py::handle obj, const AttrNames& names, py::object* out) {
  PyObject* dict = PyObject_GenericGetDict(obj.ptr(), nullptr);
  if (!dict) throw py::error_already_set();
  const py::object owned = py::reinterpret_steal<py::object>(dict);
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (size_t i = 0; i < names.size(); ++i) {
    if (!PyDict_Next(dict, &pos, &key, &value) || key != names[i].ptr()) {
      for (size_t j = 0; j < i; ++j) out[j] = py::object();
      return false;
    }
    out[i] = py::reinterpret_borrow<py::object>(value);
  }
  return true;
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

// ---- plain records ----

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


// ---- data-class records ----

// Whether a data-class record gets the generated all-fields constructor or
// one that the module defines itself (.def(py::init(factory), py::arg(...))).
enum class RecordInit { generated, custom };

// The values of a data-class record as C++ sees it, one per field in
// declaration order.
struct RecordValues {
  std::vector<py::object> values;
};

// One C++ record type per Tag type, each bound to one record class.
template <class Tag>
struct Record : RecordValues {};

namespace detail {

// What C++ keeps of one data-class record class.
struct RecordType {
  py::object cls;                      // the class, kept for the life of the process
  std::shared_ptr<const AttrNames> names;  // its fields, in declaration order
  std::vector<std::string> field_names;
  bool doc_from_init = false;  // no docstring given: the constructor's signature names it
};

template <class Tag>
RecordType& record_type() {
  static RecordType* type = new RecordType();  // never freed, like the class
  return *type;
}

// A new instance of exactly `cls`, made as the interpreter makes one before
// running __init__ (object.__new__), with no attribute set.
inline py::object new_instance(py::handle cls) {
  static PyObject* const no_args = PyTuple_New(0);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* obj = type->tp_new(type, no_args, nullptr);
  if (!obj) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(obj);
}

// Sets the fields of `self` from `values`, in field order (a factory may
// leave the last ones unset).
inline void set_fields(const AttrNames& names, py::handle self,
                       const std::vector<py::object>& values) {
  if (values.size() > names.size())
    throw py::value_error("record built with more values than it has fields");
  const AttrNames::Setter set = names.setter(self);
  for (size_t i = 0; i < values.size(); ++i) set(i, values[i]);
}

// Where a data-class record class lives: its module and its qualified name
// (nested classes, such as ServiceSpec.Header, carry their owner's).
inline std::pair<std::string, std::string> place_of(py::handle scope, const char* name) {
  if (PyModule_Check(scope.ptr()))
    return {qv::str_of(scope.attr("__name__")), name};
  return {qv::str_of(scope.attr("__module__")),
          std::string(qv::str_of(scope.attr("__qualname__"))) + "." + name};
}

// The docstring the decorator gives a class without one: its name and its
// constructor's signature, "Name(data)".
inline std::string signature_doc(const std::string& name, const std::vector<std::string>& params) {
  std::string out = name + "(";
  for (size_t i = 0; i < params.size(); ++i) out += (i ? ", " : "") + params[i];
  return out + ")";
}

// Makes the class: annotations (a field without a declared type is
// annotated "any": a data-class field needs one) and __match_args__, then
// passes it through the interpreter's dataclasses.dataclass, which adds the
// constructor (unless the class has its own), equality, text form and
// __hash__ = None.
inline RecordType make_data_class(py::handle scope, const char* name,
                                  const std::vector<Field>& fields, const char* doc,
                                  RecordInit init) {
  std::vector<Field> typed = fields;
  for (Field& f : typed)
    if (f.type.empty()) f.type = "any";
  RecordType t;
  const bool no_doc = !doc || !*doc;
  t.doc_from_init = no_doc && init == RecordInit::custom;
  py::dict attrs;
  if (!no_doc)
    attrs["__doc__"] = doc;
  else if (init == RecordInit::custom)
    attrs["__doc__"] = signature_doc(name, {});  // named again by .def(py::init(...))
  // else the decorator writes it from its constructor's signature
  attrs["__annotations__"] = annotations_of(typed);
  py::tuple match(typed.size());
  for (size_t i = 0; i < typed.size(); ++i) match[i] = py::str(typed[i].name);
  attrs["__match_args__"] = match;
  const auto [module_name, qualname] = place_of(scope, name);
  t.cls = plain_class(scope, module_name.c_str(), name, attrs, qualname);
  t.names = std::make_shared<const AttrNames>(t.cls, typed);
  for (const Field& f : typed) t.field_names.push_back(f.name);
  if (init == RecordInit::custom) {
    // Stands until the module gives its own constructor; the decorator must
    // see one, or it would make its own.
    def_init(t.cls, {}, [](py::handle, const py::handle*) {
      throw py::type_error("record class without a constructor");
    });
  }
  imported("dataclasses", "dataclass")(t.cls);
  return t;
}

// Calls a constructor factory with the bound arguments, each converted to
// the factory's parameter type.
template <class F, class... Args, size_t... I>
auto call_factory(F& fn, const py::handle* args, std::index_sequence<I...>) {
  return fn(py::cast<std::decay_t<Args>>(args[I])...);
}

}  // namespace detail

// A new record of exactly the class of Tag, its fields set from `values` in
// field order; no __init__ runs. The fast way to build a record in C++.
template <class Tag>
py::object make_record(const std::vector<py::object>& values) {
  const detail::RecordType& t = detail::record_type<Tag>();
  py::object obj = detail::new_instance(t.cls);
  detail::set_fields(*t.names, obj, values);
  return obj;
}

// The field names of a record class, in declaration order.
template <class Tag>
const std::vector<std::string>& record_fields() {
  return detail::record_type<Tag>().field_names;
}

// The class of a data-class record as bind_record returns it: the class
// object, plus `def` for the module's own constructor and methods.
template <class Tag>
class RecordClass : public py::object {
 public:
  explicit RecordClass(py::object cls) : py::object(std::move(cls)) {}

  // .def(py::init([](py::handle data) { auto rec = qv::new_record<Tag>(); ...;
  //                  return rec; }), py::arg("data"))
  // The factory returns the Record<Tag>; the new instance takes its values.
  template <class Factory, class... Extra,
            class = decltype(std::declval<Factory&>().class_factory)>
  RecordClass& def(Factory&& factory, const Extra&... extra) {
    using Fn = std::remove_reference_t<decltype(factory.class_factory)>;
    using Signature = py::detail::function_signature_t<Fn>;
    def_factory(std::move(factory.class_factory), static_cast<Signature*>(nullptr), extra...);
    return *this;
  }

 private:
  template <class Fn, class R, class... Args, class... Extra>
  void def_factory(Fn fn, R (*)(Args...), const Extra&... extra) {
    static_assert(std::is_same_v<std::decay_t<R>, Record<Tag>>,
                  "a record constructor returns the record's own Record<Tag>");
    std::vector<std::string> params;
    (add_param_name(params, extra), ...);
    while (params.size() < sizeof...(Args)) params.push_back("arg" + std::to_string(params.size()));
    params.resize(sizeof...(Args));
    detail::RecordType& t = detail::record_type<Tag>();
    if (t.doc_from_init)
      py::setattr(*this, "__doc__",
                  py::str(detail::signature_doc(str_of(attr("__name__")), params)));
    auto names = t.names;
    def_init(*this, params,
             [fn = std::move(fn), names](py::handle self, const py::handle* args) mutable {
               Record<Tag> rec;
               try {
                 rec = detail::call_factory<Fn, Args...>(fn, args,
                                                          std::index_sequence_for<Args...>{});
               } catch (const py::cast_error& e) {
                 throw py::type_error(e.what());
               }
               detail::set_fields(*names, self, rec.values);
             });
  }

  template <class E>
  static void add_param_name(std::vector<std::string>& params, const E& extra) {
    if constexpr (std::is_base_of_v<py::arg, E>) params.push_back(extra.name);
  }
};

// Define the data-class record class `name` in `scope` (a module, or a class
// it is nested in) with the given fields; a field without a type is
// annotated "any". An empty `doc` gives the decorator's text, the class name
// and the constructor's signature ("Name(a: 'T', b: 'U')").
template <class Tag>
RecordClass<Tag> bind_record(py::handle scope, const char* name, const std::vector<Field>& fields,
                             const char* doc = "", RecordInit init = RecordInit::generated) {
  detail::RecordType& t = detail::record_type<Tag>();
  t = detail::make_data_class(scope, name, fields, doc, init);
  return RecordClass<Tag>(t.cls);
}

// The result record of a query: ok, error and data (of the type named
// `data_type`), a data class whose text form names the class's purpose in
// `text` (written as a class body writes its docstring).
template <class Tag>
RecordClass<Tag> bind_result_record(py::handle scope, const char* name, const char* data_type,
                                    const char* text) {
  const std::string doc = indented_doc(text);
  return bind_record<Tag>(scope, name, {{"ok", "bool"}, {"error", "str"}, {"data", data_type}},
                          doc.c_str());
}

// The values of a data-class record in the making, field by field in order.
template <class Tag>
Record<Tag> new_record() {
  Record<Tag> r;
  r.values.reserve(record_fields<Tag>().size());
  return r;
}

}  // namespace qv

namespace pybind11 {
namespace detail {

// A qv::Record<Tag> returned to Python becomes a new record of its class,
// made without running __init__.
template <class Tag>
struct type_caster<qv::Record<Tag>> {
  PYBIND11_TYPE_CASTER(qv::Record<Tag>, const_name("record"));

  static handle cast(const qv::Record<Tag>& rec, return_value_policy, handle) {
    return qv::make_record<Tag>(rec.values).release();
  }
};

}  // namespace detail
}  // namespace pybind11
