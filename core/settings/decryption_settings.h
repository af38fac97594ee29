// The payload decryption module's settings, as the environment gives them.
//
// Read once with the other settings (ReadEnvVariables), in this order, and
// handed to the module's start, which applies its rules and defaults.
// Values are kept as set; unset is nothing.
#pragma once

#include <optional>
#include <string>

namespace dorrik {

struct DecryptionSettings {
  std::optional<std::string> enabled;                   // DECRYPTION_ENABLED
  std::optional<std::string> server_url;                // DECRYPTION_SERVER_URL
  std::optional<std::string> client_id;                 // DECRYPTION_CLIENT_ID
  std::optional<std::string> client_secret;             // DECRYPTION_CLIENT_SECRET; never logged
  std::optional<std::string> timeout_ms;                // DECRYPTION_TIMEOUT_MS
  std::optional<std::string> include_encrypted_payload; // DECRYPTION_INCLUDE_ENCRYPTED_PAYLOAD
  std::optional<std::string> response_enabled;          // DECRYPTION_RESPONSE_ENABLED
  std::optional<std::string> cache_ttl_sec;             // DECRYPTION_CACHE_TTL_SEC
  std::optional<std::string> max_idle_conns;            // DECRYPTION_MAX_IDLE_CONNS
  std::optional<std::string> max_idle_conns_per_host;   // DECRYPTION_MAX_IDLE_CONNS_PER_HOST
  std::optional<std::string> idle_conn_timeout_sec;     // DECRYPTION_IDLE_CONN_TIMEOUT_SEC
  std::optional<std::string> disable_keep_alives;       // DECRYPTION_DISABLE_KEEP_ALIVES
  std::optional<std::string> max_conns_per_host;        // DECRYPTION_MAX_CONNS_PER_HOST
  std::optional<std::string> disable_compression;       // DECRYPTION_DISABLE_COMPRESSION
};

DecryptionSettings ReadDecryptionSettings();

}  // namespace dorrik
