/*
 * Copies the variables into the struct one by one, with no defaults or checks, so whoever uses the
 * struct has to handle the unset ones.
 */
#include "core/settings/remote_logging_settings.h"

#include "core/settings/env.h"

namespace dorrik {

RemoteLoggingSettings ReadRemoteLoggingSettings() {
  RemoteLoggingSettings s;
  s.server_port = LookupEnv("SAAS_SERVER_PORT");
  s.server_name = LookupEnv("SAAS_SERVER_NAME");
  s.api_for_debug_logging = LookupEnv("SAAS_API_FOR_DEBUG_LOGGING");
  s.api_key_name = LookupEnv("SAAS_API_KEY_NAME");
  // Only the variable's presence is kept; its value is dropped.
  s.api_key_headers_set = LookupEnv("SAAS_API_KEY_HEADERS").has_value();
  s.api_key_value = LookupEnv("SAAS_API_KEY_VALUE");
  s.protocol = LookupEnv("SAAS_PROTOCOL");
  s.debug_logging_api_key = LookupEnv("DEBUG_LOGGING_API_KEY");
  return s;
}

}  // namespace dorrik
