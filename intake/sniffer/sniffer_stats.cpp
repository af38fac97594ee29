#include "intake/sniffer/sniffer_stats.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <boost/json/parse.hpp>

#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/queue/queue.h"
#include "core/stats/debug_info.h"
#include "core/stats/stats_records.h"
#include "intake/decode/body_decode.h"
#include "intake/sniffer/sniffer_logging_mode.h"
#include "record/body/json_body.h"

namespace dorrik {
namespace json = boost::json;
namespace {

// A statistics message is a few kilobytes; more than this, decompressed,
// is not one.
constexpr size_t kStatsBodyLimit = 16 << 20;

std::shared_mutex g_stats_lock;  // SnifferStatsLock: guards both tables
std::map<std::string, json::object> g_per_sensor;  // SnifferPerSensorStats
json::object g_accumulated;                        // SnifferAccumulatedStats

bool IsNumber(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); }

double AsDouble(const json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return v.get_double();
}

// Two counters added; whole numbers stay whole unless the sum leaves their
// range.
json::value Sum(const json::value& a, const json::value& b) {
  if (a.is_int64() && b.is_int64()) {
    int64_t r;
    if (!__builtin_add_overflow(a.get_int64(), b.get_int64(), &r)) return r;
  } else if (a.is_uint64() && b.is_uint64()) {
    uint64_t r;
    if (!__builtin_add_overflow(a.get_uint64(), b.get_uint64(), &r)) return r;
  }
  return AsDouble(a) + AsDouble(b);
}

}  // namespace

void MergeSnifferStats(json::object& stored, const json::object& incoming) {
  for (const auto& kv : incoming) {
    json::value* have = stored.if_contains(kv.key());
    if (have && have->is_object() && kv.value().is_object()) {
      json::object& inner = have->get_object();
      for (const auto& ikv : kv.value().get_object()) {
        json::value* old = inner.if_contains(ikv.key());
        if (old && IsNumber(*old) && IsNumber(ikv.value())) {
          *old = Sum(*old, ikv.value());
        } else {
          inner[ikv.key()] = ikv.value();
        }
      }
    } else {
      stored[kv.key()] = kv.value();
    }
  }
}

void CreateSnifferSensorStats(bool clear_after_encode) {
  std::string msg;
  try {
    msg = EncodeSnifferSensorDebugData();
  } catch (const std::exception& e) {
    LError(nullptr, "marshaling error during json encoding: ", e.what());
    Inc(SensorStats.SensorStatsMarshalFailed);
    return;
  }
  if (clear_after_encode) ClearDebugStats();
  if (t_queue* q = SaasConnectorQueue()) {
    q->enqueue_(kQueueMsgStats, std::make_shared<const std::string>(std::move(msg)), "default");
  }
}

void UpdateSnifferSensorLoggingLevel(const http::Headers* headers) {
  if (!headers) return;
  auto level = headers->Get("X-Qz-Logging-Level");
  if (!level || level->empty()) {
    Inc(SensorStats.RelayMsgMissingLogLevel);
    return;
  }
  SensorLoggingModeType mode = GetSensorLoggingModeType(*level);
  if (mode == GetSnifferLoggingMode()) return;
  LTrace(nullptr, "RelayMsg: Sniffer log level changed to: ", *level, ":", SensorLoggingModeName(mode));
  SetSnifferLoggingMode(mode);
  Inc(SensorStats.RelayMsgLogLevelChanged);
}

std::string SnifferSenderHost(const std::string& remote_addr) {
  if (!remote_addr.empty() && remote_addr[0] == '[') {
    size_t close = remote_addr.find(']');
    return close == std::string::npos ? remote_addr : remote_addr.substr(0, close + 1);
  }
  size_t colon = remote_addr.rfind(':');
  return colon == std::string::npos ? remote_addr : remote_addr.substr(0, colon);
}

void SnifferStatsHandler(const http::Request& rq) {
  std::string gunzipped;
  std::string_view body = rq.body;
  if (rq.headers.Get("Content-Encoding").value_or("") == "gzip") {
    if (rq.body.size() < 10 || static_cast<unsigned char>(rq.body[0]) != 0x1f ||
        static_cast<unsigned char>(rq.body[1]) != 0x8b) {
      LError(nullptr, "Error creating gzip reader:", rq.body.size() < 10 ? "unexpected EOF" : "gzip: invalid header");
      Inc(SensorStats.SnifferStatMessagesUnzipErr);
      return;
    }
    gunzipped = rq.body;
    auto r = unzipBody(nullptr, "gzip", gunzipped, kStatsBodyLimit);
    if (!r.error.empty()) {
      LError(nullptr, "Error reading gzipped body:", r.error);
      Inc(SensorStats.SnifferStatMessagesEOF);
      return;
    }
    body = gunzipped;
  }
  if (body.empty()) {
    LError(nullptr, "Sniffer Stats empty body");
    Inc(SensorStats.SnifferStatMessagesEmpty);
    return;
  }
  json::error_code ec;
  json::value v = json::parse(body, ec);
  json::object incoming;
  if (!ec && v.is_object()) incoming = std::move(v.get_object());
  std::string key = SnifferSenderHost(rq.RemoteAddr()) + "-" +
                    std::string(rq.headers.Get("X-Qz-Sensor-Hostname").value_or(""));
  update_sniffer_per_sensor_map(key, incoming);
}

void update_sniffer_per_sensor_map(const std::string& sensor_key, const json::object& incoming) {
  std::unique_lock lock(g_stats_lock);
  MergeSnifferStats(g_per_sensor[sensor_key], incoming);
}

void SnifferStatsAccumulate() {
  std::unique_lock lock(g_stats_lock);
  g_accumulated = json::object();
  for (const auto& [key, entry] : g_per_sensor) MergeSnifferStats(g_accumulated, entry);
  g_per_sensor.clear();
}

void ReadSnifferAccumulatedStats(const std::function<void(const json::object&)>& read) {
  std::shared_lock lock(g_stats_lock);
  read(g_accumulated);
}

std::string SnifferAccumulatedStatsJson() {
  std::shared_lock lock(g_stats_lock);
  std::string out;
  if (!g_accumulated.empty()) AppendSortedJson(out, g_accumulated);
  return out;
}

void DumpSnifferStats(JsonWriter& w) {
  std::shared_lock lock(g_stats_lock);
  std::string text;
  w.Key("sniffer");
  w.BeginObject();
  for (const auto& [key, entry] : g_per_sensor) {  // std::map: sorted
    text.clear();
    AppendSortedJson(text, entry);
    w.Key(key);
    w.Raw(text);
  }
  w.EndObject();
  text.clear();
  AppendSortedJson(text, g_accumulated);
  w.Key("sniffer_acc");
  w.Raw(text);
}

json::object SnifferSensorEntryForTest(const std::string& sensor_key) {
  std::shared_lock lock(g_stats_lock);
  auto it = g_per_sensor.find(sensor_key);
  return it == g_per_sensor.end() ? json::object() : it->second;
}

size_t SnifferSensorCountForTest() {
  std::shared_lock lock(g_stats_lock);
  return g_per_sensor.size();
}

void ResetSnifferStatsForTest() {
  std::unique_lock lock(g_stats_lock);
  g_per_sensor.clear();
  g_accumulated = json::object();
}

}  // namespace dorrik
