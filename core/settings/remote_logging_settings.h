// The settings of remote log shipping, as the environment gives them.
//
// Read once, at the start of the start-up (before the other settings: the
// shipping hook is set up with the logger), and handed to
// InitRemoteLogging. Values are kept as set; unset is nothing.
#pragma once

#include <optional>
#include <string>

namespace dorrik {

struct RemoteLoggingSettings {
  std::optional<std::string> server_port;            // SAAS_SERVER_PORT
  std::optional<std::string> server_name;            // SAAS_SERVER_NAME
  std::optional<std::string> api_for_debug_logging;  // SAAS_API_FOR_DEBUG_LOGGING
  std::optional<std::string> api_key_name;           // SAAS_API_KEY_NAME
  bool api_key_headers_set = false;                  // SAAS_API_KEY_HEADERS present
  std::optional<std::string> api_key_value;          // SAAS_API_KEY_VALUE
  std::optional<std::string> protocol;               // SAAS_PROTOCOL
  // DEBUG_LOGGING_API_KEY: the key the log server expects. A secret: never
  // logged.
  std::optional<std::string> debug_logging_api_key;
};

RemoteLoggingSettings ReadRemoteLoggingSettings();

}  // namespace dorrik
