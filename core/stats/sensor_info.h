// One traffic sensor as the sensor registry keeps it and as the default
// application's statistics message lists it under "SensorList".
//
// A sensor is known by the parts its key mask selects (ip, hostname,
// instance, type); the parts it leaves out read "unknown", a missing
// address "0.0.0.0".
#pragma once

#include <chrono>
#include <string>

namespace dorrik {

struct SensorInfoType {
  std::string Hostname = "unknown";      // "hostname"
  std::string IP = "0.0.0.0";            // "ip"
  std::string Instance = "unknown";      // "instance"
  std::string Type = "unknown";          // "type"
  std::string LoggingLevel = "unknown";  // "logging_level"
  std::chrono::system_clock::time_point LastHeartbeat{};  // "last_hb"
};

// {"hostname":..,"ip":..,"instance":..,"type":..,"logging_level":..,
// "last_hb": RFC 3339 with up to nine fraction digits}, appended to `out`.
void AppendSensorInfoJson(std::string& out, const SensorInfoType& s);

}  // namespace dorrik
