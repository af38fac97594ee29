/*
 * Answers the requests sensors send beside their traffic and keeps the last configuration or
 * heartbeat message for a status dump. SensorConfig registers the sender, stores its message and
 * replies with the policy; SensorStats only picks one of two installed handlers and replies OK.
 * The handlers sit in plain fields without a lock, so they must be set before requests arrive. The
 * last message is swapped as a whole through an atomic pointer and may change at any time.
 */
#include "pipeline/sensors/sensor_routes.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/config/app_domain_config.h"
#include "core/guard/exception_handler.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "core/policy/policy.h"
#include "core/stats/stats_records.h"
#include "pipeline/sensors/sensor_config.h"
#include "pipeline/sensors/sensor_registry.h"

namespace dorrik {
namespace {

struct LastSensorMessage {
  std::chrono::system_clock::time_point received;
  std::optional<std::string> data;  // the body re-encoded; none: null
};

struct State {
  SensorStatsHandlerFn sniffer;
  SensorStatsHandlerFn nginx;
  std::atomic<std::shared_ptr<const LastSensorMessage>> last;
};

State& TheState() {
  static State* s = new State();  // read by listener workers until exit
  return *s;
}

std::string_view LoggingLevelName(const AppDomainConfigType* domain) {
  // Without an app-domain record the default mode's name is sent.
  return SensorLoggingModeName(domain ? domain->SensorLoggingLevel : SensorLoggingModeType::Default);
}

}  // namespace

void SetSnifferStatsHandler(SensorStatsHandlerFn fn) { TheState().sniffer = std::move(fn); }
void SetNginxStatsHandler(SensorStatsHandlerFn fn) { TheState().nginx = std::move(fn); }
bool SnifferStatsHandlerSet() { return static_cast<bool>(TheState().sniffer); }
bool NginxStatsHandlerSet() { return static_cast<bool>(TheState().nginx); }

namespace sensors {

// How deep a sensor's message may nest; deeper is a message that does not
// decode. Far above what a sensor sends, far below what the stack allows.
constexpr std::size_t kSensorMessageMaxDepth = 1000;

void SensorConfig(const http::Request& rq, http::Response& rs) {
  // Inside sensors the plain name means the route function, so the counters need the full path.
  Inc(::dorrik::SensorStats.SensorConfigMsg);
  UpdateSensorActivityHeartbeat(rq);

  auto msg = std::make_shared<LastSensorMessage>();
  msg->received = std::chrono::system_clock::now();
  // An empty body or one that does not decode leaves data unset, shown later as null; the arrival
  // time is stored in either case.
  if (!rq.body.empty()) {
    boost::system::error_code ec;
    boost::json::parse_options opts;
    // Boost.JSON stops at depth 32 by default, which would refuse deeper messages.
    opts.max_depth = kSensorMessageMaxDepth;
    boost::json::value v = boost::json::parse(rq.body, ec, {}, opts);
    if (ec) {
      Inc(::dorrik::SensorStats.SensorConfigMessagesErrorUM);
    } else {
      // Serialized from a parsed value, which lets LastSensorMessageJson insert it raw.
      msg->data = boost::json::serialize(v);
    }
  }
  TheState().last.store(std::move(msg));

  rs.status = 200;
  // Returns before GetSensorConfig, so the document last served stays as it was.
  if (GlobalPolicyVersion().empty()) {
    rs.body = "[]";
    return;
  }
  auto domain = GetAppDomainConfig();
  rs.headers.Set("Content-Type", "application/json");
  rs.headers.Set("X-Qz-Logging-Level", std::string(LoggingLevelName(domain.get())));
  rs.headers.Set("X-Qz-Backoff-Duration", std::to_string(domain ? domain->SensorBackoffMilliSeconds : 5000));
  rs.headers.Set("X-Qz-Sampling-Rate", std::to_string(domain ? domain->SensorSamplingPercent : 100));
  rs.body = GetSensorConfig();
}

void SensorStats(const http::Request& rq, http::Response& rs) {
  guard::ExceptionHandler("NGINX-STATS", ExceptionStats.Stats, [&] {
    auto& st = TheState();
    std::string type = rq.QueryValue("sensor").value_or("");
    // Matched whole and with case, so "Lambda" goes to the NGINX side.
    if (type == "sniffer" || type == "lambda" || type == "lambda_extn" || type == "lambda_wrapper") {
      Inc(::dorrik::SensorStats.SnifferStatsMsg);
      // An empty std::function throws when called, so a handler not set is passed over.
      if (st.sniffer) st.sniffer(rq);
    } else {
      Inc(::dorrik::SensorStats.NginxStatMsg);
      if (st.nginx) st.nginx(rq);
    }
    auto domain = GetAppDomainConfig();
    rs.headers.Set("X-Qz-Logging-Level", std::string(LoggingLevelName(domain.get())));
    rs.Set(200, "OK");
  });
}

}  // namespace sensors

std::string LastSensorMessageJson() {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("received");
  // One load gives a body and time that belong together and keeps them alive while a newer message
  // is stored.
  if (auto last = TheState().last.load()) {
    w.BeginObject();
    w.Key("data");
    if (last->data) w.Raw(*last->data); else w.Null();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(last->received.time_since_epoch()).count();
    w.Member("timestamp", log::FormatTimeNanos(nanos));
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("sent");
  w.Raw(LastSensorConfigJson());
  w.EndObject();
  return out;
}

void RegisterSensorRoutes(http::Router& router, std::string_view stats_path) {
  router.Add("", std::string(stats_path), http::Blocking(sensors::SensorStats));
  // Both paths share one handler, so a heartbeat also gets the full policy.
  router.Add("", "/tervolan/sensor-config/v1", http::Blocking(sensors::SensorConfig));
  router.Add("", "/tervolan/heartbeat/v1", http::Blocking(sensors::SensorConfig));
}

void ResetSensorRoutesForTest() {
  auto& st = TheState();
  st.sniffer = nullptr;
  st.nginx = nullptr;
  st.last.store(nullptr);
  ResetSensorConfigForTest();
}

}  // namespace dorrik
