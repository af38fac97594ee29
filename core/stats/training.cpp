/*
 * Turns per-application options into a map of training flags and answers lookups from it.
 * UpdateTrainingMap has BuildTrainingMap fill a complete new map, which asks InTrainingWindow only
 * where force-training is not set, and then stores it in the single holder behind Map(). Lookups
 * load that holder, so they read no options and parse no times.
 */
#include "core/stats/training.h"

#include <ctime>

#include "core/config/per_app_config.h"
#include "core/config/published.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

Published<TrainingMap>& Map() {
  static Published<TrainingMap> m(std::make_shared<const TrainingMap>());
  return m;
}

// Digits of s[pos, pos+n) as a number, or -1.
int Digits(std::string_view s, size_t pos, size_t n) {
  // Checked before any read, so the fixed offsets ParseTimeOfDay passes cannot run past the end of
  // a short string.
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// H:MM:SS or HH:MM:SS on a 24-hour clock.
bool ParseTimeOfDay(std::string_view s, int& h, int& m, int& sec, std::string* err) {
  size_t colon = s.find(':');
  if (colon == 1 || colon == 2) {
    h = Digits(s, 0, colon);
    // For "9:05:00" the colon is at 1, so minutes start at 2, seconds at 5 and the length must be
    // 7.
    m = Digits(s, colon + 1, 2);
    sec = Digits(s, colon + 4, 2);
    if (h >= 0 && m >= 0 && sec >= 0 && s.size() == colon + 6 && s[colon + 3] == ':') {
      if (h <= 23 && m <= 59 && sec <= 59) return true;
      if (err) *err = "time of day out of range";
      return false;
    }
  }
  if (err) *err = "cannot parse \"" + std::string(s) + "\" as \"15:04:05\"";
  return false;
}

}  // namespace

bool InTrainingWindow(std::string_view start_tod, int64_t duration_min, std::chrono::system_clock::time_point now,
                      std::string* err) {
  int h, m, s;
  if (!ParseTimeOfDay(start_tod, h, m, s, err)) return false;
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_hour = h;
  local.tm_min = m;
  local.tm_sec = s;
  // Makes mktime work out whether daylight saving applies at the start time, which can differ from
  // its state at now.
  local.tm_isdst = -1;
  std::time_t start_t = mktime(&local);
  if (start_t == static_cast<std::time_t>(-1)) return false;
  auto start = std::chrono::system_clock::from_time_t(start_t);
  auto end = start + std::chrono::minutes(duration_min);
  // Both ends are excluded: 09:00:00 with 30 minutes leaves out 09:00:00 and 09:30:00 themselves.
  return now > start && now < end;
}

TrainingMap BuildTrainingMap(std::chrono::system_clock::time_point now) {
  TrainingMap map;
  for (const std::string& app : GetPolicyAppList()) {
    if (GetGlobalConfigPerAppBool(app, "force-training")) {
      LTrace(nullptr, "force-training set to true for app:", app);
      map.insert_or_assign(app, true);
      continue;
    }
    LTrace(nullptr, "force-training config not found for app:", app);
    std::string tod = GetGlobalConfigPerAppString(app, "training-start-tod");
    if (tod.empty()) {
      LTrace(nullptr, "training-start-tod config not found for app:", app);
      map.insert_or_assign(app, false);
      continue;
    }
    // Stays 0 when the option is absent or not an integer, and a window of 0 minutes contains no
    // time.
    int64_t duration = 0;
    if (auto v = GetGlobalConfigPerAppGeneric(app, "training-duration-min"))
      if (auto* n = std::get_if<int64_t>(&*v)) duration = *n;
    std::string err;
    bool in = InTrainingWindow(tod, duration, now, &err);
    if (!err.empty()) {
      LTrace(nullptr, "Failed to parse start_tod: ", tod, " err:", err);
      Inc(TrafficStats.InvalidTrainingTOD);
    } else if (in) {
      LTrace(nullptr, "app: ", app, " in training window");
    }
    // A start time that failed to parse also gets here, with in false, so the application still
    // has an entry.
    map.insert_or_assign(app, in);
  }
  return map;
}

void UpdateTrainingMap(std::chrono::system_clock::time_point now) {
  Map().store(std::make_shared<const TrainingMap>(BuildTrainingMap(now)));
}

std::shared_ptr<const TrainingMap> GetTrainingMap() { return Map().load(); }

bool AppInTraining(std::string_view app) {
  // Holding the pointer keeps this map, and the iterator into it, alive if an update publishes
  // another meanwhile.
  auto map = GetTrainingMap();
  auto it = map->find(app);
  return it != map->end() && it->second;
}

}  // namespace dorrik
