// Local wall-clock time in the formats the wire protocols use.
#pragma once

#include <time.h>

#include <array>
#include <cstdio>
#include <string>

namespace qv {

struct LocalTime {
  struct tm tm {};
  long micros = 0;
};

inline LocalTime local_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  LocalTime t;
  time_t secs = ts.tv_sec;
  localtime_r(&secs, &t.tm);
  t.micros = ts.tv_nsec / 1000;
  return t;
}

// "%H%M%S%f" cut to 9 characters: HHMMSSmmm, the milliseconds truncated.
inline std::array<char, 9> message_time(const LocalTime& t) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%03ld", t.tm.tm_hour, t.tm.tm_min,
                t.tm.tm_sec, t.micros / 1000);
  std::array<char, 9> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buf[i];
  return out;
}

// The message time of now. The hours, minutes and seconds of the current
// second are kept per thread, so the local-time conversion runs once a
// second rather than once a call (frames are built at high rates).
inline std::array<char, 9> message_time() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  thread_local time_t cached_sec = -1;
  thread_local std::array<char, 9> cached{};
  if (ts.tv_sec != cached_sec) {
    LocalTime t;
    time_t secs = ts.tv_sec;
    localtime_r(&secs, &t.tm);
    cached = message_time(t);
    cached_sec = ts.tv_sec;
  }
  std::array<char, 9> out = cached;
  const long ms = ts.tv_nsec / 1000000;
  out[6] = static_cast<char>('0' + ms / 100);
  out[7] = static_cast<char>('0' + (ms / 10) % 10);
  out[8] = static_cast<char>('0' + ms % 10);
  return out;
}

}  // namespace qv
