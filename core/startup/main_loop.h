// The main loop: the only place where policy reloads and the periodic tick
// run, so the two never overlap.
//
// All signals are blocked in every thread (BlockAllSignals runs before the
// first thread starts); the loop takes its four signals with sigtimedwait
// until the next tick's deadline. Ticks fall due at fixed multiples of the
// period from the loop's start; when the loop was busy past several of them,
// one tick is handled and the missed ones are dropped.
#pragma once

#include <chrono>
#include <functional>

namespace dorrik {

// Blocks every signal in the calling thread; threads started afterwards
// inherit the mask.
void BlockAllSignals();

// Tick bookkeeping, kept apart from the clock so it can be tested.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period) : next_(start + period), period_(period) {}
  // True when a tick is due at `now`; then the next deadline moves to the
  // first multiple of the period after `now`, so late ticks coalesce.
  bool Due(Clock::time_point now);
  Clock::time_point next_deadline() const { return next_; }

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

struct MainLoopHandlers {
  std::function<void()> tick;
  std::function<void(bool initial, bool forced)> parsePolicy;
  std::function<void()> exit;  // must not return (handleExitSignal)
};

// What one signal does; returns false for a signal the loop does not take.
bool HandleMainLoopSignal(int signo, const MainLoopHandlers& handlers);

// Logs "Registering for signals" and "Registering for timer 2 sec", then
// waits for signals and ticks forever.
[[noreturn]] void RunMainLoop(const MainLoopHandlers& handlers);

// Logs the exit banner and ends the process with status 0.
[[noreturn]] void handleExitSignal();

}  // namespace dorrik
