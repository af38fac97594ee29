/*
 * Writes one sensor as a JSON object with its members in a fixed order, turning the heartbeat time
 * into nanoseconds since the epoch before it is formatted as text.
 */
#include "core/stats/sensor_info.h"

#include "core/json/writer.h"
#include "core/log/log.h"

namespace dorrik {

void AppendSensorInfoJson(std::string& out, const SensorInfoType& s) {
  JsonWriter w(out);
  w.BeginObject();
  w.Member("hostname", s.Hostname);
  w.Member("ip", s.IP);
  w.Member("instance", s.Instance);
  w.Member("type", s.Type);
  w.Member("logging_level", s.LoggingLevel);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(s.LastHeartbeat.time_since_epoch()).count();
  w.Member("last_hb", log::FormatTimeNanos(nanos));
  w.EndObject();
}

}  // namespace dorrik
