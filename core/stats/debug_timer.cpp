#include "core/stats/debug_timer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/settings/run_mode.h"
#include "core/stats/sniffer_mode.h"
#include "core/stats/stats_periodic.h"
#include "core/stats/training.h"

namespace dorrik {
namespace {

constexpr int64_t kTrainingIntervalSecs = 30;

struct TimerState {
  int64_t training_ticks = 0;
  int64_t heartbeat_ticks = 0;
  int64_t stats_ticks = 0;
  SensorLoggingModeType written = SensorLoggingModeType::Default;
};
TimerState g_timer;  // the main loop's only

// Adds one tick; true (and back to zero) when the interval is reached.
bool Due(int64_t& ticks, int64_t interval_secs) {
  ++ticks;
  if (ticks * TimerTickSeconds < interval_secs) return false;
  ticks = 0;
  return true;
}

// The whole content of the file becomes the mode's name. The directory is
// world-writable and we may run as root: a link in the file's place is not
// followed.
bool WriteModeFile(const std::string& path, SensorLoggingModeType mode, std::string& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    err = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string_view name = SensorLoggingModeName(mode);
  size_t done = 0;
  while (done < name.size()) {
    ssize_t n = ::write(fd, name.data() + done, name.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = std::string("write ") + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    err = std::string("close ") + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void RelayDuties(const StatsSettings& s) {
  SensorLoggingModeType mode = GetSnifferLoggingMode();
  if (mode != g_timer.written) {
    g_timer.written = mode;
    std::string err;
    if (!WriteModeFile(s.SensorModeFile, mode, err)) {
      LError(nullptr, "Failed to write /tmp/sniffer-sensor-mode: ", err);
      // Tried again on the next tick.
      g_timer.written = SensorLoggingModeType::Default;
    }
  }
  if (Due(g_timer.heartbeat_ticks, s.HeartbeatIntervalSecs)) {
    if (t_queue* q = SaasConnectorQueue()) q->enqueue_(kQueueMsgRelayHB, nullptr, "default");
  }
}

}  // namespace

void DebugTimerTick(std::chrono::system_clock::time_point now) {
  const StatsSettings& s = StatsPeriodicSettings();
  if (Due(g_timer.training_ticks, kTrainingIntervalSecs)) UpdateTrainingMap(now);
  if (s.Relay) RelayDuties(s);
  int64_t interval = s.Relay ? s.RelayStatsIntervalSecs : GetGlobalConfig()->StatsStreamInterval;
  if (Due(g_timer.stats_ticks, interval)) StatsPeriodic();
}

void debugTimer() { DebugTimerTick(std::chrono::system_clock::now()); }

void ResetDebugTimerForTest() { g_timer = TimerState{}; }

}  // namespace dorrik
