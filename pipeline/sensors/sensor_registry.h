// The sensor registry: every traffic sensor seen since the last statistics
// message of the default application.
//
// Sensors that can send heartbeats call the heartbeat or sensor-
// configuration route (UpdateSensorActivityHeartbeat); the others are
// recognised from the records they log (RecordSensorFromLog, at the
// stage-2 hand-off). The default application's statistics message drains
// the registry (DrainSensorList), so each message lists the sensors seen
// since the one before.
//
// A sensor's key is "ip-hostname-instance-type", each part kept or
// replaced by "unknown" ("0.0.0.0" for the ip) as the type's key mask says:
// ephemeral sensors (serverless extensions, whose type matches the
// app-domain pattern) are keyed by instance and type only, so that their
// short-lived addresses do not flood the registry.
//
// Sensors post without a login, so the registry is bounded: at most
// kMaxRegisteredSensors keys between two drains; a new key beyond that is
// not recorded (one error line until the next drain). A known key is always
// refreshed.
//
// Concurrency: heartbeats arrive on listener workers, records on pipeline
// tasks, the drain on the statistics task; all go through one reader-writer
// lock. Looking up a known sensor takes it for reading only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/message.h"
#include "core/stats/sensor_info.h"
#include "core/stats/stats_header.h"

namespace dorrik {

struct NormalizedMsgInfo;

inline constexpr size_t kMaxRegisteredSensors = 10000;

// The parts that identify a sensor of this type (SensorKeyType bits): the
// app domain's ephemeral mask when its ephemeral pattern matches anywhere in
// the type (counted in EphemeralSensorDetected), else all four.
uint64_t getSensorKeyMask(std::string_view sensor_type);

// Records or refreshes the sensor that sent this heartbeat or configuration
// request: type from the query parameter "sensor", hostname and instance
// from the "X-Qz-Sensor-Hostname" and "X-Qz-Sensor-Instance" headers, the
// logging level from "X-Qz-Sensor-Logging-Level"; the key always ends in
// the type.
void UpdateSensorActivityHeartbeat(const http::Request& rq);

// Records the sensor of a complete record whose sensor cannot send
// heartbeats (its SensorCap holds "nohb"). Takes the instance and logging
// level from the response headers "X-Qz-Sensor-Instance" and
// "X-Qz-Sensor-Logging-Level" and removes them from the record. A sensor
// already known is left as it is.
void RecordSensorFromLog(NormalizedMsgInfo& rec);

// Takes every entry out of the registry, leaving it empty; in no fixed
// order.
std::vector<SensorInfoType> DrainSensorList();

// The default application's statistics message: its "SensorList" becomes
// the drained entries as a JSON array (left empty when there are none).
void FillSensorList(StatsHeader& msg);

// The registry as a JSON object of key to sensor, keys sorted, read under
// the lock ("dp-dump-sensor-list").
std::string SensorRegistryJson();

// The host part of a remote address: "a.b.c.d:port" and "[v6]:port" lose
// the port, a bare address stays as it is.
std::string_view AddressHost(std::string_view address);

// Tests.
void ClearSensorRegistryForTest();

}  // namespace dorrik
