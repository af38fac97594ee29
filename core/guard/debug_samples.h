// Debug samples: the first raw payload that failed in a named way, kept so
// that an operator can fetch it ("dp-dump-debug-samples") and reproduce the
// failure. Only the first payload per key is kept; later ones are ignored,
// so a flood of one kind of failure costs one map lookup each.
//
// Keys in use: "log_body_error_eof", "log_body_unmarshal_error",
// "req_te_failure", "resp_te_failure" and the payload decryption module's.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace dorrik::guard {

// Stores the standard Base64 text (with padding) of `payload` under `key`
// unless the key already holds a sample.
void AddDebugSample(std::string_view key, std::string_view payload);

// A copy of the samples map: key to Base64 text.
std::map<std::string, std::string> GetDebugSamples();

// Replaces the samples map with an empty one.
void ClearDebugSamples();

}  // namespace dorrik::guard
