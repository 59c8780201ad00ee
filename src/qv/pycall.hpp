// Every call from the package's C++ into Python, and every import, parks at
// the call: a thread that the ending interpreter ends in the Python code
// called (pthread_exit's forced unwinding, when it takes the GIL back) sleeps
// there for good, before the package's frames on its way out would drop
// their references (the arguments, the new objects they hold) without the
// GIL. The arguments are made outside the parked call, so nothing is left
// to free when it parks.
//
// The build includes this header first into every translation unit
// (`-include qv/pycall.hpp`), so that pybind11's call operator
// (`obj.attr("x")(args...)`, `callable(args...)`) is the parked one below in
// the package's code and in pybind11.h's. The C API's calls that run Python
// code, and str() of a Python object, are used only here, but for
// PyErr_CheckSignals in wait_until_ready (qv/gil.hpp); the suite checks the
// sources for that, and the build file for the forced include.
//
// Two uses come before the specialisation whatever the include order:
// pybind11/cast.h, which defines the collector, itself calls the collector's
// call in two inline functions that are no templates,
// try_raw_pointer_ephemeral_from_cpp_conduit (detail/cpp_conduit.h: the call
// of `_pybind11_conduit_v1_` on an object given where a bound C++ type is
// expected) and native_enum_data::finalize. A specialisation declared after
// a use that would instantiate it leaves the program ill-formed, no
// diagnostic required, so by the letter of the standard the build stays so.
// GCC 12 instantiates the call at the end of the translation unit and so
// uses the specialised, parked call there too (one definition per unit; the
// program-end tests show a thread parked in the conduit's call). The
// conduit call is compiled into 16 of the 38 modules (quvo.core._plain,
// built without this header, among them). Only pybind11's own argument
// conversion reaches it, never the package's functions, which take every
// argument as a Python object (qv/method.hpp); quvo.core._linkprobe's
// `_count_of` takes one through it for the tests. No module uses
// native_enum.
#pragma once

// pybind11's argument collector: its call is specialised below, after
// cast.h's own two uses (see above) and before pybind11.h's (inline
// functions that are no templates, such as enum_base::init).
#include <pybind11/cast.h>

// pybind11.h defines this macro; if it is defined here, pybind11.h's uses of
// the collector's call came before its specialisation.
#ifdef PYBIND11_OVERRIDE_IMPL
#error "qv/pycall.hpp must come before pybind11/pybind11.h (it specialises the collector's call)"
#endif

// The collector's call is pybind11's own, wrapped in the parking call. 3.0
// and 3.1 pass the collected arguments to the interpreter's vectorcall
// (3.0.4 on CPython 3.8 through the interpreter's private vectorcall); the
// parked call passes them on as they are from 3.9, and on 3.8 as a tuple and
// a dictionary to PyObject_Call (compat::vectorcall).
static_assert(PYBIND11_VERSION_MAJOR == 3 &&
                  (PYBIND11_VERSION_MINOR == 0 || PYBIND11_VERSION_MINOR == 1),
              "qv/pycall.hpp copies the call of pybind11 3.0/3.1's argument collector");

// pybind11's call operator (`obj.attr("x")(args...)`, `callable(args...)`):
// declared here, defined at the end of this header once the parked
// vectorcall is.
#define QV_PARKED_COLLECTOR_CALL(policy) \
  template <>                            \
  inline object unpacking_collector<return_value_policy::policy>::call(PyObject* ptr) const;
#define QV_PARKED_COLLECTOR_CALLS                  \
  QV_PARKED_COLLECTOR_CALL(automatic)              \
  QV_PARKED_COLLECTOR_CALL(automatic_reference)    \
  QV_PARKED_COLLECTOR_CALL(take_ownership)         \
  QV_PARKED_COLLECTOR_CALL(copy)                   \
  QV_PARKED_COLLECTOR_CALL(move)                   \
  QV_PARKED_COLLECTOR_CALL(reference)              \
  QV_PARKED_COLLECTOR_CALL(reference_internal)

namespace pybind11::detail {
QV_PARKED_COLLECTOR_CALLS
}  // namespace pybind11::detail

#undef QV_PARKED_COLLECTOR_CALL

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qv/compat.hpp"
#include "qv/gil.hpp"

