// The debug module's timer, on every tick of the main loop:
//   1. every 30 seconds, the training map (training.h);
//   2. in relay mode, the sensor logging mode file and the heartbeats;
//   3. at the statistics interval, the periodic statistics.
// An interval counts in ticks of TimerTickSeconds: 31 seconds is every
// 16th tick, 2 seconds or less every tick.
#pragma once

#include <chrono>

namespace dorrik {

// The debug module's timer slot. Runs on the main loop only.
void debugTimer();

// One tick at the given time (tests drive the clock).
void DebugTimerTick(std::chrono::system_clock::time_point now);

// Tests: the tick counters back to zero and the remembered mode "default".
void ResetDebugTimerForTest();

}  // namespace dorrik
