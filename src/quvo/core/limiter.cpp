// quvo.core.limiter: counts guarded requests in fixed one-minute windows.
//
// A window starts at the first call counted in it, admits at most the
// maximum, and ends for the first call more than 59 999 ms after its start.
// One check is atomic: the window state lives in C++ behind a mutex, so
// threads sharing a limiter never admit more than the maximum in a window.
// The clock is read, and the trace written, through the interpreter with no
// lock held. The clock is the module attribute `time` (the standard `time`
// module), looked up at each check, so a test can put a clock of its own there.
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <pybind11/stl.h>

#include "qv/qv.hpp"

namespace py = pybind11;

namespace {

// The maximum as the check compares it: an integer, a real number, or a value
// that cannot be compared with the count.
struct Limit {
  enum class Kind { integer, real, incomparable };
  Kind kind = Kind::integer;
  long long integer = 0;
  double real = 0;
  bool equals_zero = true;

  static Limit of(const py::object& value);

  bool admits(long long count) const {
    return kind == Kind::integer ? count < integer : static_cast<double>(count) < real;
  }
};

Limit integer_limit(const py::handle& value) {
  Limit l;
  int overflow = 0;
  l.integer = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow) l.integer = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  else if (l.integer == -1 && PyErr_Occurred()) throw py::error_already_set();
  l.equals_zero = l.integer == 0 && !overflow;
  return l;
}

Limit Limit::of(const py::object& value) {
  if (PyLong_Check(value.ptr())) return integer_limit(value);
  if (PyFloat_Check(value.ptr())) {
    Limit l;
    l.kind = Kind::real;
    l.real = PyFloat_AS_DOUBLE(value.ptr());
    l.equals_zero = l.real == 0.0;
    return l;
  }
  if (PyIndex_Check(value.ptr())) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    return integer_limit(index);
  }
  PyNumberMethods* num = Py_TYPE(value.ptr())->tp_as_number;
  if (num && num->nb_float) {
    double d = PyFloat_AsDouble(value.ptr());
    if (!(d == -1.0 && PyErr_Occurred())) {
      Limit l;
      l.kind = Kind::real;
      l.real = d;
      l.equals_zero = d == 0.0;
      return l;
    }
    PyErr_Clear();
  }
  Limit l;
  l.kind = Kind::incomparable;
  int zero = PyObject_RichCompareBool(value.ptr(), py::int_(0).ptr(), Py_EQ);
  if (zero < 0) PyErr_Clear();
  l.equals_zero = zero == 1;
  return l;
}

// What one check decided, to be traced and returned after the lock is gone.
struct Outcome {
  bool admitted = false;
  bool incomparable = false;
  bool window_started = false;  // elapsed was reset: traced as 0
  double elapsed = 0;
  long long count = 0;
};

constexpr long long kMinuteMs = 60000;

py::object limiter_module_dict() {
  static qv::LazyObject dict(
      [] { return py::object(qv::import_module("quvo.core.limiter").attr("__dict__")); });
  return dict.get();
}

py::object builtins_module() {
  static qv::LazyObject mod([] { return py::object(qv::import_module("builtins")); });
  return mod.get();
}

// Wall-clock milliseconds since the epoch: time.time() * 1000.
double now_ms() {
  py::object seconds = limiter_module_dict()["time"].attr("time")();
  return qv::as_double(seconds) * 1000.0;
}

std::string trace_line(const Outcome& o) {
  std::string elapsed =
      o.window_started ? std::string("0") : std::string(qv::repr_of(py::float_(o.elapsed)));
  return "ms : " + elapsed + " count = " + std::to_string(o.count);
}

class Limiter {
 public:
  qv::Attr maximum;  // the maximum as given; declared in the module's table

