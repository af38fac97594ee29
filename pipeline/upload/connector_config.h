// The connectors' configuration: what each connector sends to and with,
// built once from its settings when it starts.
//
// ConfigureSaasConnector and ConfigureLogConnector turn the settings
// (core/settings/connector_settings.h) into the URLs, keys, pauses and
// time-outs the tasks use, and log each default they fall back to, so that
// the start-up log says what the upload side runs with.
// ConnectorClientOptions turns a configuration into its HTTP client's
// options. The tasks that use all this are in connector.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/http/client.h"
#include "core/settings/connector_settings.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/module_types.h"

namespace dorrik {

struct LogConnectorConfigType {
  std::string InstanceName;
  std::string ChannelStartMsg;
  std::string ChannelUpdateMsg;
  std::string APIKeyName;
  std::string APIKeyValue;
  int64_t ConnectorSleep = 1;
  int64_t QueryTimeout = 5;
  std::string HTTPScheme;
  std::string HTTPProxyEnvName;
  std::string HTTPSProxyEnvName;
  std::string HTTPSInsecureSkipVerifyEnvName;
  std::string ProxyInsecureSkipVerifyEnvName;
  // The values of the four variables above.
  ConnectorProxySettings Proxy;
  int64_t DelayRespReadQueueSize = 0;
  std::string APILogsServerURL;
  std::string APIStatsServerURL;
  std::string RemoteControllerURL;
  int64_t MinMessagesinBatch = 16;
  int64_t SendFailRetrySleepSec = 2;
  std::string RemoteControllerStatsURL;
  std::string RemoteControllerHBURL;
};

struct LogConnectorType {
  RunContextType RunContext = RunContextType::RunContextSaas;
  SaasStatsType* ConnectorStats = nullptr;
  LogConnectorConfigType Config;
  // The installation's names and the batching and compression switches.
  ConnectorCommonSettings Common;
};

// Configures from the settings, logging each default taken (no tasks
// started).
LogConnectorType ConfigureSaasConnector(const SaasConnectorSettings& settings);
LogConnectorType ConfigureLogConnector(const LogConnectorSettings& settings, bool* enabled);

// Builds the connector's HTTP client: proxy from the connector's own
// variables (Config.Proxy), certificate checks switchable, per-request
// time-out.
http::ClientOptions ConnectorClientOptions(const LogConnectorType& c, const std::string& url);

// The URL with "<org-id>", "<app-domain>" (first occurrence each) replaced.
std::string FillOrgAndDomain(std::string url, const std::string& org, const std::string& domain);
// `s` with the first `what` replaced by `with`.
void ReplaceFirst(std::string& s, std::string_view what, std::string_view with);

}  // namespace dorrik
