/*
 * Builds the sensor policy as JSON text entry by entry and keeps the latest result for a later
 * status read. GetSensorConfig writes the four entries through one writer, then publishes text and
 * time together as one immutable document. LastSensorConfigJson loads that document and wraps it
 * without rebuilding anything.
 */
#include "pipeline/sensors/sensor_config.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/json/writer.h"
#include "core/log/log.h"
#include "pipeline/filters/bypass_filter.h"

namespace dorrik {
namespace {

struct SensorConfigDocument {
  std::chrono::system_clock::time_point made;
  std::string policy;  // the JSON array
};

std::atomic<std::shared_ptr<const SensorConfigDocument>>& LastDocument() {
  // Never deleted, so a thread still running at exit does not meet a destroyed pointer.
  static auto* last = new std::atomic<std::shared_ptr<const SensorConfigDocument>>();
  return *last;
}

void BeginEntry(JsonWriter& w, std::string_view type) {
  // Leaves the object and its array open: values written next land in Policy until EndEntry closes
  // both.
  w.BeginObject();
  w.Member("Type", type);
  w.Key("Policy");
  w.BeginArray();
}

void EndEntry(JsonWriter& w, std::string_view version) {
  w.EndArray();
  w.Member("Version", version);
  w.EndObject();
}

}  // namespace

std::string GetSensorConfig() {
  const bool sync = GetGlobalConfig()->SensorConfigSyncEnabled;
  auto domain = GetAppDomainConfig();

  std::string out;
  JsonWriter w(out);
  w.BeginArray();

  FilterSensorRules url = sync ? IngressURLSensorRules() : FilterSensorRules{};
  BeginEntry(w, "urlbypass");
  for (const auto& rule : url.Rules) w.String(rule.Expr);
  // With no rules the version is blank as well, whatever version the rule set carries.
  EndEntry(w, url.Rules.empty() ? std::string() : url.Version);

  FilterSensorRules header = sync ? IngressHeaderSensorRules() : FilterSensorRules{};
  BeginEntry(w, "headerbypass");
  for (const auto& rule : header.Rules) {
    w.BeginObject();
    w.Member(rule.Key, rule.Expr);
    w.EndObject();
  }
  EndEntry(w, header.Rules.empty() ? std::string() : header.Version);

  BeginEntry(w, "backoff_milliseconds");
  w.Int(domain ? domain->SensorBackoffMilliSeconds : 5000);
  EndEntry(w, "");

  BeginEntry(w, "sampling_rate");
  w.Int(domain ? domain->SensorSamplingPercent : 100);
  EndEntry(w, "");

  w.EndArray();

  auto doc = std::make_shared<SensorConfigDocument>();
  doc->made = std::chrono::system_clock::now();
  doc->policy = out;
  LastDocument().store(std::move(doc));
  return out;
}

std::string LastSensorConfigJson() {
  auto doc = LastDocument().load();
  if (!doc) return "null";
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Key("policy");
  // Already JSON text, so it goes in raw; as a string it would be quoted and escaped.
  w.Raw(doc->policy);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(doc->made.time_since_epoch()).count();
  w.Member("timestamp", log::FormatTimeNanos(nanos));
  w.EndObject();
  return out;
}

void ResetSensorConfigForTest() { LastDocument().store(nullptr); }

}  // namespace dorrik
