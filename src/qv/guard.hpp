// The exception guards: run a step, and turn what it raises into the
// operation's failure value; and the one guard for calls into Python from
// threads the library owns (call_guarded).
//
// Only exceptions deriving from Python's Exception are caught; KeyboardInterrupt,
// SystemExit and GeneratorExit pass through (guarded_any, for the top of a
// library-owned thread's loop, catches those too). C++ exceptions are turned
// into their Python counterparts first, so a handler always sees a Python
// exception object and its text.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "qv/gil.hpp"
#include "qv/pycall.hpp"

namespace qv {

namespace py = pybind11;

// After a handler (never inside one; see caught_or_park), GIL held: the
// caught `failure` as a Python error. C++ exceptions become their Python
// counterparts. The handlers here only note where the exception object is
// (kept alive by `failure`); the error is made after them, and `failure`
// is dropped here, with the GIL held, since the last reference to a
// pybind11 error takes the GIL when it goes.
inline py::error_already_set python_error(std::exception_ptr failure) {
  const py::error_already_set* python = nullptr;
  const py::builtin_exception* builtin = nullptr;
  PyObject* kind = PyExc_RuntimeError;  // nullptr: out of memory
  const char* text = "unknown error";
  try {
    std::rethrow_exception(failure);
  } catch (const py::error_already_set& e) {
    python = &e;
  } catch (const py::builtin_exception& e) {
    builtin = &e;
  } catch (const std::bad_alloc&) {
    kind = nullptr;
  } catch (const std::out_of_range& e) {
    kind = PyExc_IndexError;
    text = e.what();
  } catch (const std::invalid_argument& e) {
    kind = PyExc_ValueError;
    text = e.what();
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {  // anything else: a RuntimeError("unknown error")
  }
  if (python) return *python;
  if (builtin)
    builtin->set_error();
  else if (kind)
    PyErr_SetString(kind, text);
  else
    PyErr_NoMemory();
  return py::error_already_set();
}

// `body()`'s value; when it throws, `failed`, with the exception set as the
// current Python error, the way the interpreter's C slots and functions
// fail. GIL held.
template <class Result, class Body>
Result or_error_set(Result failed, Body&& body) {
  std::exception_ptr failure;
  try {
    return body();
  } catch (...) {
    failure = caught_or_park();
  }
  python_error(std::move(failure)).restore();
  return failed;
}

// The body of a C entry point (a function of a module's capsule table):
// `body()`'s object as a new reference, or nullptr with the exception set,
// as the interpreter's C functions answer. GIL held.
template <class Body>
PyObject* c_entry(Body&& body) {
  return or_error_set<PyObject*>(nullptr, [&] { return body().release().ptr(); });
}

// str(exception), never raising.
inline std::string exception_text(py::handle exc) {
  PyObject* s = parked::str(exc.ptr());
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

namespace detail {

// Run `body()`; if it raises an exception for which `wanted(error)` holds,
// return `on_fail(caught)` instead; anything else passes on, as a Python
// error. Needs the GIL.
template <class Wanted, class Body, class OnFail>
auto guarded_if(Wanted&& wanted, Body&& body, OnFail&& on_fail) -> decltype(body()) {
  std::exception_ptr failure;
  try {
    return body();
  } catch (...) {
    failure = caught_or_park();
  }
  py::error_already_set err = python_error(std::move(failure));
  if (!wanted(err)) throw err;
  return on_fail(Caught{err.value()});
}

}  // namespace detail

// Run `body()`; if it raises an Exception, return `on_fail(caught)` instead.
// Both must return the same type. Needs the GIL.
template <class Body, class OnFail>
auto guarded(Body&& body, OnFail&& on_fail) -> decltype(body()) {
  return detail::guarded_if([](const py::error_already_set& e) { return e.matches(PyExc_Exception); },
                            body, on_fail);
}

// Run `body()`; if it raises an exception of one of `kinds` (Python exception
// classes), return `on_fail(caught)` instead. Anything else passes on.
template <class Body, class OnFail>
auto guarded_only(std::initializer_list<PyObject*> kinds, Body&& body, OnFail&& on_fail)
    -> decltype(body()) {
  return detail::guarded_if(
      [&](const py::error_already_set& e) {
        return std::any_of(kinds.begin(), kinds.end(), [&](PyObject* k) { return e.matches(k); });
      },
      body, on_fail);
}

// Run `body()`; whatever it raises, BaseException included, goes to
// `on_fail(caught)`. For the top of a loop on a thread the library owns,
// where nothing may escape unreported.
template <class Body, class OnFail>
auto guarded_any(Body&& body, OnFail&& on_fail) -> decltype(body()) {
  return detail::guarded_if([](const py::error_already_set&) { return true; }, body, on_fail);
}

// Which callbacks count as unset: None only, or anything that tests false.
enum class Unset { if_none, if_false };

// A callback that is set. GIL held.
inline bool is_set(py::handle cb, Unset unset = Unset::if_false) {
  if (!cb || cb.is_none()) return false;
  if (unset == Unset::if_none) return true;
  const int t = PyObject_IsTrue(cb.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// The guard for every call into Python on a thread the library owns (and for
// the clients' `_callback`). GIL held; never call it with a C++ lock held.
//
// The callback reference is taken by value, so a reassignment of the
// attribute meanwhile cannot free it during the call. An unset callback is
// skipped (false). An exception of the Exception family goes to
// `on_exception(const Caught&)`; what that raises leaves the call. Anything
// else (SystemExit, KeyboardInterrupt) passes on: on a link thread the link
// turns it into a failure of the link (reported, then reconnected).
// Returns true when the callback ran without raising.
namespace detail {

// `call()` with an Exception handed to `on_exception`; true when it raised
// nothing.
template <class Call, class OnException>
bool run_guarded_call(Call&& call, OnException&& on_exception) {
  return guarded(
      [&] {
        call();
        return true;
      },
      [&](const Caught& caught) {
        on_exception(caught);
        return false;
      });
}

}  // namespace detail

template <class OnException, class... Args>
bool call_guarded(py::object callback, Unset unset, OnException&& on_exception, Args&&... args) {
  if (!is_set(callback, unset)) return false;
  return detail::run_guarded_call(
      [&] {
        if constexpr (all_python_objects<std::decay_t<Args>...>)
          call_for_effect(callback, args...);
        else
          callback(std::forward<Args>(args)...);
      },
      on_exception);
}

// An on_exception for call_guarded that lets the callback's exception leave
// the call as it came (for callers whose own guard above reports it).
[[noreturn]] inline void pass_on(const Caught& caught) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(caught.error.ptr())), caught.error.ptr());
  throw py::error_already_set();
}

// callback(args...) through the guard when it is set (not None): what it
// raises leaves the call. Returns true when the callback ran.
template <class... Args>
bool call_if_set(py::object callback, Args&&... args) {
  return call_guarded(std::move(callback), Unset::if_none, pass_on, std::forward<Args>(args)...);
}

// One text both to on_error and to the log, in the order the operation
// gives: `client` (or a view of one) has tell(text), on_error(text) when it
// is set, and log(text), the log line. What on_error raises leaves before a
// later log line.
template <class Client>
void tell_and_log(Client&& client, py::handle text) {
  client.tell(text);
  client.log(text);
}
template <class Client>
void log_and_tell(Client&& client, py::handle text) {
  client.log(text);
  client.tell(text);
}

// The same guard for callback(*args).
template <class OnException>
bool call_guarded_args(py::object callback, Unset unset, OnException&& on_exception,
                       const py::args& args) {
  if (!is_set(callback, unset)) return false;
  return detail::run_guarded_call([&] { callback(*args); }, on_exception);
}

}  // namespace qv
