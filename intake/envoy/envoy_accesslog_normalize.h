// Records from Envoy's access-log service: each HTTP access-log entry, v2
// or v3, becomes one response record that also carries the request's
// facts. Envoy's request id becomes the record's `Id`, so the pipeline
// pairs it with the ext_authz check of the same request.
//
// Both versions share one mapping, written once over the two generated
// message sets (their field names are the same), so they cannot drift.
//
// Thread-safe: the normalizers keep no state beyond the counters.
#pragma once

#include <string>

#include "record/normalized_msg_info.h"

namespace envoy::data::accesslog::v2 {
class HTTPAccessLogEntry;
}
namespace envoy::data::accesslog::v3 {
class HTTPAccessLogEntry;
}

namespace dorrik {

// The entry as a response record. An entry without a path fails: null,
// `EnvoyEmptyUrl` counted and "Empty URL" in `error`. A null entry gives
// an empty record (and counts `AccessLogReceiveEntryNil`).
NormalizedMsgPtr normalize_src_envoy_access_log_v3(const envoy::data::accesslog::v3::HTTPAccessLogEntry* entry,
                                                   std::string* error);
NormalizedMsgPtr normalize_src_envoy_access_log_v2(const envoy::data::accesslog::v2::HTTPAccessLogEntry* entry,
                                                   std::string* error);

}  // namespace dorrik
