// The configured locations of a metadata item ("session_key", "user_id",
// "response_code", ...) for one record, from the application's session
// policy object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "identity/session/session_config.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The locations of `name` in one side's table (`ReqMetadataConfig` or
// `RespMetadataConfig` of `cfg`): those of the record's `APIString`; when
// there are none, those of its wildcard API string (below); when there
// are none and `exact_only` is off, those of the default API "*"; else
// none. The list lives as long as `cfg`.
const std::vector<MetaDataType>& sessionGetMetaDataLocations(const NormalizedMsgInfo& rec, std::string_view name,
                                                             const MetaDataConfigMap& side, bool exact_only,
                                                             const SessionPerAppConfigType& cfg);

// The wildcard API string that matches the record: the request method, a
// blank and the pattern of `cfg.WildCardTreeConfig` that the path of its
// `APIString` falls under ("GET /users/*" for "GET /users/42"); empty when
// none does. A method unknown to the route tree is logged at error level
// and counted (UnknownMethod).
std::string _metaDataGetWildCardMatch(const NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg);

}  // namespace dorrik
