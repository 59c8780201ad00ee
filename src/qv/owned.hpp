// The C++ object behind a pybind11 instance, reached only where the class
// that asks for it built it, and destroyed with the instance.
//
// An instance of a class deriving from pybind11 classes has one part per
// such class: a place for its C++ object and the holder that owns it. A
// part whose class's __init__ never ran holds nothing, and after a
// `__class__` assignment between two classes of the same layout the
// instance still holds the part the former class built: pybind11 would
// hand either to the new class's code as if it were its object, and would
// destroy only the parts the class the instance has when it dies names.
//
// So every pybind11 class of the package keeps its object in an Owned
// holder (qv::Class<T>), which records beside the object the C++ class
// that built it and destroys it as that class; an instance of several
// parts keeps the layout of parts of the class it was made with (no
// reference to that class), and when it dies every part of that layout is
// destroyed, whichever class it has then; and every
// access to the object behind a Python object goes through find_part(),
// which gives it only where the part was built, by the class that asks.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qv {

namespace py = pybind11;

// The C++ class that built an object, how to destroy it as that class, and
// the pybind11 class bound to it where it was built (a module's own class
// first, as that module sees it).
struct BuiltBy {
  const std::type_info* type;
  void (*destroy)(void*) noexcept;
  const py::detail::type_info* (*bound_class)();
};

namespace detail {

template <class T>
void destroy_as(void* object) noexcept {
  delete static_cast<T*>(object);
}

template <class T>
const py::detail::type_info* bound_class() {
  return py::detail::get_type_info(typeid(T));
}

template <class T>
inline constexpr BuiltBy built_by{&typeid(T), &destroy_as<T>, &bound_class<T>};

// The layout of every Owned<T>, read without knowing T.
struct OwnedPart {
  void* object = nullptr;
  const BuiltBy* by = nullptr;
};

// The key, in pybind11's data shared by every module of its internals, that
// marks a class made as a qv::Class (its type_info, and the BuiltBy its
// holders record), so any module can check it.
inline std::string owned_holder_mark(const void* mark) {
  return "quvo.owned_holder." + std::to_string(reinterpret_cast<std::uintptr_t>(mark));
}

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

}  // namespace qv

PYBIND11_DECLARE_HOLDER_TYPE(T, qv::Owned<T>)

namespace qv {

// A pybind11 class of the package: py::class_ with the Owned holder, marked
// as holding its objects so.
template <class T, class... Options>
class Class : public py::class_<T, Owned<T>, Options...> {
 public:
  template <class... Extra>
  Class(py::handle scope, const char* name, const Extra&... extra)
      : py::class_<T, Owned<T>, Options...>(scope, name, extra...) {
    auto* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(this->ptr()));
    py::set_shared_data(detail::owned_holder_mark(info), info);
    const BuiltBy* by = &detail::built_by<T>;
    py::set_shared_data(detail::owned_holder_mark(by), const_cast<BuiltBy*>(by));
  }
};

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

// pybind11's place for the part of `self`, an instance of `cls`'s Python
// class, that `cls` makes (no instance where it has none).
inline py::detail::value_and_holder part_place(PyObject* self, const py::detail::type_info* cls) {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  return Py_TYPE(self) == cls->type ? py::detail::value_and_holder(inst, cls, 0, 0)
                                    : inst->get_value_and_holder(cls, false);
}

// The part of `self`, an instance of `cls`'s Python class, that `cls`
// makes.
inline FoundPart find_part(PyObject* self, const py::detail::type_info* cls) {
  const py::detail::value_and_holder part = part_place(self, cls);
  if (!part.inst) return {Part::another_class, nullptr};
  if (!part.holder_constructed()) return {Part::never_built, nullptr};
  const OwnedPart& holder = part.holder<OwnedPart>();
  if (!holder.by || holder.by->type != cls->cpptype) return {Part::another_class, nullptr};
  return {Part::built, holder.object};
}

// The name of the class that built what that part holds, or null where
// none is known (for the text of a refusal).
inline const char* builder_name(PyObject* self, const py::detail::type_info* cls) {
  const py::detail::value_and_holder part = part_place(self, cls);
  if (!part.inst || !part.holder_constructed()) return nullptr;
  const BuiltBy* by = part.holder<OwnedPart>().by;
  const py::detail::type_info* builder = by ? by->bound_class() : nullptr;
  return builder ? builder->type->tp_name : nullptr;
}

