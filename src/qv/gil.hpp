// GIL discipline: release around every blocking call and wait, take it only
// to touch Python objects; never wait for a C++ lock while holding the GIL
// (lock_without_gil); never call a caller's callback under a C++ lock.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

namespace py = pybind11;

// Run `f` with the GIL released (blocking I/O, joins, condition waits).
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  py::gil_scoped_release release;
  return f();
}

// Run `f` holding the GIL, from any thread (callbacks from native threads).
template <class F>
auto with_gil(F&& f) -> decltype(f()) {
  py::gil_scoped_acquire acquire;
  return f();
}

// Take `m` and hold it for the returned lock's life: at once when it is
// free, otherwise waiting with the GIL released, so that the holder may take
// the GIL meanwhile. Called with the GIL held.
template <class Mutex>
std::unique_lock<Mutex> lock_without_gil(Mutex& m) {
  std::unique_lock<Mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) without_gil([&] { lock.lock(); });
  return lock;
}

// A value made once on first use, under the GIL (made once even when its
// making releases the GIL), and kept while the interpreter lives. Where
// pybind11 keeps it depends on the interpreter: before 3.12 in the Lazy
// itself, never destroyed, so no reference is dropped at exit; from 3.12 in a
// capsule in the interpreter's state dictionary, destroyed (its references
// dropped with the GIL held) when the interpreter clears that dictionary late
// in its finalisation. Declare it `static`.
template <class T>
class Lazy {
 public:
  using Maker = T (*)();
  constexpr explicit Lazy(Maker make) : make_(make) {}
  const T& get() { return store_.call_once_and_store_result(make_).get_stored(); }

 private:
  Maker make_;
  py::gil_safe_call_once_and_store<T> store_;
};

// A Python object made once: the usual kind of Lazy.
using LazyObject = Lazy<py::object>;

// module.attr(name) of an imported module.
inline py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

namespace detail {
// Orders (module, name) keys by their text, stored or looked up.
struct ImportKeyLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::pair<std::string_view, std::string_view>(a.first, a.second) <
           std::pair<std::string_view, std::string_view>(b.first, b.second);
  }
};
}  // namespace detail

// The one cache of imported objects: module.attr(name), imported at the first
// use and kept for the life of the process (never released, as Lazy).
// GIL held; an import may release it meanwhile, so two threads may both
// import a name: the first one stored is kept.
inline const py::object& imported(std::string_view module, std::string_view name) {
  using Cache = std::map<std::pair<std::string, std::string>, py::object, detail::ImportKeyLess>;
  static Cache* const cache = new Cache();  // never freed: see above
  const auto key = std::make_pair(module, name);
  auto it = cache->find(key);
  if (it == cache->end()) {
    py::object value = import_attr(std::string(module).c_str(), std::string(name).c_str());
    it = cache->find(key);  // another thread may have stored it during the import
    if (it == cache->end())
      it = cache->emplace(std::make_pair(std::string(module), std::string(name)), std::move(value))
               .first;
  }
  return it->second;
}

}  // namespace qv
