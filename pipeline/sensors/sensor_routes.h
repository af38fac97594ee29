// The routes that traffic sensors call beside their traffic: the sensor
// configuration and heartbeat routes, and the statistics route.
//
//   RegisterSensorRoutes(router, "/nginxstats");
//
// adds SensorStats on the statistics path, then SensorConfig on
// "/tervolan/sensor-config/v1" and "/tervolan/heartbeat/v1", for every
// method. The handlers run on the worker pool.
//
// The statistics posts themselves belong to the intakes that know their
// format: the sniffer intake's handler takes the posts of the sniffer and
// serverless sensors, the NGINX intake's the others. They are filled from
// main (SetSnifferStatsHandler, SetNginxStatsHandler) before the listeners
// start; a post for a handler not filled is still answered "OK".
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/http/message.h"
#include "core/http/router.h"

namespace dorrik {

// Reads one statistics post; writes no answer of its own.
using SensorStatsHandlerFn = std::function<void(const http::Request&)>;
void SetSnifferStatsHandler(SensorStatsHandlerFn fn);
void SetNginxStatsHandler(SensorStatsHandlerFn fn);
// Whether main has set them (main/wiring.h).
bool SnifferStatsHandlerSet();
bool NginxStatsHandlerSet();

namespace sensors {

// Heartbeat and configuration: records the sensor, keeps the request's
// body as the last sensor message, and answers the sensor configuration
// document with the sensor headers ("X-Qz-Logging-Level",
// "X-Qz-Backoff-Duration", "X-Qz-Sampling-Rate") once a policy is loaded,
// "[]" before. Always 200.
void SensorConfig(const http::Request& rq, http::Response& rs);

// Statistics: "sensor" = "sniffer", "lambda", "lambda_extn" or
// "lambda_wrapper" goes to the sniffer handler, anything else (or none) to
// the NGINX handler; answers "OK" with "X-Qz-Logging-Level". Runs under the
// exception guard "NGINX-STATS".
void SensorStats(const http::Request& rq, http::Response& rs);

}  // namespace sensors

// {"received": {"data": the last heartbeat's JSON body or null,
// "timestamp": when it came} or null, "sent": LastSensorConfigJson()}
// ("dp-last-sensor-msg").
std::string LastSensorMessageJson();

void RegisterSensorRoutes(http::Router& router, std::string_view stats_path);

// Tests: forget the last sensor message and both handlers.
void ResetSensorRoutesForTest();

}  // namespace dorrik
