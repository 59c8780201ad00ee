// Plain classes for constant tables and namespaces of static functions
// (added with qv::def_function).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace qv {

namespace py = pybind11;

// Create a plain class `name` (base object) in `scope` whose class attributes
// are `attrs`. `module_name` becomes its __module__; `qualname` defaults to
// the name.
inline py::object plain_class(py::handle scope, const char* module_name, const char* name,
                              py::dict attrs, const std::string& qualname = "") {
  attrs["__module__"] = module_name;
  attrs["__qualname__"] = qualname.empty() ? std::string(name) : qualname;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, py::make_tuple(), attrs);
  py::setattr(scope, name, cls);
  return cls;
}

}  // namespace qv