// Whether `cls` was made as a qv::Class: an import-time check of the
// classes whose methods look for their part.
inline void require_owned_holder(const py::detail::type_info* cls) {
  if (py::get_shared_data(owned_holder_mark(cls)) != cls)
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

// ---- the parts of an instance that dies ----
//
// pybind11 destroys the parts of a dying instance as the class it has then
// lays them out; after a `__class__` assignment that class may name fewer
// parts than the instance holds (a class deriving from two classes of the
// package given a class deriving from one). An instance of several parts,
// one of them a class of the package, keeps the layout of parts of the
// class it was made with, from its making to its death, in the word of
// pybind11's inline storage that that layout leaves unused. The layout is
// no reference to that class, which the collector could not see: it is
// pybind11's records of the parts' classes, kept once per layout for the
// life of the process.

static_assert(sizeof(py::detail::instance::simple_value_holder) >=
                  sizeof(py::detail::nonsimple_values_and_holders) + sizeof(void*),
              "no word left beside pybind11's layout of several parts");

// pybind11's records of the classes of an instance's parts, in order. It
// holds each such class (never a Python class deriving from them): pybind11
// deletes a class's record when the class dies, and an instance may outlive
// every class that names the part.
struct PartsLayout {
  std::vector<const py::detail::type_info*> parts;
};

inline const PartsLayout*& made_as(py::detail::instance* inst) {
  return *reinterpret_cast<const PartsLayout**>(
      reinterpret_cast<char*>(&inst->nonsimple) + sizeof(py::detail::nonsimple_values_and_holders));
}

// Whether `cls` was made as a qv::Class.
inline bool is_owned_class(const py::detail::type_info* cls) {
  return py::get_shared_data(owned_holder_mark(cls)) == cls;
}

// The one PartsLayout of `parts`, made the first time. GIL held.
inline const PartsLayout* interned_layout(const std::vector<py::detail::type_info*>& parts) {
  static auto* layouts = new std::map<std::vector<const py::detail::type_info*>, const PartsLayout*>;
  std::vector<const py::detail::type_info*> key(parts.begin(), parts.end());
  auto found = layouts->find(key);
  if (found != layouts->end()) return found->second;
  for (const py::detail::type_info* cls : key) Py_INCREF(reinterpret_cast<PyObject*>(cls->type));
  const PartsLayout* layout = new PartsLayout{key};
  layouts->emplace(std::move(key), layout);
  return layout;
}

// A new instance of several parts, one of them a class of the package,
// keeps the layout of its class. An instance of another module's classes
// alone is left as pybind11 made it.
inline void keep_made_as(PyObject* made) {
  auto* inst = reinterpret_cast<py::detail::instance*>(made);
  if (inst->simple_layout) return;
  const auto& parts = py::detail::all_type_info(Py_TYPE(made));
  for (const py::detail::type_info* cls : parts) {
    if (is_owned_class(cls)) {
      made_as(inst) = interned_layout(parts);
      return;
    }
  }
}

// pybind11's own clearing of one part: its registration ended, its object
// destroyed by its holder (as the class that built it).
inline void clear_part(py::detail::value_and_holder& part) {
  if (part) {
    if (part.instance_registered())
      py::detail::deregister_instance(part.inst, part.value_ptr(), part.type);
    if (part.inst->owned || part.holder_constructed()) part.type->dealloc(part);
  } else if (part.holder_constructed()) {
    part.type->dealloc(part);
  }
}

// The one part of `inst`, an instance of one part, is a qv::Owned of the
// package: its BuiltBy marked.
inline const BuiltBy* owned_part_builder(py::detail::instance* inst) noexcept {
  if (!inst->simple_holder_constructed) return nullptr;
  const BuiltBy* by = reinterpret_cast<const OwnedPart*>(&inst->simple_value_holder[1])->by;
  if (!by || py::get_shared_data(owned_holder_mark(by)) != by) return nullptr;
  return by;
}

// Destroys the one part of `inst`, an instance of one part whose class has
// no C++ type behind it (pybind11's base, or a Python class deriving from
// it alone, given by a `__class__` assignment), as the class its holder
// records, a qv::Owned of the package.
inline void finish_one_part(py::detail::instance* inst, const BuiltBy* by) noexcept {
  if (const py::detail::type_info* cls = by->bound_class()) {
    py::detail::value_and_holder part(inst, cls, 0, 0);
    clear_part(part);
  }
}

// Whether `self`, a dying instance, is the package's to finish: an
// instance of several parts that keeps its layout, or one whose class has
// no C++ type (`bare`) holding a part of the package or nothing at all
// (never built: no object of anyone's to destroy, where pybind11's own
// destructor would read the class's first C++ type). Any other is left to
// pybind11.
inline bool finishes_parts(PyObject* self, bool bare) noexcept {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (!inst->simple_layout) return made_as(inst) != nullptr;
  if (!bare) return false;
  const bool holds_nothing = !inst->simple_holder_constructed && !inst->simple_value_holder[0] &&
                             !inst->simple_instance_registered;
  return holds_nothing || owned_part_builder(inst);
}

// Destroys every part of `self`, a dying instance the package finishes, as
// the layout it was made with, whatever class it has now, and leaves it
// one empty inline part, so pybind11's clearing that follows finds
// nothing; the one part of an instance whose class has no C++ type
// (`bare`) too.
inline void finish_parts(PyObject* self, bool bare) noexcept {
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (inst->simple_layout) {
    if (const BuiltBy* by = bare ? owned_part_builder(inst) : nullptr) finish_one_part(inst, by);
    return;
  }
  const PartsLayout* layout = std::exchange(made_as(inst), nullptr);
  if (!layout) return;
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  size_t vpos = 0;
  size_t index = 0;
  for (const py::detail::type_info* cls : layout->parts) {
    py::detail::value_and_holder part(inst, cls, vpos, index++);
    clear_part(part);
    vpos += 1 + cls->holder_size_in_ptrs;
  }
  PyMem_Free(inst->nonsimple.values_and_holders);
  inst->simple_layout = true;
  inst->simple_value_holder[0] = nullptr;
  inst->simple_holder_constructed = false;
  inst->simple_instance_registered = false;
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

// The T behind `obj` (an object the package made and keeps, or one a
// caller put where the package reads it), or TypeError where there is none.
template <class T>
T& self_as(py::handle obj) {
  if (T* object = built<T>(obj)) return *object;
  const py::detail::type_info* cls = detail::class_info<T>();
  if (cls && PyObject_TypeCheck(obj.ptr(), cls->type) &&
      detail::find_part(obj.ptr(), cls).state == Part::never_built)
    raise_never_built(cls);
  throw py::type_error("expected a " + (cls ? std::string(cls->type->tp_name) : py::type_id<T>()) +
                       " object, not '" + Py_TYPE(obj.ptr())->tp_name + "'");
}

// A method's self as its body receives it: the instance, with the part of
// it that the method's class built, found once by the call before the body
// runs. Made from a plain handle, it has no part found (self_as finds it).
class Self : public py::handle {
 public:
  explicit Self(py::handle self) : py::handle(self) {}
  Self(py::handle self, const py::detail::type_info* cls, void* object)
      : py::handle(self), cls_(cls), object_(object) {}

  // The class whose part was found (null where none was), and its object.
  const py::detail::type_info* part_class() const { return cls_; }
  void* part() const { return object_; }

 private:
  const py::detail::type_info* cls_ = nullptr;
  void* object_ = nullptr;
};

namespace detail {

// self_as() of a self whose part was not found for T: kept out of line, so
// the found part is handed over in a few instructions.
template <class T>
[[gnu::noinline]] T& self_as_looked_up(py::handle self) {
  return self_as<T>(self);
}

}  // namespace detail

// The T behind a method's self: the part its call found where T's class is
// the method's, else found as for any object.
template <class T>
T& self_as(const Self& self) {
  if (self.part_class() && self.part_class() == detail::class_info<T>()) [[likely]]
    return *static_cast<T*>(self.part());
  return detail::self_as_looked_up<T>(self);
}

}  // namespace qv
