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
inline std::array<char, 9> message_time(const LocalTime& t = local_now()) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%03ld", t.tm.tm_hour, t.tm.tm_min,
                t.tm.tm_sec, t.micros / 1000);
  std::array<char, 9> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = buf[i];
  return out;
}

}  // namespace qv
