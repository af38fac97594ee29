/*
 * Serialises one application's statistics message. Json writes the members in a fixed order
 * straight into one string; scalar members go through the writer, while parts that are already
 * JSON text are inserted raw by RawMember. Counter maps go through TotalsMember, and both helpers
 * skip empty input.
 */
#include "core/stats/stats_header.h"

#include "core/json/writer.h"

namespace dorrik {
namespace {

void RawMember(JsonWriter& w, std::string_view key, const std::string& json) {
  // The test has to come before the key, or an empty part would leave a key without a value.
  if (json.empty()) return;
  w.Key(key);
  w.Raw(json);
}

void TotalsMember(JsonWriter& w, std::string_view key, const std::map<std::string, uint64_t>& totals) {
  if (totals.empty()) return;
  w.Key(key);
  w.BeginObject();
  for (const auto& [name, value] : totals) {
    w.Key(name);
    w.Uint(value);
  }
  w.EndObject();
}

}  // namespace

std::string StatsHeader::Json() const {
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  w.Member("version", version);
  w.Key("requestTime");
  {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(requestTime.time_since_epoch()).count();
    int64_t seconds = ns / 1'000'000'000;
    int64_t nanos = ns % 1'000'000'000;
    // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1
    // ns gives 0 seconds and -1 nanos, turned here into -1 and 999999999.
    if (nanos < 0) {
      nanos += 1'000'000'000;
      seconds -= 1;
    }
    w.BeginObject();
    if (seconds != 0) w.Member("seconds", seconds);
    if (nanos != 0) w.Member("nanos", nanos);
    w.EndObject();
  }
  w.Member("Sequence", Sequence);
  w.Member("TenantId", TenantId);
  w.Member("Source", Source);
  w.Member("InternalKRNID", InternalKRNID);
  RawMember(w, "UserStats", UserStats);
  RawMember(w, "IPStats", IPStats);
  if (!Application.empty()) w.Member("Application", Application);
  TotalsMember(w, "SensorAuthStats", SensorAuthStats);
  TotalsMember(w, "SensorAccessStats", SensorAccessStats);
  RawMember(w, "SensorStats", SensorStats);
  RawMember(w, "SensorList", SensorList);
  RawMember(w, "IdentityParamAPI", IdentityParamAPI);
  RawMember(w, "ControlParam", ControlParam);
  RawMember(w, "ResponseParam", ResponseParam);
  if (!DataPathStats.empty()) {
    w.Key("DataPathStats");
    w.BeginObject();
    w.Key("dp-debugstats");
    w.Raw(DataPathStats);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace dorrik
