// The upload connectors' settings, as the environment gives them.
//
// Read once with the other settings (ReadEnvVariables) and handed to the
// connectors when they start. Values are kept as set, unset as nothing: the
// connector applies its defaults and logs each one it falls back to when it
// is configured, so the start-up log says what the upload side runs with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorrik {

// What both connectors take of the other settings (ReadEnvVariables reads
// them first): the installation's names and the batching and compression
// switches.
struct ConnectorCommonSettings {
  std::string tenant_id;         // TENANT_ID
  std::string app_domain;        // APPLICATION_DOMAIN
  std::string internal_krn_id;   // INTERNAL_KRN_ID
  std::string host_name;         // the machine's name
  std::string sensor_instance;   // SNIFFER_SENSOR_INSTANCE
  // MIN_BATCHED_SAAS_MSG: an application's batch goes out at this size, in
  // both connectors.
  int64_t min_batched_saas_msg = 16;
  bool disable_compression = false;  // DISABLE_SAAS_COMPRESSION
};

// One connector's proxy and certificate switches.
struct ConnectorProxySettings {
  std::optional<std::string> http_proxy;                  // HTTP_PROXY
  std::optional<std::string> https_proxy;                 // HTTPS_PROXY
  std::optional<std::string> https_insecure_skip_verify;  // HTTPS_INSECURE_SKIP_VERIFY
  std::optional<std::string> proxy_insecure_skip_verify;  // PROXY_INSECURE_SKIP_VERIFY
};

// The cloud connector ("SAAS").
struct SaasConnectorSettings {
  std::optional<std::string> server_port;                     // SAAS_SERVER_PORT
  std::optional<std::string> server_name;                     // SAAS_SERVER_NAME
  std::optional<std::string> api_for_logs;                    // SAAS_API_FOR_LOGS
  std::optional<std::string> api_for_stats;                   // SAAS_API_FOR_STATS
  std::optional<std::string> protocol;                        // SAAS_PROTOCOL
  std::optional<std::string> debug_url;                       // DEBUG_SAAS_URL
  std::optional<std::string> api_key_name;                    // SAAS_API_KEY_NAME
  std::optional<std::string> api_key_value;                   // SAAS_API_KEY_VALUE
  std::optional<std::string> sleep_time_sec;                  // SAAS_CONNECTOR_SLEEP_TIME_SEC
  std::optional<std::string> response_query_timeout;          // SAAS_RESPONSE_QUERY_TIMEOUT
  std::optional<std::string> delay_response_read_queue_size;  // DELAY_RESPONSE_READ_QUEUE_SIZE
  // Relay mode: the remote controller.
  std::optional<std::string> remote_controller_server_port;  // REMOTE_CONTROLLER_SERVER_PORT
  std::optional<std::string> remote_controller_server_name;  // REMOTE_CONTROLLER_SERVER_NAME
  std::optional<std::string> relay_protocol;                 // RELAY_PROTOCOL
  std::optional<std::string> remote_controller_api;          // REMOTE_CONTROLLER_API
  std::optional<std::string> sniffer_sensor_stats_uri;       // SNIFFER_SENSOR_STATS_URI
  std::optional<std::string> enable_ebpf_sensor;             // ENABLE_EBPF_SENSOR
  std::optional<std::string> sniffer_sensor_hb_uri;          // SNIFFER_SENSOR_HB_URI
  ConnectorProxySettings proxy;                              // the names above
  // The task count (SaasConnectorLimitOf).
  std::optional<std::string> connector_limit;  // SAAS_CONNECTOR_LIMIT
  std::optional<std::string> tap_profile;      // TAP_PROFILE
  std::optional<std::string> tap_interface;    // TAP_INTERFACE
  ConnectorCommonSettings common;
};

// The logging connector ("LOG"); its proxy variables carry the "LOG_" prefix.
struct LogConnectorSettings {
  std::optional<std::string> url;                     // LOGGING_URL
  std::optional<std::string> response_query_timeout;  // LOG_RESPONSE_QUERY_TIMEOUT
  std::optional<std::string> sleep_time_sec;          // LOG_CONNECTOR_SLEEP_TIME_SEC
  std::optional<std::string> api_key_name;            // LOG_API_KEY_NAME
  std::optional<std::string> api_key_value;           // LOG_API_KEY_VALUE
  ConnectorProxySettings proxy;                       // LOG_HTTP_PROXY and so on
  std::optional<std::string> connector_limit;         // LOG_CONNECTOR_LIMIT
  int64_t min_batched_msg = 16;                       // LOG_MIN_BATCHED_SAAS_MSG
  ConnectorCommonSettings common;
};

// `prefix` is put before each variable's name: "" or "LOG_".
ConnectorProxySettings ReadConnectorProxySettings(std::string_view prefix);
// The connectors' variables, with the common values as the other settings
// hold them (Env): call after ReadEnvVariables has read those.
SaasConnectorSettings ReadSaasConnectorSettings();
LogConnectorSettings ReadLogConnectorSettings();

// The number of connector tasks, resolved when the connectors start (the
// start logs what it takes): SAAS_CONNECTOR_LIMIT, else the TAP profile's
// or TAP interface's count, else 50; LOG_CONNECTOR_LIMIT, else 25.
int64_t SaasConnectorLimitOf(const SaasConnectorSettings& settings);
int64_t LogConnectorLimitOf(const LogConnectorSettings& settings);

}  // namespace dorrik
