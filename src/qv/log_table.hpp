// The fast path from native code to a `BackgroundLogger`: a C function table
// that `quvo.core.logger` publishes as the class attribute `__quvo_log__`
// (a PyCapsule). Only this plain C table crosses from the logger's module;
// a caller that made its line as UTF-8 hands it over without making a text
// object for it.
#pragma once

#include <Python.h>

#include <cstddef>

namespace qv {

constexpr const char* kLogTableCapsule = "quvo.log_table";
constexpr const char* kLogTableAttr = "__quvo_log__";
constexpr unsigned kLogTableVersion = 1;

extern "C" {
struct LogTable {
  unsigned version;  // kLogTableVersion
  // GIL held. When `logger` is exactly a BackgroundLogger whose class still
  // has its own `log`, queue the line `data` (UTF-8) as log() queues a text
  // of that content, and return 1; otherwise 0, and the caller calls
  // logger.log itself. Never raises.
  int (*log_utf8)(PyObject* logger, const char* data, size_t size);
};
}

}  // namespace qv