namespace qv {

namespace py = pybind11;

// `call()`, a call of the C API that runs Python code (which may let the
// GIL go and take it back), returning what the caller's frame will own. A
// thread that the ending interpreter ends in it parks at once, before the
// destructors of the package's frames on the way to a handler would drop
// references without the GIL. Only the functions of this header use it.
template <class Call>
[[gnu::always_inline]] inline auto call_or_park(Call call) -> decltype(call()) {
  return detail::take_gil_or_park(call);
}

// The C API's calls that run Python code, each parked at the call: a new
// reference, or null with the error set. GIL held.
namespace parked {

[[gnu::always_inline]] inline PyObject* vectorcall(PyObject* callable, PyObject* const* args,
                                                  size_t nargsf, PyObject* kwnames) {
  return call_or_park([&] { return compat::vectorcall(callable, args, nargsf, kwnames); });
}

// obj.<name>(args...), without making a bound method first.
template <class... Args>
PyObject* call_method(PyObject* obj, PyObject* name, Args... args) {
  return call_or_park([&] { return PyObject_CallMethodObjArgs(obj, name, args..., nullptr); });
}

inline PyObject* str(PyObject* v) {
  return call_or_park([&] { return PyObject_Str(v); });
}

inline PyObject* repr(PyObject* v) {
  return call_or_park([&] { return PyObject_Repr(v); });
}

// format(v, how); a null `how` formats as an empty format string does.
inline PyObject* format(PyObject* v, PyObject* how = nullptr) {
  return call_or_park([&] { return PyObject_Format(v, how); });
}

inline PyObject* import(const char* name) {
  return call_or_park([&] { return PyImport_ImportModule(name); });
}

}  // namespace parked

// A new reference as an object, or the error raised.
inline py::object checked(PyObject* made) {
  if (!made) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

namespace detail {
// callable(args...) on Python objects: a new reference, or null with the
// error set. One slot before the arguments is the callee's to use
// (PY_VECTORCALL_ARGUMENTS_OFFSET).
template <class... Args>
[[gnu::always_inline]] inline PyObject* vectorcall_on(py::handle callable, const Args&... args) {
  static_assert((std::is_convertible_v<const Args&, py::handle> && ...),
                "qv::call takes Python objects; other arguments take the call operator");
  PyObject* argv[sizeof...(Args) + 1] = {nullptr, py::handle(args).ptr()...};
  return parked::vectorcall(callable.ptr(), argv + 1,
                            sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}
}  // namespace detail

// callable(args...) for arguments that are Python objects already: the
// parked vectorcall on them as they stand, with none of the conversion and
// argument list of pybind11's call operator (the per-frame and per-record
// callbacks). Any other arguments take the call operator.
template <class... Args>
py::object call(py::handle callable, const Args&... args) {
  return checked(detail::vectorcall_on(callable, args...));
}

// The same call for its effect only: its result is dropped.
template <class... Args>
void call_for_effect(py::handle callable, const Args&... args) {
  PyObject* result = detail::vectorcall_on(callable, args...);
  if (!result) throw py::error_already_set();
  Py_DECREF(result);
}

// Whether qv::call takes these arguments.
template <class... Args>
inline constexpr bool all_python_objects = (std::is_convertible_v<const Args&, py::handle> && ...);

// import name
inline py::module_ import_module(const char* name) {
  return py::reinterpret_steal<py::module_>(checked(parked::import(name)).release());
}

// module.attr(name) of an imported module.
inline py::object import_attr(const char* module, const char* name) {
  return import_module(module).attr(name);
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
// use and kept for the life of the process (never released, not even at exit).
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

// str(v)
inline py::str str_of(py::handle v) {
  if (PyUnicode_CheckExact(v.ptr())) return py::reinterpret_borrow<py::str>(v);  // unchanged
  return py::reinterpret_steal<py::str>(checked(parked::str(v.ptr())).release());
}

// repr(v)
inline py::str repr_of(py::handle v) {
  return py::reinterpret_steal<py::str>(checked(parked::repr(v.ptr())).release());
}

}  // namespace qv

// pybind11's call operator: the collected arguments passed to the parked
// vectorcall, as pybind11 passes them to the interpreter's.
#define QV_PARKED_COLLECTOR_CALL(policy)                                                      \
  template <>                                                                                 \
  inline object unpacking_collector<return_value_policy::policy>::call(PyObject* ptr) const { \
    size_t nargs = m_args.size() - 1; /* -1 for PY_VECTORCALL_ARGUMENTS_OFFSET */              \
    if (m_names) nargs -= m_names.size();                                                     \
    return ::qv::checked(::qv::parked::vectorcall(                                            \
        ptr, m_args.data() + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, m_names.ptr()));       \
  }

namespace pybind11::detail {
QV_PARKED_COLLECTOR_CALLS
}  // namespace pybind11::detail

#undef QV_PARKED_COLLECTOR_CALL
#undef QV_PARKED_COLLECTOR_CALLS
