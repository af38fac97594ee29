// The sniffer's logging mode, as the remote controller last named it (or
// the start setting), and what it lets through. One byte, read without a
// lock by the socket reader for every datagram and written by the relay
// connector tasks: a change rules from the next datagram on.
#pragma once

#include <atomic>

#include "core/types/sensor_logging_mode.h"

namespace dorrik {

namespace sniffer_detail {
inline std::atomic<SensorLoggingModeType> g_sniffer_logging_mode{SensorLoggingModeType::Default};
}  // namespace sniffer_detail

inline SensorLoggingModeType GetSnifferLoggingMode() {
  return sniffer_detail::g_sniffer_logging_mode.load(std::memory_order_relaxed);
}
inline void SetSnifferLoggingMode(SensorLoggingModeType m) {
  sniffer_detail::g_sniffer_logging_mode.store(m, std::memory_order_relaxed);
}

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
