/*
 * Runs signal handlers and ticks one at a time on the calling thread. RunMainLoop asks
 * TickSchedule whether a tick is due, otherwise sleeps in sigtimedwait until the deadline and
 * hands what arrives to HandleMainLoopSignal. BlockAllSignals must have run first; a signal that
 * comes during a handler stays pending until the next wait.
 */
#include "core/startup/main_loop.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/log/log.h"
#include "core/settings/run_mode.h"

namespace dorrik {

void BlockAllSignals() {
  sigset_t all;
  sigfillset(&all);
  // Faults must keep their default effect, or a crash would hang the thread.
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
}

bool TickSchedule::Due(Clock::time_point now) {
  if (now < next_) return false;
  // With a period of 2 s, a deadline at 10 s and `now` at 15 s, `behind` is 2 and the deadline
  // moves 3 periods to 16 s; at exactly 10 s it moves to 12 s.
  auto behind = (now - next_) / period_;
  next_ += period_ * (behind + 1);
  return true;
}

bool HandleMainLoopSignal(int signo, const MainLoopHandlers& h) {
  switch (signo) {
    case SIGHUP:
      return true;
    case SIGUSR1:
      LDebug(nullptr, "MAIN: Received signal updating policy: ", "user defined signal 1");
      if (h.parsePolicy) h.parsePolicy(false, false);
      return true;
    case SIGUSR2:
      LDebug(nullptr, "MAIN: Received signal for forced policy update: ", "user defined signal 2");
      if (h.parsePolicy) h.parsePolicy(false, true);
      return true;
    case SIGTERM:
      LDebug(nullptr, "Signal received:", "terminated");
      if (h.exit) h.exit();
      return true;
    default:
      return false;
  }
}

void handleExitSignal() {
  LError(nullptr, "=====Tervolan dorrik exiting====");
  // Skips atexit handlers and static destructors, which would run while other threads still work.
  std::_Exit(0);
}

void RunMainLoop(const MainLoopHandlers& h) {
  LInfo(nullptr, "Registering for signals");
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM}) sigaddset(&set, s);
  // Only these four are taken by the loop; every other signal keeps its
  // default effect (SIGINT still ends the process).
  sigset_t others;
  sigfillset(&others);
  // SIGPIPE stays blocked, so a write to a closed connection fails with EPIPE instead of ending
  // the process.
  for (int s : {SIGHUP, SIGUSR1, SIGUSR2, SIGTERM, SIGPIPE}) sigdelset(&others, s);
  pthread_sigmask(SIG_UNBLOCK, &others, nullptr);

  LInfo(nullptr, "Registering for timer 2 sec");
  TickSchedule ticks(TickSchedule::Clock::now(), std::chrono::seconds(TimerTickSeconds));
  for (;;) {
    auto now = TickSchedule::Clock::now();
    if (ticks.Due(now)) {
      if (h.tick) h.tick();
      continue;
    }
    auto wait = ticks.next_deadline() - now;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    struct timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // A timeout or an interrupted wait gives -1, and the loop simply reads the clock again.
    int signo = sigtimedwait(&set, nullptr, &ts);
    if (signo > 0) HandleMainLoopSignal(signo, h);
  }
}

}  // namespace dorrik
