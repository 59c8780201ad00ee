// Python-visible attributes held by C++ objects, declared once.
//
// A class keeps each such attribute in a `qv::Attr` member and lists it once
// in a table (name, member, how the constructor fills it, documentation,
// optional hook). From that table `attr_class` makes the property, the cycle
// collector's traverse and clear, and the constructor with its keywords,
// bound by the one binder (params.hpp) with the interpreter's texts. A
// `qv::Attr` member left out of the table is found at the first
// construction, so the table cannot drift from the members. A class that
// also holds Python objects elsewhere shows them with `visit_more(f)` (f
// called on each py::object) and drops them in `clear_more()`.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qv/gc.hpp"
#include "qv/method.hpp"

namespace qv {

namespace py = pybind11;

namespace detail {
// Set while a registered class is constructed: every Attr made notes itself.
inline thread_local std::vector<const void*>* attrs_being_made = nullptr;
}  // namespace detail

// One attribute slot. Read and written with the GIL held.
class Attr {
 public:
  Attr() {
    if (detail::attrs_being_made) detail::attrs_being_made->push_back(this);
  }
  Attr(const Attr&) = delete;
  Attr& operator=(const Attr&) = delete;

  // A reference of the caller's own: safe to use while other threads
  // reassign the attribute.
  py::object get() const { return value_ ? value_ : py::object(py::none()); }
  // Store without the hook; the old value is released after the slot holds
  // the new one, so code run by its release sees the new value.
  void set(py::object v) {
    py::object old = std::move(value_);
    value_ = std::move(v);
  }
  bool is_none() const { return !value_ || value_.is_none(); }
  // Borrowed; do not keep it across a call into Python.
  py::handle peek() const { return value_; }

  template <class T>
  friend struct AttrGc;

 private:
  py::object value_;
};

// A constant Python value, made when needed.
struct Value {
  enum class Kind { none, boolean, integer, number, text, made };
  Kind kind = Kind::none;
  long long integer = 0;
  double number = 0;
  const char* text = nullptr;
  py::object (*make)() = nullptr;

