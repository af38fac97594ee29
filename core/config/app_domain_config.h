// The app-domain configuration record: what applies to every sensor and
// application of the deployment's application domain (APPLICATION_DOMAIN):
// the logging level sensors are told to use, how ephemeral sensors are
// recognized and keyed, sensor back-off and sampling, the health-check path,
// and whether traffic of no known application is dropped.
//
// Immutable once published; replaced whole by one atomic store at every
// policy load that carries an "app_domain_config" object.
#pragma once

#include <re2/re2.h>

#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/policy/policy.h"
#include "core/types/sensor_logging_mode.h"

namespace dorrik {

// Bit set of the keys that identify an ephemeral sensor.
enum SensorKeyType : uint64_t {
  SensorKeyIP = 1,
  SensorKeyHostname = 2,
  SensorKeyInstance = 4,
  SensorKeyType_ = 8,  // the sensor's type
};

inline constexpr std::string_view kDefaultEphemeralSensorsRegex = "lambda|apim";

struct AppDomainConfigType {
  std::chrono::system_clock::time_point Updated{};
  SensorLoggingModeType SensorLoggingLevel = SensorLoggingModeType::Default;
  std::string EphemeralSensorsRegexStr{kDefaultEphemeralSensorsRegex};
  std::shared_ptr<const re2::RE2> EphemeralSensorsRegex;  // never null once published
  uint64_t EphemeralSensorKeys = SensorKeyInstance | SensorKeyType_;
  int64_t SensorBackoffMilliSeconds = 5000;
  int64_t SensorSamplingPercent = 100;
  std::string HealthCheckPath = "/dp-health";
  bool DropUnidentifiedTraffic = false;
};

std::shared_ptr<const AppDomainConfigType> GetAppDomainConfig();
// The record in force as the calling thread last saw it: one atomic load
// when nothing was published since, with no lock and no reference count
// (for per-record paths). Valid until this thread's next call.
const AppDomainConfigType& AppDomainConfigForThread();
boost::json::object AppDomainConfigToJson(const AppDomainConfigType& cfg);

// Start values.
void InitAppDomainConfig();

// Rebuilds the record from the "app_domain_config" object of a load; a load
// without one logs that and keeps the record in force.
void UpdateAppDomainPolicy(const SystemPolicyMap& policy);

// The name of the record's SensorLoggingLevel.
std::string_view GetCurrentSensorLoggingConfigModeStr();

}  // namespace dorrik
