// GIL discipline: release around every blocking call and wait, take it only
// to touch Python objects; never hold a C++ lock while calling into Python.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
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

// Bind in `m` every public name of the module `module_name`, as a star import
// does: the names of its __all__, or else every name without a leading
// underscore.
inline void import_public_names(py::module_& m, const char* module_name) {
  py::module_ src = py::module_::import(module_name);
  py::dict ns = src.attr("__dict__");
  if (py::hasattr(src, "__all__")) {
    for (auto name : src.attr("__all__")) m.attr(name) = ns[name];
    return;
  }
  for (auto item : ns) {
    const std::string name = py::str(item.first);
    if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
  }
}

}  // namespace qv
