// What the sniffer's logging mode (core/stats/sniffer_mode.h: the start
// setting, or what the remote controller last named) lets through. The
// socket reader reads the mode without a lock for every datagram; a change
// rules from the next datagram on.
#pragma once

#include "core/stats/sniffer_mode.h"
#include "core/types/sensor_logging_mode.h"

namespace dorrik {

// Traffic is taken at all: every mode but "nologging".
inline bool SnifferShouldLog(SensorLoggingModeType m) { return m != SensorLoggingModeType::NoLogging; }
inline bool SnifferShouldLog() { return SnifferShouldLog(GetSnifferLoggingMode()); }
// Traffic headers are copied: "default", "metadata", "max_logging_modes".
inline bool SnifferShouldLogHeader(SensorLoggingModeType m) {
  return m == SensorLoggingModeType::Default || m == SensorLoggingModeType::Metadata ||
         m == SensorLoggingModeType::MaxLoggingModes;
}
// Bodies are copied: "default", "max_logging_modes".
inline bool SnifferShouldLogPayload(SensorLoggingModeType m) {
  return m == SensorLoggingModeType::Default || m == SensorLoggingModeType::MaxLoggingModes;
}

}  // namespace dorrik