  bool check_count_by_minute(const py::object& self) {
    if (limit().equals_zero) return true;
    const double now = now_ms();
    const Outcome o = count_call(now);
    if (o.incomparable)
      throw py::type_error("'<' not supported between instances of 'int' and '" +
                           qv::type_name(maximum.get()) + "'");
    self.attr("onTracem")(trace_line(o));
    return o.admitted;
  }

  // The window state is read and written under the lock.
  static void set_maximum(Limiter& limiter, const py::object& value) {
    limiter.locked_write(limiter.limit_, Limit::of(value));
  }

  long long window_ms() const { return locked_read(window_ms_); }
  void set_window_ms(long long ms) { locked_write(window_ms_, ms); }

  long long count() const { return locked_read(count_); }
  void set_count(long long c) { locked_write(count_, c); }

  std::optional<double> start_time() const { return locked_read(start_); }
  void set_start_time(std::optional<double> t) { locked_write(start_, t); }

 private:
  Limit limit() const { return locked_read(limit_); }

  // One value of the window, read or written under the lock.
  template <class T>
  T locked_read(const T& field) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return field;
  }
  template <class T>
  void locked_write(T& field, T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    field = std::move(value);
  }

  // Steps of one check after the clock reading, all under the lock.
  Outcome count_call(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    Outcome o;
    if (!start_) start_ = now;
    o.elapsed = now - *start_;
    // In floating point: window_ms_ - 1 overflows for the lowest window.
    if (o.elapsed > static_cast<double>(window_ms_) - 1 || count_ == 0) {
      count_ = 0;  // the window ran out, or none is open: this call starts one
      start_ = now;
      o.elapsed = 0;
      o.window_started = true;
    }
    if (limit_.kind == Limit::Kind::incomparable) {
      o.incomparable = true;
      return o;
    }
    if (limit_.admits(count_)) {
      if (count_ < LLONG_MAX) ++count_;  // the count stops at its largest value
      o.admitted = true;
    }
    o.count = count_;
    return o;
  }

  mutable std::mutex mutex_;
  Limit limit_;
  long long window_ms_ = kMinuteMs;
  long long count_ = 0;
  std::optional<double> start_;
};

}  // namespace

PYBIND11_MODULE(limiter, m) {
  qv::guard_object_base();
  m.doc() = "Per-minute request limiter.";
  m.attr("time") = qv::import_module("time");

  const qv::Attrs<Limiter> attrs = {
      {"_Countm_MAX", &Limiter::maximum, qv::required(),
       "Calls admitted per minute; 0 admits everything.", &Limiter::set_maximum, "countm_max"},
  };
  auto cls = qv::attr_class<Limiter>(
      m, "Limiter", attrs,
      "Counts calls in fixed one-minute windows and refuses those beyond the maximum; a maximum "
      "of 0 admits everything.");
  qv::def_method<1>(cls, "onTracem", {"message"},
                    [](py::handle, py::object message) { builtins_module().attr("print")(message); },
                    "Write one trace line to standard output.");
  qv::def_method<0>(cls, "check_count_by_minute", {},
                    [](const qv::Self& self) {
                      return qv::self_as<Limiter>(self).check_count_by_minute(
                          py::reinterpret_borrow<py::object>(self));
                    },
                    "True when the call may go ahead (counted, or no maximum set); False when "
                    "this minute's maximum is reached.");
  // The window's state, converted as the interpreter converts an integer
  // (__index__) and a float (__float__), with its own texts for a wrong type.
  qv::def_property<Limiter>(cls, "_minute_MAX", &Limiter::window_ms,
                            [](Limiter& l, py::handle v) { l.set_window_ms(qv::as_long_long(v)); });
  qv::def_property<Limiter>(cls, "_Countm", &Limiter::count,
                            [](Limiter& l, py::handle v) { l.set_count(qv::as_long_long(v)); });
  qv::def_property<Limiter>(cls, "_start_time", &Limiter::start_time, [](Limiter& l, py::handle v) {
    l.set_start_time(v.is_none() ? std::nullopt : std::optional<double>(qv::as_double(v)));
  });
}
