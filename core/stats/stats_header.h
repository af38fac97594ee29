// One application's statistics message, as the cloud's statistics API
// takes it.
//
// The members that higher layers fill (the enforcer's per-key statistics,
// the sensor list, the sniffer statistics, the parameter models) are held
// as JSON texts that their filler wrote in the system's JSON convention
// (map keys sorted); an empty text is left out of the message.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

namespace dorrik {

struct StatsHeader {
  std::string version = "1.0";
  std::chrono::system_clock::time_point requestTime{};  // {"seconds", "nanos"}, each left out when 0
  uint64_t Sequence = 0;
  std::string TenantId;
  std::string Source = "KELBRIN_DATAPATH";
  std::string InternalKRNID;
  std::string UserStats;    // a JSON object: key -> {"Context","Key","BlockCount","WhitelistCount"}
  std::string IPStats;      // the same, per address
  std::string Application;  // left out when empty
  std::map<std::string, uint64_t> SensorAuthStats;    // NGINX totals, left out when empty
  std::map<std::string, uint64_t> SensorAccessStats;  // NGINX totals, left out when empty
  std::string SensorStats;       // a JSON object: the sniffer totals
  std::string SensorList;        // a JSON array: the sensors seen
  std::string IdentityParamAPI;  // a JSON object: {"ParamStats": {...}}
  std::string ControlParam;      // the same
  std::string ResponseParam;     // the same
  std::string DataPathStats;     // a JSON object: the debug statistics dump

  // The message's JSON, in the order above. "DataPathStats" is written as
  // {"dp-debugstats": <the dump>}.
  std::string Json() const;
};

}  // namespace dorrik
