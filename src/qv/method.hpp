// Native functions: every public function, method, static method and
// constructor of the package is one of these. A native function binds its
// arguments with the one binder (params.hpp) from the Signature it was made
// with, and shows that same Signature as its text signature, so inspect,
// help() and type checkers read the real parameters; its __doc__ is the
// documentation text alone, its __qualname__ "Class.method".
//
// It is entered through the interpreter's fast call protocol (the
// operations run once per received message go through it) and binds like a
// Python function: a method called on an instance receives that instance
// first, called through the class it receives whatever stands first.
#pragma once

#include <pybind11/pybind11.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qv/compat.hpp"
#include "qv/guard.hpp"
#include "qv/owned.hpp"
#include "qv/params.hpp"

namespace qv {

namespace py = pybind11;

struct NativeFunction {
  // self (null for a function that is not a method; with its part where
  // the method's class built one) and one handle per parameter; where the
  // signature collects further positional arguments, one more handle holds
  // their tuple.
  using Body = std::function<py::object(const Self& self, const py::handle* args)>;
  Signature sig;
  std::string name;
  py::object module;          // str, or None
  py::object doc;             // the documentation text, or None
  py::object text_signature;  // str
  Body body;
  // The class whose instances a method of a pybind11 class takes as self,
  // checked before the arguments are bound; null where any first argument
  // is taken.
  py::object owner;
  // pybind11's record of that class where self must hold the part the
  // class built (every method of such a class but __init__, which builds
  // it), checked before the body runs.
  const py::detail::type_info* built_part = nullptr;
};

// TypeError as a method descriptor raises it when `self` is not an instance
// of the class that defines `method` (called through the class on a stranger);
// `self_type` names what self is, its type's name by default.
[[noreturn]] inline void raise_wrong_self(py::handle self, const char* cls_name,
                                          const char* method, const char* self_type = nullptr) {
  throw py::type_error(std::string("descriptor '") + method + "' for '" + cls_name +
                       "' objects doesn't apply to a '" +
                       (self_type ? self_type : Py_TYPE(self.ptr())->tp_name) + "' object");
}

namespace detail {

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  NativeFunction* fn;
};

// The function behind `o`, or null with TypeError set for an object native
// code did not make (the type refuses to be called, but before 3.10 a
// `__new__` set on the type can still bring one about).
inline NativeFunction* native_of(PyObject* o) {
  NativeFunction* f = reinterpret_cast<FunctionObject*>(o)->fn;
  if (!f) PyErr_SetString(PyExc_TypeError, "uninitialized quvo.native_function object");
  return f;
}

[[noreturn]] inline void refuse_stranger(const NativeFunction& f, PyObject* self,
                                         const char* self_type = nullptr) {
  qv::raise_wrong_self(self, std::string(qv::str_of(f.owner.attr("__name__"))).c_str(),
                       f.name.c_str(), self_type);
}

// A method with an owner refuses any `self` that is not an instance of it,
// as a method descriptor does, before its arguments are bound.
inline void check_self(const NativeFunction& f, PyObject* self) {
  if (!f.owner || PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(f.owner.ptr()))) return;
  refuse_stranger(f, self);
}

// The object of the part of self, an instance of the owner, that the owner
// built. One made by __new__ alone, or whose owner's __init__ never ran (a
// class deriving from two classes of the package), is refused with
// pybind11's own text for a subclass skipping __init__; a part another
// class built (a `__class__` assigned since) as a stranger of the class
// that built it is.
inline void* built_part_of(const NativeFunction& f, PyObject* self) {
  const FoundPart part = find_part(self, f.built_part);
  switch (part.state) {
    case Part::built:
      break;
    case Part::never_built:
      raise_never_built(f.built_part);
    case Part::another_class:
      refuse_stranger(f, self, builder_name(self, f.built_part));
  }
  return part.object;
}

// The body runs on a self of the owner's type that holds the part the
// owner built, found once here and handed to the body with self.
inline PyObject* call_bound(NativeFunction& f, py::handle self, py::handle* slots, py::object rest) {
  const Self me =
      f.built_part ? Self(self, f.built_part, built_part_of(f, self.ptr())) : Self(self);
  if (rest) slots[f.sig.names.size()] = rest;
  return f.body(me, slots).release().ptr();
}

