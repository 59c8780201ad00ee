// The order book's time stamps: the local time in the formats its records
// carry, and the second they show while a step of the book is taken again.
#pragma once

#include <pybind11/pybind11.h>

#include <time.h>

#include <cstdio>

namespace qv {

namespace py = pybind11;

enum class Stamp { date_time, time_of_day, date };  // "%Y-%m-%d %H:%M:%S", "%H:%M:%S", "%Y%m%d"

namespace detail {
// The second this thread's stamps show instead of the clock's; < 0: none.
inline thread_local time_t pinned_stamp_second = -1;
}  // namespace detail

// The second the book's stamps show now on this thread.
inline time_t stamp_second() {
  if (detail::pinned_stamp_second >= 0) return detail::pinned_stamp_second;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

// While alive, this thread's stamps show `second` (a step of the book taken
// again shows the time it was first taken at; one taken once shows one
// second throughout).
class StampsPinned {
 public:
  explicit StampsPinned(time_t second) : saved_(detail::pinned_stamp_second) {
    detail::pinned_stamp_second = second;
  }
  ~StampsPinned() { detail::pinned_stamp_second = saved_; }
  StampsPinned(const StampsPinned&) = delete;
  StampsPinned& operator=(const StampsPinned&) = delete;

 private:
  const time_t saved_;
};

// The local time of stamp_second() in one of the book's formats. The texts
// of the last second shown are made once and shared (callers hold the GIL,
// which guards the cache).
inline py::object stamp(Stamp kind) {
  struct Cache {
    time_t sec = -1;
    PyObject* text[3] = {nullptr, nullptr, nullptr};
  };
  static Cache cache;
  const time_t secs = stamp_second();
  if (secs != cache.sec) {
    struct tm tm {};
    localtime_r(&secs, &tm);
    char buf[3][32];
    std::snprintf(buf[0], sizeof buf[0], "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(buf[1], sizeof buf[1], "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::snprintf(buf[2], sizeof buf[2], "%04d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    PyObject* made[3];
    for (int i = 0; i < 3; ++i) {
      made[i] = PyUnicode_FromString(buf[i]);
      if (!made[i]) {
        for (int j = 0; j < i; ++j) Py_DECREF(made[j]);
        throw py::error_already_set();
      }
    }
    for (int i = 0; i < 3; ++i) {
      Py_XDECREF(cache.text[i]);
      cache.text[i] = made[i];
    }
    cache.sec = secs;
  }
  return py::reinterpret_borrow<py::object>(cache.text[static_cast<int>(kind)]);
}

}  // namespace qv
