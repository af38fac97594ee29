// The API of a record's path: which configured API pattern the request
// path belongs to and what its path parameters are.
//
// An application's API configuration file names APIs by method and path,
// "GET /users/{id}" or "GET /health". addAPIPathLookup files each under its
// method: a plain path in the method's exact set, a path with a "{"
// parameter in its pattern set and its route tree. getAPIPathParams then
// answers, for every record, the pattern the record's path matches and the
// parameter values; a path that is not a pattern's (an exact API included)
// answers the record's own URI and no parameters.
//
//   MethodPathLookupType lookup;
//   addAPIPathLookup("GET /users/{id}", lookup);
//   ...  // published in the Session module's object
//   auto [path, params] = getAPIPathParams(rec, rec.IdentifiedApp);
//   // rec GET /users/42: "/users/{id}", {id: "42"}
//
// The tables are built by one policy update and read-only once published;
// getAPIPathParams may run on any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "identity/metadata_services.h"
#include "record/normalized_msg_info.h"

namespace dorrik::metadata {

// Registers one API name ("METHOD path", white space between). A name
// that is not two fields, or whose path is not a valid route pattern, is
// logged and not registered (the latter counts APIConfigFailed).
void addAPIPathLookup(std::string_view name, MethodPathLookupType& lookup);

using APIPathParams = std::pair<std::string, std::map<std::string, std::string>>;

// The API pattern of the record's request path and its path parameters,
// from the Session object of `app` (or of the default application when
// `app` has none). Counts one outcome in APIInferencerStats.
APIPathParams getAPIPathParams(const NormalizedMsgInfo& rec, const std::string& app);

}  // namespace dorrik::metadata