inline PyObject* native_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) {
  NativeFunction* fn = native_of(callable);
  if (!fn) return nullptr;
  NativeFunction& f = *fn;
  size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  std::exception_ptr failure;
  try {
    py::handle self;
    if (f.sig.method) {
      if (nargs < 1) raise_missing(f.sig.shown_name(), {"self"});
      self = args[0];
      check_self(f, self.ptr());
      ++args;
      --nargs;
    }
    ArgSlots slots(f.sig.names.size() + 1);
    py::object rest = bind_call(f.sig, args, nargs, kwnames, slots.data());
    return call_bound(f, self, slots.data(), std::move(rest));
  } catch (...) {
    failure = caught_or_park();
  }
  python_error(std::move(failure)).restore();
  return nullptr;
}

inline PyObject* native_call(PyObject* callable, PyObject* args, PyObject* kwargs) {
  NativeFunction* fn = native_of(callable);
  if (!fn) return nullptr;
  NativeFunction& f = *fn;
  std::exception_ptr failure;
  try {
    py::handle self;
    py::object tail;
    PyObject* params = args;
    if (f.sig.method) {
      if (PyTuple_Size(args) < 1) raise_missing(f.sig.shown_name(), {"self"});
      self = PyTuple_GET_ITEM(args, 0);
      check_self(f, self.ptr());
      tail = py::reinterpret_steal<py::object>(PyTuple_GetSlice(args, 1, PyTuple_Size(args)));
      if (!tail) throw py::error_already_set();
      params = tail.ptr();
    }
    ArgSlots slots(f.sig.names.size() + 1);
    py::object rest = bind_call(f.sig, params, kwargs, slots.data());
    return call_bound(f, self, slots.data(), std::move(rest));
  } catch (...) {
    failure = caught_or_park();
  }
  python_error(std::move(failure)).restore();
  return nullptr;
}

// A method read through an instance is bound to it; anything else is the
// function itself.
inline PyObject* native_get(PyObject* self, PyObject* obj, PyObject*) {
  const NativeFunction* f = reinterpret_cast<FunctionObject*>(self)->fn;
  if (f && f->sig.method && obj && obj != Py_None) return PyMethod_New(self, obj);
  Py_INCREF(self);
  return self;
}

inline void native_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<FunctionObject*>(self)->fn;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

inline PyObject* native_repr(PyObject* self) {
  const NativeFunction* f = reinterpret_cast<FunctionObject*>(self)->fn;
  if (!f) return PyUnicode_FromString("<uninitialized native function>");
  return PyUnicode_FromFormat("<native function %s>", f->sig.qualname.c_str());
}

inline PyObject* new_ref(const py::object& o) { return py::object(o).release().ptr(); }

// read(function behind `self`), or null with TypeError set when it has none.
template <class Read>
PyObject* read_native(PyObject* self, Read read) {
  const NativeFunction* f = native_of(self);
  return f ? read(*f) : nullptr;
}

inline PyObject* get_name(PyObject* self, void*) {
  return read_native(self,
                     [](const NativeFunction& f) { return PyUnicode_FromString(f.name.c_str()); });
}
inline PyObject* get_qualname(PyObject* self, void*) {
  return read_native(self, [](const NativeFunction& f) {
    return PyUnicode_FromString(f.sig.qualname.c_str());
  });
}
inline PyObject* get_module(PyObject* self, void*) {
  return read_native(self, [](const NativeFunction& f) { return new_ref(f.module); });
}
inline PyObject* get_doc(PyObject* self, void*) {
  return read_native(self, [](const NativeFunction& f) { return new_ref(f.doc); });
}
inline PyObject* get_text_signature(PyObject* self, void*) {
  return read_native(self, [](const NativeFunction& f) { return new_ref(f.text_signature); });
}

// Copied and pickled by reference, as the interpreter's built-in functions
// are: pickle finds the function again as __module__ + __qualname__ (and
// checks that it finds this very object); the copy modules return it as it is.
inline PyObject* native_reduce(PyObject* self, PyObject*) {
  return get_qualname(self, nullptr);
}

