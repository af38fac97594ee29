// Process-wide run modes, fixed by the environment reading at start-up and
// read-only once the first task is started.
#pragma once

#include <cstdint>

namespace dorrik {

enum class ControllerModeType : uint8_t {
  Normal = 0,
  Relay = 1,          // sniffer records are forwarded raw to a remote controller
  DebugMirrored = 2,  // records are processed but never uploaded
  HarRunner = 3,      // uploaded HAR files are replayed
};

// Written once during start-up, before any task runs; plain reads after.
inline ControllerModeType ControllerMode = ControllerModeType::Normal;
// On when TAP_INTERFACE is present in the environment, even when empty.
inline bool TAPMode = false;
// Whether records and statistics may be enqueued for upload at all.
inline bool SaasEnqueueEnabled = false;

// The tick period of the main loop, in seconds.
inline constexpr int TimerTickSeconds = 2;

}  // namespace dorrik
