/*
 * Copies the decryption module's variables into one struct of optional strings through LookupEnv,
 * with no parsing, range check or logging on the way.
 */
#include "core/settings/decryption_settings.h"

#include "core/settings/env.h"

namespace dorrik {

// A variable set to the empty string arrives as an optional holding "", not as nothing, and a
// timeout of "abc" passes through unchanged, so the reader of the struct has to handle both.
DecryptionSettings ReadDecryptionSettings() {
  DecryptionSettings s;
  s.enabled = LookupEnv("DECRYPTION_ENABLED");
  s.server_url = LookupEnv("DECRYPTION_SERVER_URL");
  s.client_id = LookupEnv("DECRYPTION_CLIENT_ID");
  s.client_secret = LookupEnv("DECRYPTION_CLIENT_SECRET");
  s.timeout_ms = LookupEnv("DECRYPTION_TIMEOUT_MS");
  s.include_encrypted_payload = LookupEnv("DECRYPTION_INCLUDE_ENCRYPTED_PAYLOAD");
  s.response_enabled = LookupEnv("DECRYPTION_RESPONSE_ENABLED");
  s.cache_ttl_sec = LookupEnv("DECRYPTION_CACHE_TTL_SEC");
  s.max_idle_conns = LookupEnv("DECRYPTION_MAX_IDLE_CONNS");
  s.max_idle_conns_per_host = LookupEnv("DECRYPTION_MAX_IDLE_CONNS_PER_HOST");
  s.idle_conn_timeout_sec = LookupEnv("DECRYPTION_IDLE_CONN_TIMEOUT_SEC");
  s.disable_keep_alives = LookupEnv("DECRYPTION_DISABLE_KEEP_ALIVES");
  s.max_conns_per_host = LookupEnv("DECRYPTION_MAX_CONNS_PER_HOST");
  s.disable_compression = LookupEnv("DECRYPTION_DISABLE_COMPRESSION");
  return s;
}

}  // namespace dorrik
