// How much of a transaction a sensor is asked to log. The number travels to
// sensors in the "X-Qz-Logging-Level" header and in uploaded records, so the
// values are fixed.
#pragma once

#include <cstdint>
#include <string_view>

namespace dorrik {

enum class SensorLoggingModeType : int8_t {
  Default = 0,
  Metadata = 1,
  Minimum = 2,
  NoLogging = 3,
  MaxLoggingModes = 4,
};

// "default", "metadata", "minimum", "nologging", "max_logging_modes"; any
// other value prints as "default".
constexpr std::string_view SensorLoggingModeName(SensorLoggingModeType m) {
  switch (m) {
    case SensorLoggingModeType::Metadata: return "metadata";
    case SensorLoggingModeType::Minimum: return "minimum";
    case SensorLoggingModeType::NoLogging: return "nologging";
    case SensorLoggingModeType::MaxLoggingModes: return "max_logging_modes";
    default: return "default";
  }
}

// Exact comparison with the five names; any other text gives Default.
constexpr SensorLoggingModeType GetSensorLoggingModeType(std::string_view name) {
  for (int i = 0; i <= 4; ++i) {
    auto m = static_cast<SensorLoggingModeType>(i);
    if (name == SensorLoggingModeName(m)) return m;
  }
  return SensorLoggingModeType::Default;
}

}  // namespace dorrik
