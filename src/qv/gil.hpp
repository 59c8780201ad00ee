// GIL discipline: release around every blocking call and wait, take it only
// to touch Python objects; never hold a C++ lock while calling into Python.
#pragma once

#include <pybind11/pybind11.h>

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

// A Python object made once on first use and kept for the life of the
// process. It is never released at exit, so no reference is dropped after
// the interpreter has finalised. Declare it `static`.
class LazyObject {
 public:
  using Maker = py::object (*)();
  constexpr explicit LazyObject(Maker make) : make_(make) {}
  const py::object& get() {
    return store_.call_once_and_store_result(make_).get_stored();
  }

 private:
  Maker make_;
  py::gil_safe_call_once_and_store<py::object> store_;
};

// module.attr(name) of an imported module.
inline py::object import_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

}  // namespace qv
