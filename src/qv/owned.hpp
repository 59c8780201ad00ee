// The C++ object behind a pybind11 instance, reached only where the class
// that asks for it built it.
//
// An instance of a class deriving from pybind11 classes has one part per
// such class: a place for its C++ object and the holder that owns it. A
// part whose class's __init__ never ran holds nothing, and after a
// `__class__` assignment between two classes of the same layout the
// instance still holds the part the former class built: pybind11 would
// hand either to the new class's code as if it were its object.
//
// So every pybind11 class of the package keeps its object in an Owned
// holder (qv::Class<T>), which records beside the object the C++ class
// that built it and destroys it as that class, whichever class the
// instance has when it dies; and every access to the object behind a
// Python object goes through find_part(), which gives it only where the
// part was built, by the class that asks.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

namespace qv {

namespace py = pybind11;

// The C++ class that built an object, and how to destroy it as that class.
struct BuiltBy {
  const std::type_info* type;
  void (*destroy)(void*) noexcept;
};

namespace detail {

template <class T>
void destroy_as(void* object) noexcept {
  delete static_cast<T*>(object);
}

template <class T>
inline constexpr BuiltBy built_by{&typeid(T), &destroy_as<T>};

// The layout of every Owned<T>, read without knowing T.
struct OwnedPart {
  void* object = nullptr;
  const BuiltBy* by = nullptr;
};

}  // namespace detail

// The holder of the package's pybind11 classes: owns the object as a
// std::unique_ptr would, and knows the class that built it. Two pointers,
// so an instance of one such class keeps pybind11's inline layout.
template <class T>
class Owned : public detail::OwnedPart {
 public:
  Owned() = default;
  explicit Owned(T* object) : OwnedPart{object, &detail::built_by<T>} {}
  Owned(Owned&& other) noexcept : OwnedPart{std::exchange(other.object, nullptr), other.by} {}
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    if (object) by->destroy(object);
  }
  T* get() const { return static_cast<T*>(object); }
};

// A pybind11 class of the package: py::class_ with the Owned holder.
template <class T, class... Options>
using Class = py::class_<T, Owned<T>, Options...>;

}  // namespace qv

PYBIND11_DECLARE_HOLDER_TYPE(T, qv::Owned<T>)

namespace qv {

// How an instance's part of one pybind11 class stands.
enum class Part {
  built,         // built by that class's constructor
  never_built,   // that class's __init__ never ran on the instance
  another_class  // built by another class, or no such part at all
};

namespace detail {

struct FoundPart {
  Part state;
  void* object;  // the C++ object where the part was built
};

// The part of `self`, an instance of `cls`'s Python class, that `cls`
// makes.
inline FoundPart find_part(PyObject* self, const py::detail::type_info* cls) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  const py::detail::value_and_holder part =
      Py_TYPE(self) == cls->type ? py::detail::value_and_holder(inst, cls, 0, 0)
                                 : inst->get_value_and_holder(cls, false);
  if (!part.inst) return {Part::another_class, nullptr};
  if (!part.holder_constructed()) return {Part::never_built, nullptr};
  const OwnedPart& holder = part.holder<OwnedPart>();
  if (!holder.by || holder.by->type != cls->cpptype) return {Part::another_class, nullptr};
  return {Part::built, holder.object};
}

// Whether `cls` keeps its objects in Owned holders: an import-time check of
// the classes whose methods look for their part.
inline void require_owned_holder(const py::detail::type_info* cls) {
  if (cls->holder_size_in_ptrs != py::detail::size_in_ptrs(sizeof(OwnedPart)))
    throw std::logic_error(std::string(cls->type->tp_name) +
                           ": a class of the package must hold its object in qv::Owned");
}

// pybind11's record of the class bound to T as this module sees it (its
// own module-local class first), or null where there is none. GIL held.
template <class T>
const py::detail::type_info* class_info() {
  static const py::detail::type_info* info = nullptr;
  if (!info) {
    info = py::detail::get_type_info(typeid(T));
    if (info) require_owned_holder(info);
  }
  return info;
}

}  // namespace detail

// pybind11's own text for an instance whose part of `cls` was never built
// (its __init__ never ran).
[[noreturn]] inline void raise_never_built(const py::detail::type_info* cls) {
  throw py::type_error(py::detail::get_fully_qualified_tp_name(cls->type) +
                       ".__init__() must be called when overriding __init__");
}

// The T that T's class built behind `obj`, or null: `obj` is no instance
// of that class, or its T part was never built or built by another class.
template <class T>
T* built(py::handle obj) {
  const py::detail::type_info* cls = detail::class_info<T>();
  if (!cls || !PyObject_TypeCheck(obj.ptr(), cls->type)) return nullptr;
  const detail::FoundPart part = detail::find_part(obj.ptr(), cls);
  return part.state == Part::built ? static_cast<T*>(part.object) : nullptr;
}

// The T behind `self` (a method's self, or an object the package made and
// keeps), or TypeError where there is none.
template <class T>
T& self_as(py::handle self) {
  if (T* object = built<T>(self)) return *object;
  const py::detail::type_info* cls = detail::class_info<T>();
  if (cls && PyObject_TypeCheck(self.ptr(), cls->type) &&
      detail::find_part(self.ptr(), cls).state == Part::never_built)
    raise_never_built(cls);
  throw py::type_error("expected a " + (cls ? std::string(cls->type->tp_name) : py::type_id<T>()) +
                       " object, not '" + Py_TYPE(self.ptr())->tp_name + "'");
}

}  // namespace qv
