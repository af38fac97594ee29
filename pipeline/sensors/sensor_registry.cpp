/*
 * Collects sensors in one process-wide map and hands them over in batches. A heartbeat or a logged
 * record first gets a key mask for its type, then builds a key from the parts the mask keeps, and
 * both end in StoreLocked, which enforces the size limit. Heartbeats overwrite a known entry, log
 * records do not. DrainSensorList swaps the map out and starts a new period, while
 * SensorRegistryJson only reads. The map and the flag for the full message share one lock.
 */
#include "pipeline/sensors/sensor_registry.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include <re2/re2.h>

#include "core/config/app_domain_config.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

constexpr std::string_view kUnknown = "unknown";
constexpr std::string_view kNoAddress = "0.0.0.0";

struct SensorRecordType {
  std::shared_mutex mu;
  std::unordered_map<std::string, SensorInfoType> sensors;
  bool full_logged = false;  // one error line per period once full
};

SensorRecordType& TheRegistry() {
  static SensorRecordType* r = new SensorRecordType();  // used by pipeline threads until exit
  return *r;
}

std::string MakeKey(std::string_view ip, std::string_view host, std::string_view instance, std::string_view type) {
  std::string key;
  key.reserve(ip.size() + host.size() + instance.size() + type.size() + 3);
  key.append(ip).push_back('-');
  key.append(host).push_back('-');
  key.append(instance).push_back('-');
  key.append(type);
  return key;
}

// Stores `info` under `key`: replaces a known entry when `replace`, leaves
// it otherwise. Called with the lock held for writing.
void StoreLocked(SensorRecordType& r, std::string key, SensorInfoType info, bool replace) {
  auto it = r.sensors.find(key);
  if (it != r.sensors.end()) {
    if (replace) it->second = std::move(info);
    return;
  }
  // Only a new key gets here, so a full map still refreshes the sensors it holds.
  if (r.sensors.size() >= kMaxRegisteredSensors) {
    if (!r.full_logged) {
      r.full_logged = true;
      LError(nullptr, "sensor registry is full (", kMaxRegisteredSensors,
             " sensors): new sensors are not recorded until the next statistics message");
    }
    return;
  }
  r.sensors.emplace(std::move(key), std::move(info));
}

// Clears both header maps: the canonical one by exact key, the other by a walk that ignores case,
// as it may hold "x-qz-sensor-instance". Taking the iterator that erase returns keeps the walk
// valid.
void RemoveHeader(httpResp& resp, const std::string& canonical) {
  resp.CannonicalHeaders.erase(canonical);
  for (auto it = resp.Headers.begin(); it != resp.Headers.end();) {
    if (http::EqualsIgnoreCase(it->first, canonical)) {
      it = resp.Headers.erase(it);
    } else {
      ++it;
    }
  }
}

std::string_view OrUnknown(std::string_view v) { return v.empty() ? kUnknown : v; }

}  // namespace

uint64_t getSensorKeyMask(std::string_view sensor_type) {
  constexpr uint64_t kAll = SensorKeyIP | SensorKeyHostname | SensorKeyInstance | SensorKeyType_;
  const AppDomainConfigType& cfg = AppDomainConfigForThread();
  if (!cfg.EphemeralSensorsRegex) return kAll;
  // A log source sends one sensor type record after record: the last
  // answer of this thread is kept with the pattern it came from, which
  // stays alive here, so its address names it.
  struct Kept {
    std::shared_ptr<const re2::RE2> pattern;
    std::string type;
    bool ephemeral = false;
  };
  thread_local Kept kept;
  // A fresh thread holds a null pattern, which differs from the configured one, so its first call
  // here runs the match.
  if (kept.pattern != cfg.EphemeralSensorsRegex || kept.type != sensor_type) {
    kept.ephemeral =
        re2::RE2::PartialMatch(re2::StringPiece(sensor_type.data(), sensor_type.size()), *cfg.EphemeralSensorsRegex);
    kept.pattern = cfg.EphemeralSensorsRegex;
    kept.type.assign(sensor_type);
  }
  if (!kept.ephemeral) return kAll;
  // Outside the cached branch, so each ephemeral call counts: three calls in a row with "lambda"
  // add 3 though the pattern ran at most once.
  Inc(SensorStats.EphemeralSensorDetected);
  return cfg.EphemeralSensorKeys;
}

std::string_view AddressHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    // For "[2001:db8::1]:443" the bracket closes at index 12, so 11 characters from index 1
    // remain. Without a closing bracket the rest is kept whole.
    return close == std::string_view::npos ? address.substr(1) : address.substr(1, close - 1);
  }
  auto colon = address.find(':');
  // Exactly one colon means a port follows; a second one marks a bare IPv6 address, which must not
  // be cut.
  if (colon != std::string_view::npos && address.find(':', colon + 1) == std::string_view::npos) {
    return address.substr(0, colon);  // "a.b.c.d:port"
  }
  return address;  // a bare IPv4 or IPv6 address
}

