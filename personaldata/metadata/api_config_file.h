// An application's API configuration file ("api-config.json").
//
// The file lists the application's APIs with per-API switches:
//
//   {"api-config": [
//     {"api-name": "GET /users/{id}", "apiid": 7, "services": "waf",
//      "complete-message": "yes", "auth-status": "Auth",
//      "sampling-schedule": {"time": "1700000000", "period": "60"}},
//     {"api-name": "*", ...}]}
//
// It lies at the application's "localpolicydir", then
// "remotepolicycomponenturls.api-config.dirname" and
// "remotepolicycomponenturls.api-config.filename" (defaults
// "/policies/active/", "api_config/", "api-config.json"), joined as they
// stand. Reading it gives the Session module's two tables: the API table
// (API name or "*" to its item), which the pipeline and the upload consult
// for every record, and the method/path lookup of getAPIPathParams
// (api_path_lookup.h).
//
// The reader never fails: what is missing or wrong is logged at error
// level and defaulted or skipped. A member of another JSON type than the
// one expected counts as absent.
#pragma once

#include <cstdint>

#include "identity/metadata_services.h"

namespace dorrik {
struct SystemPolicyObject;
}

namespace dorrik::metadata {

struct APIConfigOptions {
  // DISABLE_FEATURE_SERVICE_TAGGING: every API runs every module,
  // whatever its "services" say.
  bool disableServiceTagging = false;
};

// The module bit of a service word of "services" ("waf" 2, "openapispec"
// 3), or -1 for another word.
int ServiceModuleBit(std::string_view word);

// Both tables from the application's file. Without the file, or without
// its "api-config" list, both are empty (the upload then answers its
// default item); otherwise the API table always holds "*", the file's own
// or the default one (complete messages, every module).
APIConfigResult smartDetectionReadAPIConfig(const SystemPolicyObject& app, const APIConfigOptions& options);

}  // namespace dorrik::metadata
