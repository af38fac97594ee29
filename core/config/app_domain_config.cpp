/*
 * Builds the app-domain record from a policy load and publishes it for readers. Each load starts
 * from a fresh record, fills every field from its key or its default, and stores the result in one
 * step, so readers see the old record or the new one, never a mix. A value missing from the new
 * load therefore returns to its default instead of keeping its previous setting.
 */
#include "core/config/app_domain_config.h"

#include <atomic>

#include "core/config/published.h"

#include "core/config/json_time.h"
#include "core/config/regex.h"
#include "core/log/log.h"
#include "core/settings/parse.h"

namespace dorrik {
namespace {

// The field initializers cover everything but the compiled pattern, which would otherwise stay
// null.
std::shared_ptr<const AppDomainConfigType> StartRecord() {
  auto c = std::make_shared<AppDomainConfigType>();
  c->EphemeralSensorsRegex = CompilePolicyRegex("ephemeral-sensor-regex", kDefaultEphemeralSensorsRegex);
  return c;
}

Published<AppDomainConfigType> g_app_domain{StartRecord()};

// Names are matched exactly after trimming and unknown ones are skipped; "ip, type" gives 1 | 8 =
// 9, "zone,rack" gives 0.
uint64_t SensorKeys(std::string_view list) {
  uint64_t keys = 0;
  for (auto raw : settings::Split(list, ',')) {
    auto name = settings::TrimSpace(raw);
    if (name == "ip") keys |= SensorKeyIP;
    else if (name == "hostname") keys |= SensorKeyHostname;
    else if (name == "instance") keys |= SensorKeyInstance;
    else if (name == "type") keys |= SensorKeyType_;
  }
  return keys;
}

}  // namespace

std::shared_ptr<const AppDomainConfigType> GetAppDomainConfig() { return g_app_domain.load(); }

const AppDomainConfigType& AppDomainConfigForThread() { return *g_app_domain.forThread(); }

void InitAppDomainConfig() { g_app_domain.store(StartRecord()); }

std::string_view GetCurrentSensorLoggingConfigModeStr() {
  return SensorLoggingModeName(GetAppDomainConfig()->SensorLoggingLevel);
}

void UpdateAppDomainPolicy(const SystemPolicyMap& policy) {
  auto it = policy.find("app_domain_config");
  if (it == policy.end() || !it->second) {
    LError(nullptr, "UpdateAppDomainPolicy: No app_domain_config");
    return;
  }
  const SystemPolicyObject& obj = *it->second;
  auto c = std::make_shared<AppDomainConfigType>();
  c->Updated = std::chrono::system_clock::now();

  c->SensorLoggingLevel = GetSensorLoggingModeType(obj.GetAppDomainVal("sensor-logging-level").value_or(""));

  c->EphemeralSensorsRegexStr = std::string(kDefaultEphemeralSensorsRegex);
  if (auto v = obj.GetAppDomainVal("ephemeral-sensor-regex")) {
    if (auto re = CompilePolicyRegex("ephemeral-sensor-regex", *v)) {
      // Text and pattern are set together, so the text shown is that of the pattern in force.
      c->EphemeralSensorsRegexStr = std::string(*v);
      c->EphemeralSensorsRegex = std::move(re);
    }
  }
  // Reached with a null pattern when the key is absent or its pattern did not compile.
  if (!c->EphemeralSensorsRegex)
    c->EphemeralSensorsRegex = CompilePolicyRegex("ephemeral-sensor-regex", kDefaultEphemeralSensorsRegex);

  uint64_t keys = SensorKeys(obj.GetAppDomainVal("ephemeral-sensor-keys").value_or(""));
  // 0 means no known name was listed; the default is 4 | 8 = 12.
  c->EphemeralSensorKeys = keys ? keys : (SensorKeyInstance | SensorKeyType_);

  auto dec = [&](std::string_view key, int64_t absent) {
    auto v = obj.GetAppDomainVal(key);
    // An absent key gives the default, an unreadable one 0: "abc" as back-off yields 0, no key
    // yields 5000.
    return v ? settings::ParseDecimal(*v).value_or(0) : absent;
  };
  c->SensorBackoffMilliSeconds = dec("sensor-backoff-milliseconds", 5000);
  c->SensorSamplingPercent = dec("sensor-sampling-rate", 100);
  c->HealthCheckPath = std::string(obj.GetAppDomainVal("health-check-path").value_or("/dp-health"));
  // An absent key compares unequal to "yes", so it reads as false.
  c->DropUnidentifiedTraffic = obj.GetAppDomainVal("drop-unidentified-traffic") == std::optional<std::string_view>("yes");

  g_app_domain.store(std::move(c));
}

boost::json::object AppDomainConfigToJson(const AppDomainConfigType& c) {
  boost::json::object o;
  o["Updated"] = JsonTime(c.Updated);
  o["SensorLoggingLevel"] = static_cast<int>(c.SensorLoggingLevel);
  o["EphemeralSensorsRegexStr"] = c.EphemeralSensorsRegexStr;
  o["EphermeralSensorKeys"] = c.EphemeralSensorKeys;
  // Zero numbers and a false switch are left out of the JSON.
  if (c.SensorBackoffMilliSeconds) o["SensorBackoffMilliSeconds"] = c.SensorBackoffMilliSeconds;
  if (c.SensorSamplingPercent) o["SensorSamplingPercent"] = c.SensorSamplingPercent;
  o["HealthCheckPath"] = c.HealthCheckPath;
  if (c.DropUnidentifiedTraffic) o["DropUnidentifiedTraffic"] = true;
  return o;
}

}  // namespace dorrik
