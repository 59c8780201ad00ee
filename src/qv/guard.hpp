// The exception guard: run a step, and turn what it raises into the
// operation's failure value.
//
// Only exceptions deriving from Python's Exception are caught; KeyboardInterrupt,
// SystemExit and GeneratorExit pass through. C++ exceptions are turned into
// their Python counterparts first, so a handler always sees a Python exception
// object and its text.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

namespace qv {

namespace py = pybind11;

// Must be called inside a catch block: turns the exception in flight into a
// Python error object.
inline py::error_already_set current_as_python_error() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    return e;
  } catch (py::builtin_exception& e) {
    e.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
  return py::error_already_set();
}

// str(exception), never raising.
inline std::string exception_text(py::handle exc) {
  PyObject* s = PyObject_Str(exc.ptr());
  if (!s) {
    PyErr_Clear();
    return Py_TYPE(exc.ptr())->tp_name;
  }
  Py_ssize_t n = 0;
  const char* d = PyUnicode_AsUTF8AndSize(s, &n);
  std::string out = d ? std::string(d, static_cast<size_t>(n)) : std::string();
  if (!d) PyErr_Clear();
  Py_DECREF(s);
  return out;
}

// A caught exception: the exception object and its text.
struct Caught {
  py::object error;  // the exception instance
  std::string text() const { return exception_text(error); }
};

// Run `body()`; if it raises an Exception, return `on_fail(caught)` instead.
// Both must return the same type. Needs the GIL.
template <class Body, class OnFail>
auto guarded(Body&& body, OnFail&& on_fail) -> decltype(body()) {
  std::optional<Caught> caught;
  try {
    return body();
  } catch (...) {
    py::error_already_set err = current_as_python_error();
    if (!err.matches(PyExc_Exception)) throw err;
    caught = Caught{err.value()};
  }
  return on_fail(*caught);
}

// Run `body()`; if it raises an exception of one of `kinds` (Python exception
// classes), return `on_fail(caught)` instead. Anything else passes on.
template <class Body, class OnFail>
auto guarded_only(std::initializer_list<PyObject*> kinds, Body&& body, OnFail&& on_fail)
    -> decltype(body()) {
  std::optional<Caught> caught;
  try {
    return body();
  } catch (...) {
    py::error_already_set err = current_as_python_error();
    bool wanted = false;
    for (PyObject* kind : kinds) wanted = wanted || err.matches(kind);
    if (!wanted) throw err;
    caught = Caught{err.value()};
  }
  return on_fail(*caught);
}

}  // namespace qv
