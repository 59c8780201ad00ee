// Plain classes for constant tables and namespaces of static functions.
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

// Attach `f` to the plain class `cls` as a static method.
template <class F, class... Extra>
void add_static(py::handle cls, const char* name, F&& f, const Extra&... extra) {
  py::cpp_function fn(std::forward<F>(f), py::name(name), extra...);
  py::object sm = py::reinterpret_steal<py::object>(PyStaticMethod_New(fn.ptr()));
  if (!sm) throw py::error_already_set();
  py::setattr(cls, name, sm);
}

}  // namespace qv
