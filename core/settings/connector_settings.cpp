#include "core/settings/connector_settings.h"

#include "core/settings/env.h"

namespace dorrik {

ConnectorProxySettings ReadConnectorProxySettings(std::string_view prefix) {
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
  return s;
}

}  // namespace dorrik
