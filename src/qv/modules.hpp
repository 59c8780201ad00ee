// The one list of the package's modules the helper layer uses at run time.
// A client module's own names (its module, its records) come from its rules
// table; every other module the helpers import is named here.
#pragma once

#include <pybind11/pybind11.h>

#include "qv/gil.hpp"
#include "qv/pycall.hpp"

namespace qv::modules {

inline constexpr const char* kCommon = "quvo.core.common";
inline constexpr const char* kError = "quvo.core.error";
inline constexpr const char* kJarnou = "quvo.core.jarnou";
inline constexpr const char* kLimiter = "quvo.core.limiter";
inline constexpr const char* kLogger = "quvo.core.logger";
inline constexpr const char* kSign = "quvo.core.sign";
inline constexpr const char* kWendrix = "quvo.core.wendrix";

// The modules whose public names an account client module shows, before
// its records module.
inline constexpr const char* kAccountNamespace[] = {kJarnou, kLogger, kCommon, kLimiter, kError};

}  // namespace qv::modules

namespace qv {

// Error.<name>: a message text of the package's error table.
inline py::object error_text(const char* name) {
  return imported(modules::kError, "Error").attr(name);
}

}  // namespace qv
