// The personal-data anonymizers: they rewrite the values of one half of a
// record (request or response) that one cache entry of the application's
// static cache names, masking, hashing or redacting each by its PII type.
//
// All four take the arguments of `FuncPIIBodyAnonymizerType`: the
// application's static cache, the endpoint's entry for the half (a copy
// that still shares the cache's maps), the entry's map for the location,
// the record, the half and the application's policy object. Each walks the
// map under the cache's read lock, counts the per-API statistics, and
// afterwards merges the first replacement of each parameter into the map as
// its sample, under the write lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "personaldata/pii/pii_policy.h"
#include "personaldata/pii/pii_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The fixed replacement of a value that is neither masked nor hashed.
inline constexpr std::string_view kPIIRedacted = "[REDACTED][pii]";

// The token hash of a value: of the token alone after "Basic " or
// "Bearer ", else of the whole value; empty when tokens are not hashed or a
// Basic or Bearer value has no second part (counting InvalidTokenScheme).
std::string piiGetTokenHash(std::string_view value);

// `value` with the bytes from `start` on, `characters` of them at most,
// set to the lowest byte of `mask`.
std::string piiMask(std::string_view value, int64_t start, int64_t characters, int32_t mask);

// The replacement tables. Nothing means the value stays as it is.
std::optional<std::string> piiJSONReplacement(std::string_view value, bool is_number, const PIIMaskingInfo& m,
                                              int64_t start, const PIIConfigType& config);
std::string piiQueryReplacement(std::string_view value, const PIIMaskingInfo& m, int64_t start);
std::string piiHeaderReplacement(std::string_view value, const PIIMaskingInfo& m, int64_t start,
                                 const PIIConfigType& config);

// The anonymizers.
void piiAnonymizeQueryFields(piiAPICacheType& cache, const PIIEntityType& entry, PIIAnonyInfoMap& info,
                             NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);
void piiAnonymizeFormBodyFields(piiAPICacheType& cache, const PIIEntityType& entry, PIIAnonyInfoMap& info,
                                NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);
void piiAnonymizeJsonBodyFields(piiAPICacheType& cache, const PIIEntityType& entry, PIIAnonyInfoMap& info,
                                NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);
void piiAnonymizeHeaderFields(piiAPICacheType& cache, const PIIEntityType& entry, PIIAnonyInfoMap& info,
                              NormalizedMsgInfo& rec, PIIHTTPMsgType half, const PIIConfigType& config);

// The number of elements of the list that a "#" path walks (the value at
// the path before its first "#", followed by "#"), or 50 when that is not
// a number.
int64_t piiGetElementsNum(NormalizedMsgInfo& rec, std::string_view body, std::string_view path);

// A query or form text as a JSON object of name to its list of values, or
// nothing when it does not parse as a URL query (the error noted under
// "pii_query_to_json_err" and counted). The form body's transform.
std::optional<std::string> piiConvertQueryToJSON(NormalizedMsgInfo& rec, std::string_view text);

// Stores the rewritten query of the request half; the response half only
// traces.
void piiSetQuery(NormalizedMsgInfo& rec, int half, std::string_view query);

// Whether `info`, a map of `cache`, is empty. The maps gain samples under
// the cache's write lock, so they are read only under its read lock.
bool piiInfoEmpty(const piiAPICacheType& cache, const PIIAnonyInfoMap& info);

// The map of an entry, or an empty one when the entry has none.
PIIAnonyInfoMap& piiInfoOrEmpty(const std::shared_ptr<PIIAnonyInfoMap>& m);

}  // namespace dorrik