// The type of native functions, one per extension module, made on first use
// and kept for the life of the process.
inline PyTypeObject* native_function_type() {
  static PyTypeObject* type = [] {
    static PyGetSetDef getset[] = {
        {"__name__", &get_name, nullptr, nullptr, nullptr},
        {"__qualname__", &get_qualname, nullptr, nullptr, nullptr},
        {"__module__", &get_module, nullptr, nullptr, nullptr},
        {"__doc__", &get_doc, nullptr, nullptr, nullptr},
        {"__text_signature__", &get_text_signature, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMethodDef methods[] = {
        {"__reduce__", &native_reduce, METH_NOARGS, nullptr},
        {nullptr, nullptr, 0, nullptr}};
    static PyType_Slot slots[] = {
        {Py_tp_call, reinterpret_cast<void*>(&native_call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(&native_get)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&native_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(&native_repr)},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {0, nullptr}};
    // A method descriptor: the interpreter may call it unbound with the
    // instance first instead of binding it. Only native_function() makes
    // instances: Python code cannot make one without a function behind it.
    static PyType_Spec layout = {"quvo.native_function", sizeof(FunctionObject), 0,
                                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR, slots};
    PyObject* t = compat::heap_type(layout, {0, offsetof(FunctionObject, vectorcall)},
                                    compat::Makers::native_only);
    if (!t) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

// "name(sig)\n--\n\n" + doc would be CPython's form; the text signature and
// the documentation text are kept apart here and read through their own
// attributes.
inline py::object doc_object(const char* doc) {
  if (!doc) return py::none();
  return py::str(doc);
}

}  // namespace detail

// A native function object for `sig` (its qualname ends in `name`), with the
// module name of `scope` (a module or a class).
inline py::object native_function(py::handle scope, const char* name, Signature sig,
                                  NativeFunction::Body body, const char* doc = nullptr) {
  auto fn = std::make_unique<NativeFunction>();
  fn->name = name;
  fn->module = py::getattr(scope, PyModule_Check(scope.ptr()) ? "__name__" : "__module__",
                           py::none());
  fn->doc = detail::doc_object(doc);
  fn->text_signature = py::str(sig.text());
  fn->sig = std::move(sig);
  fn->body = std::move(body);
  PyTypeObject* type = detail::native_function_type();
  PyObject* o = PyType_GenericAlloc(type, 0);
  if (!o) throw py::error_already_set();
  auto* f = reinterpret_cast<detail::FunctionObject*>(o);
  f->vectorcall = &detail::native_vectorcall;
  f->fn = fn.release();
  return py::reinterpret_steal<py::object>(o);
}

// The qualified name of `name` in `scope`: "Class.name" in a class, "name"
// in a module.
inline std::string qualname_in(py::handle scope, const char* name) {
  if (PyModule_Check(scope.ptr())) return name;
  return std::string(qv::str_of(scope.attr("__qualname__"))) + "." + name;
}

// A signature from parameter names: the last ones take `defaults`.
inline Signature signature_of(py::handle scope, const char* name,
                              const std::vector<std::string>& params,
                              std::vector<py::object> defaults = {}, bool method = true) {
  Signature sig;
  sig.qualname = qualname_in(scope, name);
  sig.names = params;
  sig.required = params.size() - defaults.size();
  sig.method = method;
  sig.defaults = std::move(defaults);
  return sig;
}

namespace detail {

// The class a method of `cls` checks its self against: `cls` itself where
// pybind11 made it (its methods reach the C++ object behind self); none
// for other classes, whose methods take any first argument as a function
// written in Python does.
inline py::object self_type_of(py::handle cls) {
  if (!PyType_Check(cls.ptr()) ||
      !py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr())))
    return py::object();
  return py::reinterpret_borrow<py::object>(cls);
}

enum class AnySelf { no, yes };

inline py::object method_of(py::handle cls, const char* name, Signature sig,
                            NativeFunction::Body body, const char* doc, AnySelf any_self) {
  sig.qualname = qualname_in(cls, name);
  sig.method = true;
  py::object fn = native_function(cls, name, std::move(sig), std::move(body), doc);
  if (any_self == AnySelf::no) {
    NativeFunction& f = *native_of(fn.ptr());
    f.owner = self_type_of(cls);
    if (f.owner && f.name != "__init__") {
      f.built_part = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
      require_owned_holder(f.built_part);
    }
  }
  return fn;
}

}  // namespace detail

// Put the native method `name` with the signature `sig` (its qualname is
// made here) on `cls`. Called through a pybind11 class, it refuses a self
// that is not an instance of the class before the body runs.
inline void def_method(py::handle cls, const char* name, Signature sig, NativeFunction::Body body,
                       const char* doc = nullptr) {
  py::setattr(cls, name,
              detail::method_of(cls, name, std::move(sig), std::move(body), doc,
                                detail::AnySelf::no));
}

// A method whose body never uses self: called through the class it takes
// any first argument, whatever the class.
inline void def_method_any_self(py::handle cls, const char* name,
                                const std::vector<std::string>& params,
                                NativeFunction::Body body, const char* doc = nullptr) {
  py::setattr(cls, name,
              detail::method_of(cls, name, signature_of(cls, name, params), std::move(body), doc,
                                detail::AnySelf::yes));
}

// Put the native method `name` with the parameters `params` (after the first)
// on `cls`; the last parameters take `defaults` when not given, the others
// are required. The body gets the first argument and one handle per
// parameter; it returns the result (py::none() for none).
inline void def_method(py::handle cls, const char* name, const std::vector<std::string>& params,
                       NativeFunction::Body body, std::vector<py::object> defaults = {},
                       const char* doc = nullptr) {
  def_method(cls, name, signature_of(cls, name, params, std::move(defaults)), std::move(body), doc);
}

// A function of a module (`scope` a module) or a static method of a class.
inline void def_function(py::handle scope, const char* name, Signature sig,
                         NativeFunction::Body body, const char* doc = nullptr) {
  sig.qualname = qualname_in(scope, name);
  sig.method = false;
  py::object fn = native_function(scope, name, std::move(sig), std::move(body), doc);
  if (!PyModule_Check(scope.ptr())) {
    fn = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
    if (!fn) throw py::error_already_set();
  }
  py::setattr(scope, name, fn);
}

namespace detail {

template <class F>
struct Callable : Callable<decltype(std::function{std::declval<F>()})> {};
template <class R, class... A>
struct Callable<std::function<R(A...)>> {
  using Result = R;
  static constexpr size_t arity = sizeof...(A);
};

// f(a[0], ..., a[N-1]) or, for a method, f(self, a[0], ...); each argument
// is handed over as py::handle or py::object (as f declares it; self as
// const Self& where f takes its part with it), the result converted as
// pybind11 converts it.
template <bool Method, class F, size_t... I>
py::object call_with_handles(F& f, const Self& self, const py::handle* a,
                             std::index_sequence<I...>) {
  auto call = [&] {
    if constexpr (Method)
      return f(self, py::reinterpret_borrow<py::object>(a[I])...);
    else
      return f(py::reinterpret_borrow<py::object>(a[I])...);
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    call();
    return py::none();
  } else if constexpr (std::is_base_of_v<py::handle, std::decay_t<R>>) {
    return py::reinterpret_borrow<py::object>(call());
  } else if constexpr (std::is_convertible_v<R, py::object>) {
    return py::object(call());  // an attribute or item accessor
  } else {
    return py::cast(call());
  }
}

template <bool Method, class F>
NativeFunction::Body body_of(F f) {
  constexpr size_t n = Callable<F>::arity - (Method ? 1 : 0);
  return [f](const Self& self, const py::handle* a) mutable -> py::object {
    return call_with_handles<Method>(f, self, a, std::make_index_sequence<n>{});
  };
}

}  // namespace detail

// def_method<N>(cls, name, {"a", "b"}, f, doc): N required parameters;
// f(self, a, b) takes py::handle and py::object (self as const Self& where
// its body asks for its part) and returns nothing or anything pybind11
// converts.
template <size_t N, class F>
void def_method(py::handle cls, const char* name, const std::array<const char*, N>& params, F f,
                const char* doc = nullptr) {
  static_assert(detail::Callable<F>::arity == N + 1, "one parameter of f per declared name");
  def_method(cls, name, std::vector<std::string>(params.begin(), params.end()),
             detail::body_of<true>(std::move(f)), {}, doc);
}

// A method f(self, a, b, ...) of the signature `sig`.
template <class F>
  requires(!std::is_invocable_v<F, const Self&, const py::handle*>)
void def_method(py::handle cls, const char* name, Signature sig, F f, const char* doc = nullptr) {
  def_method(cls, name, std::move(sig), detail::body_of<true>(std::move(f)), doc);
}

// A module function or static method f(a, b, ...) of the signature `sig`.
template <class F>
  requires(!std::is_invocable_v<F, const Self&, const py::handle*>)
void def_function(py::handle scope, const char* name, Signature sig, F f,
                  const char* doc = nullptr) {
  def_function(scope, name, std::move(sig), detail::body_of<false>(std::move(f)), doc);
}

// Give the class `cls`, whose pybind11 constructor makes its C++ object,
// the constructor __init__(self, <params>): the arguments are bound here and
// handed to the pybind11 constructor by position; `then`, when given, runs
// after it with the new object.
inline void def_constructor(py::handle cls, Signature sig,
                            std::function<void(py::handle self)> then = nullptr) {
  py::object make = cls.attr("__init__");
  const size_t n = sig.names.size();
  def_method(cls, "__init__", std::move(sig),
             NativeFunction::Body([make, then, n](py::handle self, const py::handle* a) {
               py::tuple args(n + 1);
               args[0] = self;
               for (size_t i = 0; i < n; ++i) args[i + 1] = a[i];
               make(*args);
               if (then) then(self);
               return py::none();
             }));
}

// cls.name(first, *args): `first` by position or keyword, the other
// positional arguments collected; f(self, first, args).
template <class F>
void def_method_varargs(py::handle cls, const char* name, const char* first, F f,
                        const char* doc = nullptr) {
  Signature sig = signature_of(cls, name, {first});
  sig.varargs = "args";
  def_method(
      cls, name, std::move(sig),
      NativeFunction::Body([f](const Self& self, const py::handle* a) mutable -> py::object {
        auto call = [&] {
          return f(self, py::reinterpret_borrow<py::object>(a[0]),
                   py::reinterpret_borrow<py::args>(a[1]));
        };
        if constexpr (std::is_void_v<decltype(call())>) {
          call();
          return py::none();
        } else {
          return call();
        }
      }),
      doc);
}

namespace detail {

// The accessor `name` of a property of `cls`: a method of the class, so a
// stranger as self is refused as an attribute of a built-in type refuses it.
inline py::object accessor_of(py::handle cls, const char* name,
                              const std::vector<std::string>& params, NativeFunction::Body body) {
  return method_of(cls, name, signature_of(cls, name, params), std::move(body), nullptr,
                   AnySelf::no);
}

// The object behind self as an accessor of a property of T's class takes it:
// T& (found where T's class built it), or the handle itself.
template <class T, class F>
py::object call_on(F& f, const Self& self) {
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_invocable_v<F&, T&>)
      return std::invoke(f, self_as<T>(self));
    else
      return f(self);
  };
  if constexpr (std::is_base_of_v<py::handle, std::decay_t<decltype(call())>>)
    return py::reinterpret_borrow<py::object>(call());
  else
    return py::cast(call());
}

}  // namespace detail

// The property `name` of the class `cls` bound to T: get(T&) returns its
// value; set(T&, value), when given, stores one (a read-only property
// without it). Both accessors are native methods of the class, named after
// the property; a getter may take the handle of self instead of T&.
template <class T, class Get, class Set = std::nullptr_t>
void def_property(py::handle cls, const char* name, Get get, Set set = nullptr,
                  const char* doc = nullptr) {
  py::object fget = detail::accessor_of(
      cls, name, {}, [get](const Self& self, const py::handle*) mutable -> py::object {
        return detail::call_on<T>(get, self);
      });
  py::object fset = py::none();
  if constexpr (!std::is_null_pointer_v<Set>)
    fset = detail::accessor_of(cls, name, {"value"},
                               [set](const Self& self, const py::handle* a) mutable -> py::object {
                                 std::invoke(set, self_as<T>(self),
                                             py::reinterpret_borrow<py::object>(a[0]));
                                 return py::none();
                               });
  static PyObject* const property = reinterpret_cast<PyObject*>(&PyProperty_Type);
  const py::object doc_text = doc ? py::object(py::str(doc)) : py::object(py::none());
  py::setattr(cls, name, py::handle(property)(fget, fset, py::none(), doc_text));
}

}  // namespace qv
