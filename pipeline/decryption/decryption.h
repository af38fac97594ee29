// Payload decryption: the "Decryption" row, first of all modules.
//
// When switched on (DECRYPTION_ENABLED "true" with a service URL), every
// record's request and response bodies are sent to an outside decryption
// service before any other module sees them, and the plain bodies replace
// the encrypted ones. While it is on, the normalizer leaves the late fill
// (body kinds, query parameters) to this module, which runs it for every
// record it sees, after its decryption attempts.
//
// The call is synchronous on the task that holds the record, bounded by
// TimeoutMs per body, over a process-wide pool of kept-alive connections.
// A body that fails stays as it was and its half is marked partial. URLs
// that the service answered "not matched" ("999") fail at once, without a
// call, for CacheTTL.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/settings/decryption_settings.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

struct NormalizedMsgInfo;

// The module's settings, fixed at start.
struct DecryptionConfigType {
  bool Enabled = false;
  std::string ServerURL;
  std::string ClientID;
  std::string ClientSecret;  // never logged
  int64_t TimeoutMs = 5000;
  bool IncludeEncryptedPayload = false;
  bool ResponseEnabled = true;
  std::chrono::seconds CacheTTL{300};
  int64_t MaxIdleConns = 100;
  int64_t MaxIdleConnsPerHost = 50;
  std::chrono::seconds IdleConnTimeout{90};
  bool DisableKeepAlives = false;
  int64_t MaxConnsPerHost = 100;
  bool DisableCompression = false;
};

// The settings in force (the defaults before initDecryption).
const DecryptionConfigType& DecryptionConfig();
// Whether the module decrypts (and so runs the late fill itself).
bool DecryptionEnabled();

// Applies the settings' rules and defaults, logs them (the client id and
// secret left out) and makes the client when on with a URL; on without a
// URL switches it off. Always true. Also the tests' way to start over.
bool initDecryption(const DecryptionSettings& settings);

// Decrypts the record's bodies in place; votes Log.
ModuleReturn decryptionDataHandler(NormalizedMsgInfo& rec);

// The plain bytes of `body`, or false with `error` set.
bool decryptPayloadAPI(std::string_view body, const std::string& api_url, std::string& out, std::string& error);

// Scheme (default "https") + "://" + first Host + URI; empty without a
// host or a URI.
std::string buildAPIURLFromMessage(const NormalizedMsgInfo& rec);
// RawUri, else Uri, else the path of Url; empty without a request.
std::string getURIFromMessage(const NormalizedMsgInfo& rec);
// A half that is marked partial or begins with "[TRUNCATED]".
bool isPayloadTruncated(const NormalizedMsgInfo& rec);

bool isURLInCache(const std::string& api_url);
void addURLToCache(const std::string& api_url,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// Cached URLs (entries of any age).
size_t URLCacheSize();
// Above this many cached URLs, an addition first drops the entries older
// than CacheTTL.
inline constexpr size_t kURLCachePruneAbove = 10000;

void initDecryptionHTTPClient();

// Hands one failure to the debug samples under `kind`.
void saveDecryptionDebugSample(std::string_view kind, std::string_view encrypted, std::string_view api_url,
                               std::string_view error, int http_status, std::string_view response_body);

void decryptionDebugDump();

// The row's slots; init applies what `settings` answers then (the settings
// are read after the wiring).
ModuleSlots DecryptionModuleSlots(std::function<DecryptionSettings()> settings);

}  // namespace dorrik
