// The user identity lookup: a record's user id and user role.
//
// The session module asks for "user_id" (with IsValidUserId as validator)
// and "user_role" (without). The lookup tries, on the request side, the
// locations learned for the record's application and API id first, then
// the configured request locations; when nothing was found, the same two
// steps on the response side. Every location that yields a value has its
// token parsed and kept on the record, is listed for redaction when so
// configured, and, when it was a configured location, is learned into the
// key's location cache ("user_id", "user_role"; location_cache.h).
//
// Nothing here fails the record: a token that does not parse is passed
// over, and the answer is "Not found" when no location gave a value.
// Trace lines name keys, applications, API ids and locations; never a
// value before it was parsed, nor a raw token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/session/session_config.h"
#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The result (value, claim-aligned JWT snippet, location, error) and the
// validator are the types of the session module's table
// (identity/metadata_services.h).

// The value of `key` for the record, as described above. A found value is
// also noted under key + "_source" (the location's display text) in the
// record's metadata.
MetaDataUserInfoResult metaDataGetUserInfo(NormalizedMsgInfo& rec, std::string_view key,
                                           const SessionPerAppConfigType& cfg,
                                           const MetaDataValueValidator& validator);

// The first location learned for the record's application and API id, on
// the request side (`request_side`: request header, query, path, body) or
// the response side (response header, body), that yields a value; counted
// in UserInfoHit or UserInfoMiss. No error is ever set.
MetaDataUserInfoResult metaDataGetCachedLocation(NormalizedMsgInfo& rec, std::string_view key,
                                                 const SessionPerAppConfigType& cfg, bool request_side);

// The first of `locations` that yields a value. A jwt location whose token
// was already parsed on this record answers from the token at once and
// learns nothing; otherwise every location that yields a value is parsed,
// listed for redaction and learned, the first giving the result. No error
// is ever set.
MetaDataUserInfoResult _metaDataGetUserInfo(NormalizedMsgInfo& rec, std::string_view key,
                                            const std::vector<MetaDataType>& locations,
                                            const SessionPerAppConfigType& cfg);

// False for an empty value and for one whose lower-cased form is among the
// global "invalid-userids" (counted in InvalidUserId).
bool IsValidUserId(std::string_view value);

}  // namespace dorrik