  py::object object() const {
    switch (kind) {
      case Kind::boolean: return py::bool_(integer != 0);
      case Kind::integer: return py::int_(integer);
      case Kind::number: return py::float_(number);
      case Kind::text: return py::str(text);
      case Kind::made: return make();
      case Kind::none: break;
    }
    return py::none();
  }
};

inline constexpr Value none{};
constexpr Value boolean(bool b) { return {Value::Kind::boolean, b ? 1 : 0}; }
constexpr Value integer(long long n) { return {Value::Kind::integer, n}; }
constexpr Value number(double x) { return {Value::Kind::number, 0, x}; }
constexpr Value text(const char* s) { return {Value::Kind::text, 0, 0, s}; }
// Made at each construction (return a kept object for one shared default).
constexpr Value made_by(py::object (*make)()) { return {Value::Kind::made, 0, 0, nullptr, make}; }

// How the constructor fills an attribute.
struct Init {
  enum class How { required, param, fixed };
  How how;
  Value value;
};
constexpr Init required() { return {Init::How::required, {}}; }  // parameter, no default
constexpr Init param(Value v) { return {Init::How::param, v}; }  // parameter with a default
constexpr Init fixed(Value v) { return {Init::How::fixed, v}; }  // no parameter; starts as v

template <class T>
struct AttrDecl {
  const char* name;
  Attr T::*member;
  Init init;
  const char* doc;
  // Runs before a value is stored (constructor and property setter): may
  // raise to refuse it, or keep a C++ mirror of it.
  void (*on_set)(T&, const py::object&) = nullptr;
  // The constructor's keyword, where it is not the attribute's name.
  const char* keyword = nullptr;
};

template <class T>
using Attrs = std::vector<AttrDecl<T>>;

template <class T>
Attrs<T> operator+(Attrs<T> a, const Attrs<T>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

template <class T>
struct AttrGc {
  static inline const Attrs<T>* table = nullptr;  // kept for the life of the process

  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if (int rc = detail::traverse_dict_and_type(self, visit, arg, &traverse)) return rc;
    T* built_obj = built<T>(self);
    if (!built_obj) return 0;
    T& obj = *built_obj;
    for (const AttrDecl<T>& a : *table) Py_VISIT((obj.*a.member).value_.ptr());
    int rc = 0;
    if constexpr (requires { obj.clear_more(); })
      obj.visit_more([&](const py::object& o) {
        if (rc == 0 && o) rc = visit(o.ptr(), arg);
      });
    return rc;
  }
  static int clear(PyObject* self) {
    py::detail::pybind11_clear(self);
    T* built_obj = built<T>(self);
    if (!built_obj) return 0;
    T& obj = *built_obj;
    for (const AttrDecl<T>& a : *table) (obj.*a.member).set(py::none());
    if constexpr (requires { obj.clear_more(); }) obj.clear_more();
    return 0;
  }
};

namespace detail {

// __init__(self, <parameters in table order>): the required ones, then
// those with their defaults.
template <class T>
Signature init_signature(py::handle cls, const Attrs<T>& table) {
  Signature sig = signature_of(cls, "__init__", {});
  for (const AttrDecl<T>& a : table) {
    if (a.init.how == Init::How::fixed) continue;
    sig.names.push_back(a.keyword ? a.keyword : a.name);
    if (a.init.how == Init::How::required)
      ++sig.required;
    else
      sig.defaults.push_back(a.init.value.object());
  }
  return sig;
}

// Every Attr member of T is in the table: checked once per class.
template <class T>
void check_declared(const char* class_name, const Attrs<T>& table, const T& obj,
                    const std::vector<const void*>& made) {
  for (const void* p : made) {
    bool found = false;
    for (const AttrDecl<T>& a : table) found = found || p == &(obj.*a.member);
    if (!found)
      throw py::value_error(std::string(class_name) +
                            ": a qv::Attr member is missing from the attribute table");
  }
}

// The object made from the constructor's bound arguments, one per
// parameter in table order, for the class's holder to own.
template <class T>
T* make_with_attrs(const char* class_name, const Attrs<T>& table, const py::args& given) {
  static bool checked = false;
  std::vector<const void*> made;
  std::unique_ptr<T> obj;
  if (!checked) {
    detail::attrs_being_made = &made;
    std::exception_ptr failure;
    try {
      obj = std::make_unique<T>();
    } catch (...) {
      failure = caught_or_park();
    }
    detail::attrs_being_made = nullptr;
    if (failure) std::rethrow_exception(std::move(failure));
    check_declared(class_name, table, *obj, made);
    checked = true;
  } else {
    obj = std::make_unique<T>();
  }
  size_t next = 0;
  for (const AttrDecl<T>& a : table) {
    py::object v = a.init.how == Init::How::fixed ? a.init.value.object() : py::object(given[next++]);
    if (a.on_set) a.on_set(*obj, v);
    ((*obj).*a.member).set(std::move(v));
  }
  return obj.release();
}

}  // namespace detail

// A class whose Python-visible state is the table's attributes: instance
// dictionary, cycle-collector support, one property per attribute and the
// constructor __init__(self, <parameters in table order>). `post_init`
// (optional) runs after the attributes are set, with the new object.
template <class T, class... Extra>
Class<T> attr_class(py::handle scope, const char* name, const Attrs<T>& table,
                    const char* doc, void (*post_init)(py::handle self) = nullptr,
                    const Extra&... extra) {
  // Kept for the life of the process, as the class is.
  const Attrs<T>* kept = new Attrs<T>(table);
  AttrGc<T>::table = kept;
  Class<T> cls(scope, name, py::dynamic_attr(), extra...,
               py::custom_type_setup([](PyHeapTypeObject* heap) {
                 heap->ht_type.tp_flags |= Py_TPFLAGS_HAVE_GC;
                 heap->ht_type.tp_traverse = &AttrGc<T>::traverse;
                 heap->ht_type.tp_clear = &AttrGc<T>::clear;
               }));
  if (doc) cls.doc() = doc;
  cls.def(py::init([name, kept](const py::args& given) {
    return detail::make_with_attrs<T>(name, *kept, given);
  }));
  def_constructor(cls, detail::init_signature(cls, *kept), post_init);
  for (const AttrDecl<T>& a : *kept) {
    auto member = a.member;
    auto on_set = a.on_set;
    def_property<T>(
        cls, a.name, [member](const T& o) { return (o.*member).get(); },
        [member, on_set](T& o, py::object v) {
          if (on_set) on_set(o, v);
          (o.*member).set(std::move(v));
        },
        a.doc ? a.doc : "");
  }
  return cls;
}

}  // namespace qv
