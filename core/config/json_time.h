// Times in the JSON forms of the configuration records: RFC 3339 with
// nanoseconds in local time; an unset time shows as the zero time.
#pragma once

#include <chrono>
#include <string>

#include "core/log/log.h"

namespace dorrik {

inline bool IsZeroTime(std::chrono::system_clock::time_point t) { return t.time_since_epoch().count() == 0; }

inline std::string JsonTime(std::chrono::system_clock::time_point t) {
  if (IsZeroTime(t)) return "0001-01-01T00:00:00Z";
  return log::FormatTimeNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

}  // namespace dorrik
