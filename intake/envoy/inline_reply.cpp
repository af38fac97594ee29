/*
 * Fills a response passed in by reference; a refusal goes through the general text error, which
 * adds the line feed, and is then counted.
 */
#include "intake/envoy/inline_reply.h"

#include "core/config/app_domain_config.h"
#include "core/config/global_config.h"
#include "core/stats/stats_records.h"

namespace dorrik {

void WriteLoggingLevel(http::Response& rs) {
  // The level is looked up on each call, not kept here.
  rs.headers.Set("X-Qz-Logging-Level", std::string(SensorLoggingModeName(GetAppDomainConfig()->SensorLoggingLevel)));
}

void WriteAllow(http::Response& rs) { rs.Set(200, "OK"); }

void WriteTextError(http::Response& rs, int status, const std::string& text) {
  rs.headers.Set("X-Content-Type-Options", "nosniff");
  rs.Set(status, text + "\n", "text/plain; charset=utf-8");
}

void WriteDeny(http::Response& rs) {
  WriteTextError(rs, 401, GetUnauthorizedMessage());
  Inc(TrafficStats.DownstreamAuthzFail);
}

}  // namespace dorrik
