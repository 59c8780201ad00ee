// Passing names on between modules, as a star import does.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace qv {

namespace py = pybind11;

// Copy every public name of `module_name` into `m`: the names listed in its
// __all__ when it has one, otherwise every name not starting with "_".
inline void import_public_names(py::module_& m, const char* module_name) {
  py::module_ src = qv::import_module(module_name);
  py::dict ns = src.attr("__dict__");
  if (py::hasattr(src, "__all__")) {
    for (auto name : src.attr("__all__")) m.attr(name) = ns[name];
    return;
  }
  for (auto item : ns) {
    std::string name = qv::str_of(item.first);
    if (!name.empty() && name[0] != '_') m.attr(item.first) = item.second;
  }
}

}  // namespace qv
