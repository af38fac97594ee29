/*
 * Gathers counters per sensor and folds them into two totals once per period. Posts merge into a
 * sensor's entry as doubles; accumulation rebuilds the totals as whole numbers and erases the
 * entries it summed. The totals then stay until the next accumulation or clear, so a message is
 * filled after accumulating. All state sits in one function-local static behind a reader/writer
 * lock.
 */
#include "core/stats/nginx_stats.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/stats_header.h"

namespace dorrik {
namespace {

using Counters = std::map<std::string, double, std::less<>>;
using Totals = std::map<std::string, uint64_t>;

struct SensorEntry {
  // Empty until a post carries a time; such an entry is summed without the time check.
  std::optional<std::chrono::system_clock::time_point> last_updated;
  bool has_stats = true;  // an entry is made with empty "auth" and "access"
  Counters auth;
  Counters access;
};

struct NginxStats {
  std::shared_mutex mu;
  std::map<std::string, SensorEntry, std::less<>> sensors;
  Totals auth_totals;
  Totals access_totals;
  std::optional<std::chrono::system_clock::time_point> last_accumulated;
};

NginxStats& State() {
  static NginxStats s;
  return s;
}

// A posted counter as a number, or nothing for another JSON type.
std::optional<double> Number(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64: return static_cast<double>(v.get_int64());
    case boost::json::kind::uint64: return static_cast<double>(v.get_uint64());
    case boost::json::kind::double_: return v.get_double();
    default: return std::nullopt;
  }
}

// The fraction dropped; negative and NaN give 0, too large the maximum (the
// plain conversion is undefined there).
uint64_t ToWhole(double v) {
  // Negated because NaN compares false with everything and so lands here too.
  if (!(v > 0)) return 0;
  // The constant is 2^64, the first double too large for uint64_t; 2^64 - 1 has no exact double.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

void AddTo(Totals& totals, const Counters& counters) {
  for (const auto& [name, value] : counters) {
    uint64_t& t = totals[name];
    // The fraction is dropped per sensor, after its posts were added as doubles: 1.7 twice from
    // one sensor gives 3, once each from two sensors gives 2.
    uint64_t add = ToWhole(value);
    // Saturates instead of wrapping: the room left is compared before anything is added.
    t = add > std::numeric_limits<uint64_t>::max() - t ? std::numeric_limits<uint64_t>::max() : t + add;
  }
}

void MergeMember(SensorEntry& entry, std::string_view member, const boost::json::object& posted) {
  Counters& mine = member == "auth" ? entry.auth : entry.access;
  const bool accumulated = GetGlobalConfig()->SensorSendAccumulatedStats;
  // Emptied before the loop, so counters the new post leaves out disappear instead of keeping
  // older values.
  if (accumulated) mine.clear();
  for (const auto& kv : posted) {
    auto n = Number(kv.value());
    if (!n) continue;
    std::string_view name(kv.key().data(), kv.key().size());
    if (accumulated) {
      mine.insert_or_assign(std::string(name), *n);
    } else if (auto it = mine.find(name); it != mine.end()) {
      it->second += *n;
    } else {
      mine.emplace(std::string(name), *n);
    }
  }
}

void WriteCounters(JsonWriter& w, const Counters& c) {
  w.BeginObject();
  for (const auto& [name, value] : c) {
    w.Key(name);
    w.Double(value);
  }
  w.EndObject();
}

void WriteTotals(JsonWriter& w, const Totals& t) {
  w.BeginObject();
  for (const auto& [name, value] : t) {
    w.Key(name);
    w.Uint(value);
  }
  w.EndObject();
}

}  // namespace

void _update_sensor_stats_auth_access(std::string_view sensor, std::string_view member,
                                      const boost::json::object& posted) {
  // Takes no lock: the mutex is not recursive and update_nginx_stat already holds it.
  auto& sensors = State().sensors;
  auto it = sensors.find(sensor);
  if (it == sensors.end()) it = sensors.emplace(std::string(sensor), SensorEntry{}).first;
  it->second.has_stats = true;
  MergeMember(it->second, member, posted);
}

void update_nginx_stat(std::string_view sensor, const NginxStatPost& post) {
  NginxStats& s = State();
  std::unique_lock lock(s.mu);
  auto it = s.sensors.find(sensor);
  if (it == s.sensors.end()) it = s.sensors.emplace(std::string(sensor), SensorEntry{}).first;
  if (post.last_updated) it->second.last_updated = post.last_updated;
  // The entry exists by now, so a sensor that posts no statistics still shows in the dump with
  // empty counters.
  if (!post.stats) return;
  for (std::string_view member : {"auth", "access"}) {
    auto m = post.stats->find(member);
    if (m == post.stats->end() || !m->value().is_object()) continue;
    _update_sensor_stats_auth_access(sensor, member, m->value().get_object());
  }
}

void accumulate_nginx_stats() {
  NginxStats& s = State();
  std::unique_lock lock(s.mu);
  // The totals cover one pass only; with nothing to sum they stay empty and fill_nginx_stats adds
  // nothing.
  s.auth_totals.clear();
  s.access_totals.clear();
  for (auto it = s.sensors.begin(); it != s.sensors.end();) {
    SensorEntry& e = it->second;
    if (e.last_updated) {
      if (s.last_accumulated && *s.last_accumulated == *e.last_updated) {
        LTrace(nullptr, "No accumulation needed for this sensor:", it->first);
        ++it;
        continue;
      }
      s.last_accumulated = e.last_updated;
    }
    if (!e.has_stats) {
      LError(nullptr, "stats not found for sensor:", it->first);
    } else {
      AddTo(s.access_totals, e.access);
      AddTo(s.auth_totals, e.auth);
    }
    // Erasing invalidates the iterator, so the loop goes on from the one returned.
    it = s.sensors.erase(it);
  }
}

void nginx_clear_stats() {
  NginxStats& s = State();
  std::unique_lock lock(s.mu);
  s.sensors.clear();
  s.auth_totals.clear();
  s.access_totals.clear();
}

void fill_nginx_stats(StatsHeader& msg) {
  NginxStats& s = State();
  std::shared_lock lock(s.mu);
  if (!s.auth_totals.empty()) msg.SensorAuthStats = s.auth_totals;
  if (!s.access_totals.empty()) msg.SensorAccessStats = s.access_totals;
}

void dump_nginx_stats(JsonWriter& w) {
  NginxStats& s = State();
  // One shared lock spans all three members, so the sensors and totals shown belong to the same
  // moment.
  std::shared_lock lock(s.mu);
  w.Key("nginx");
  w.BeginObject();
  for (const auto& [name, e] : s.sensors) {
    w.Key(name);
    w.BeginObject();
    w.Key("last_updated");
    // An entry without a time is written with the clock's epoch.
    w.String(JsonTime(e.last_updated.value_or(std::chrono::system_clock::time_point{})));
    if (e.has_stats) {
      w.Key("stats");
      w.BeginObject();
      w.Key("access");
      WriteCounters(w, e.access);
      w.Key("auth");
      WriteCounters(w, e.auth);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("nginx_acc_auth");
  WriteTotals(w, s.auth_totals);
  w.Key("nginx_acc_access");
  WriteTotals(w, s.access_totals);
}

}  // namespace dorrik
