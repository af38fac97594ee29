// The relay sensor logging mode in force: how much of a transaction the
// sniffer sensors behind this relay are asked to log.
//
// It starts at SNIFFER_SENSOR_INITIAL_LOGGING_MODE (the environment reader
// stores it there once, before any other task runs), changes when a remote
// controller's reply names another mode, and is read by the connectors (the
// "X-Qz-Logging-Level" headers of relay sends) and by the debug timer, which
// writes it to the sensor-mode file. One atomic word: readers see the old or
// the new mode, never anything else.
#pragma once

#include <atomic>

#include "core/types/sensor_logging_mode.h"

namespace dorrik {

inline std::atomic<SensorLoggingModeType> SnifferLoggingMode{SensorLoggingModeType::Default};

inline SensorLoggingModeType GetSnifferLoggingMode() { return SnifferLoggingMode.load(std::memory_order_relaxed); }
inline void SetSnifferLoggingMode(SensorLoggingModeType mode) {
  SnifferLoggingMode.store(mode, std::memory_order_relaxed);
}

}  // namespace dorrik
