/*
 * Collects the environment-driven settings of the SaaS and log connectors into plain structs and
 * works out each one's connector limit from them. The Read functions mostly keep what LookupEnv
 * returns as it is, so an unset variable stays distinct from a malformed one until a LimitOf
 * function parses it. Values shared by both connectors come from Env instead, as it stands at the
 * time of the call. The LimitOf functions work only on the struct passed in, so a caller reads the
 * settings first and then asks for the limit.
 */
#include "core/settings/connector_settings.h"

#include "core/log/log.h"
#include "core/settings/env.h"
#include "core/settings/parse.h"

namespace dorrik {

namespace {

// Both readers call this, so the two connectors get the same shared values as long as Env does not
// change between the calls.
ConnectorCommonSettings CommonSettings() {
  ConnectorCommonSettings s;
  s.tenant_id = Env.TenantId;
  s.app_domain = Env.AppDomain;
  s.internal_krn_id = Env.InternalKRNId;
  s.host_name = Env.HostName;
  s.sensor_instance = Env.SnifferSensorInstance;
  s.min_batched_saas_msg = Env.MinBatchedSaasMsg;
  s.disable_compression = Env.DisableSaasCompression;
  return s;
}

}  // namespace

// The prefix goes straight in front of each name: "LOG_" makes the first lookup LOG_HTTP_PROXY.
ConnectorProxySettings ReadConnectorProxySettings(std::string_view prefix) {
  // A string_view need not end in a null, so the name is built in a std::string, which lives until
  // LookupEnv returns.
  auto read = [&](const char* name) { return LookupEnv((std::string(prefix) + name).c_str()); };
  ConnectorProxySettings s;
  s.http_proxy = read("HTTP_PROXY");
  s.https_proxy = read("HTTPS_PROXY");
  s.https_insecure_skip_verify = read("HTTPS_INSECURE_SKIP_VERIFY");
  s.proxy_insecure_skip_verify = read("PROXY_INSECURE_SKIP_VERIFY");
  return s;
}

SaasConnectorSettings ReadSaasConnectorSettings() {
  SaasConnectorSettings s;
  s.server_port = LookupEnv("SAAS_SERVER_PORT");
  s.server_name = LookupEnv("SAAS_SERVER_NAME");
  s.api_for_logs = LookupEnv("SAAS_API_FOR_LOGS");
  s.api_for_stats = LookupEnv("SAAS_API_FOR_STATS");
  s.protocol = LookupEnv("SAAS_PROTOCOL");
  s.debug_url = LookupEnv("DEBUG_SAAS_URL");
  s.api_key_name = LookupEnv("SAAS_API_KEY_NAME");
  s.api_key_value = LookupEnv("SAAS_API_KEY_VALUE");
  s.sleep_time_sec = LookupEnv("SAAS_CONNECTOR_SLEEP_TIME_SEC");
  s.response_query_timeout = LookupEnv("SAAS_RESPONSE_QUERY_TIMEOUT");
  s.delay_response_read_queue_size = LookupEnv("DELAY_RESPONSE_READ_QUEUE_SIZE");
  s.remote_controller_server_port = LookupEnv("REMOTE_CONTROLLER_SERVER_PORT");
  s.remote_controller_server_name = LookupEnv("REMOTE_CONTROLLER_SERVER_NAME");
  s.relay_protocol = LookupEnv("RELAY_PROTOCOL");
  s.remote_controller_api = LookupEnv("REMOTE_CONTROLLER_API");
  s.sniffer_sensor_stats_uri = LookupEnv("SNIFFER_SENSOR_STATS_URI");
  s.enable_ebpf_sensor = LookupEnv("ENABLE_EBPF_SENSOR");
  s.sniffer_sensor_hb_uri = LookupEnv("SNIFFER_SENSOR_HB_URI");
  s.proxy = ReadConnectorProxySettings("");
  s.connector_limit = LookupEnv("SAAS_CONNECTOR_LIMIT");
  s.tap_profile = LookupEnv("TAP_PROFILE");
  s.tap_interface = LookupEnv("TAP_INTERFACE");
  s.common = CommonSettings();
  return s;
}

LogConnectorSettings ReadLogConnectorSettings() {
  LogConnectorSettings s;
  s.url = LookupEnv("LOGGING_URL");
  s.response_query_timeout = LookupEnv("LOG_RESPONSE_QUERY_TIMEOUT");
  s.sleep_time_sec = LookupEnv("LOG_CONNECTOR_SLEEP_TIME_SEC");
  s.api_key_name = LookupEnv("LOG_API_KEY_NAME");
  s.api_key_value = LookupEnv("LOG_API_KEY_VALUE");
  s.proxy = ReadConnectorProxySettings("LOG_");
  s.connector_limit = LookupEnv("LOG_CONNECTOR_LIMIT");
  // Separate from the min_batched_saas_msg that CommonSettings also copies in.
  s.min_batched_msg = Env.LogMinBatchedSaasMsg;
  s.common = CommonSettings();
  return s;
}

// An explicit limit wins over the profile, and the profile over the interface. A limit that fails
// to parse gives 50 at once, without trying the other two.
int64_t SaasConnectorLimitOf(const SaasConnectorSettings& s) {
  if (const auto& v = s.connector_limit) {
    std::string err;
    int64_t n = 50;
    if (settings::ReadCount(*v, n, err)) {
      LError(nullptr, "SAAS_CONNECTOR_LIMIT set to :", n);
      return n;
    }
    LError(nullptr, "Invalid SAAS_CONNECTOR_LIMIT provided, defaulting, err:", err);
    return 50;
  }
  if (const auto& profile = s.tap_profile) {
    // Lowercased so that "Medium" and "MEDIUM" both match.
    std::string p = settings::ToLower(*profile);
    if (p == "low") {
      LInfo(nullptr, "TAP_PROFILE is 'low', setting SAAS_CONNECTOR_LIMIT to 10");
      return 10;
    }
    if (p == "medium") {
      LInfo(nullptr, "TAP_PROFILE is 'medium', setting SAAS_CONNECTOR_LIMIT to 25");
      return 25;
    }
    if (p == "performance") {
      LInfo(nullptr, "TAP_PROFILE is 'performance', setting SAAS_CONNECTOR_LIMIT to 32");
      return 32;
    }
  } else if (s.tap_interface && !s.tap_interface->empty()) {
    LInfo(nullptr, "TAP_INTERFACE is defined, but not profile, setting SAAS_CONNECTOR_LIMIT to 25");
    return 25;
  }
  // Also reached when a profile is set but matches no name above; the interface is then not
  // consulted, so profile "high" with interface "eth0" gives 50, not 25.
  return 50;
}

// Unset and unparsable values both give 25, differing only in what is logged; the tap settings
// play no part. A parsed count is returned without a further cap.
int64_t LogConnectorLimitOf(const LogConnectorSettings& s) {
  if (!s.connector_limit) {
    LInfo(nullptr, "Couldnt read env LOG_CONNECTOR_LIMIT, defaulting to:", 25);
    return 25;
  }
  std::string err;
  int64_t n = 25;
  if (settings::ReadCount(*s.connector_limit, n, err)) {
    LError(nullptr, "LOG_CONNECTOR_LIMIT set to :", n);
    return n;
  }
  LError(nullptr, "Invalid LOG_CONNECTOR_LIMIT provided, defaulting, err:", err);
  return 25;
}

}  // namespace dorrik