void UpdateSensorActivityHeartbeat(const http::Request& rq) {
  std::string type = rq.QueryValue("sensor").value_or("");
  if (type.empty()) type = kUnknown;
  const uint64_t mask = getSensorKeyMask(type);

  SensorInfoType info;
  // A part the mask leaves out keeps the default of SensorInfoType, and the key below is built
  // from those same fields.
  if ((mask & SensorKeyIP) && !rq.peer_address.empty()) info.IP = rq.peer_address;
  if (mask & SensorKeyHostname) info.Hostname = std::string(OrUnknown(rq.headers.Value("X-Qz-Sensor-Hostname")));
  if (mask & SensorKeyInstance) info.Instance = std::string(OrUnknown(rq.headers.Value("X-Qz-Sensor-Instance")));
  info.LoggingLevel = std::string(OrUnknown(rq.headers.Value("X-Qz-Sensor-Logging-Level")));
  info.Type = type;
  info.LastHeartbeat = std::chrono::system_clock::now();

  // Built before info is moved into the map and before the lock is taken, which keeps the locked
  // part short.
  std::string key = MakeKey(info.IP, info.Hostname, info.Instance, type);
  auto& r = TheRegistry();
  std::unique_lock g(r.mu);
  StoreLocked(r, std::move(key), std::move(info), /*replace=*/true);
}

void RecordSensorFromLog(NormalizedMsgInfo& rec) {
  if (!rec.ValidHTTPReq || !rec.ValidHTTPResp) return;
  if (rec.SensorType.empty() || rec.SensorCap.empty()) {
    Inc(SensorStats.UnknownSensorType);
    return;
  }
  // Sensors without this mark report through heartbeats, so they are counted and left, with their
  // headers untouched.
  if (rec.SensorCap.find("nohb") == std::string::npos) {
    Inc(SensorStats.SensorIsHBCapable);
    return;
  }
  const uint64_t mask = getSensorKeyMask(rec.SensorType);
  static const std::string kHostnameHeader = "X-Qz-Sensor-Hostname";
  static const std::string kInstanceHeader = "X-Qz-Sensor-Instance";
  static const std::string kLevelHeader = "X-Qz-Sensor-Logging-Level";
  auto& resp = rec.HTTPResp;

  std::string_view ip = kNoAddress;
  if (mask & SensorKeyIP) {
    std::string_view host = AddressHost(rec.Src_info.RemoteAddress);
    if (!host.empty()) ip = host;
  }
  std::string_view hostname = kUnknown;
  if (mask & SensorKeyHostname) {
    if (const std::string* v = FirstValue(resp.CannonicalHeaders, kHostnameHeader)) hostname = OrUnknown(*v);
  }
  // The two headers below are removed from the record: keep their values.
  std::string instance(kUnknown);
  if (mask & SensorKeyInstance) {
    if (const std::string* v = FirstValue(resp.CannonicalHeaders, kInstanceHeader)) {
      instance = OrUnknown(*v);
      RemoveHeader(resp, kInstanceHeader);
    }
  }
  std::string_view type_part = (mask & SensorKeyType_) ? std::string_view(rec.SensorType) : kUnknown;
  std::string level(kUnknown);
  if (const std::string* v = FirstValue(resp.CannonicalHeaders, kLevelHeader)) {
    level = OrUnknown(*v);
    RemoveHeader(resp, kLevelHeader);
  }

  std::string key = MakeKey(ip, hostname, instance, type_part);
  auto& r = TheRegistry();
  {
    std::shared_lock g(r.mu);
    // A known sensor ends here under the shared lock, so repeated records do not block each other.
    if (r.sensors.find(key) != r.sensors.end()) return;
  }
  SensorInfoType info;
  info.IP = std::string(ip);
  info.Hostname = std::string(hostname);
  info.Instance = std::move(instance);
  info.Type = rec.SensorType;
  info.LoggingLevel = std::move(level);
  info.LastHeartbeat = std::chrono::system_clock::now();
  // Another thread may have added the key since the shared lock was released; StoreLocked looks it
  // up again, and with replace off the first entry stays.
  std::unique_lock g(r.mu);
  StoreLocked(r, std::move(key), std::move(info), /*replace=*/false);
}

std::vector<SensorInfoType> DrainSensorList() {
  std::unordered_map<std::string, SensorInfoType> taken;
  {
    auto& r = TheRegistry();
    std::unique_lock g(r.mu);
    // Swapping holds the lock for a moment only; the list is built afterwards from a map no other
    // thread can see.
    taken.swap(r.sensors);
    r.full_logged = false;
  }
  std::vector<SensorInfoType> out;
  out.reserve(taken.size());
  for (auto& [key, info] : taken) out.push_back(std::move(info));
  return out;
}

void FillSensorList(StatsHeader& msg) {
  std::vector<SensorInfoType> sensors = DrainSensorList();
  if (sensors.empty()) return;
  std::string out = "[";
  for (size_t i = 0; i < sensors.size(); ++i) {
    if (i) out.push_back(',');
    AppendSensorInfoJson(out, sensors[i]);
  }
  out.push_back(']');
  msg.SensorList = std::move(out);
}

std::string SensorRegistryJson() {
  // The hash map has no fixed order, so the entries pass through an ordered map. They are encoded
  // under the shared lock, and the final object is put together after it is released.
  std::map<std::string, std::string> sorted;  // key -> entry JSON
  {
    auto& r = TheRegistry();
    std::shared_lock g(r.mu);
    for (const auto& [key, info] : r.sensors) AppendSensorInfoJson(sorted[key], info);
  }
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, json] : sorted) {
    w.Key(key);
    w.Raw(json);
  }
  w.EndObject();
  return out;
}

void ClearSensorRegistryForTest() { DrainSensorList(); }

}  // namespace dorrik
