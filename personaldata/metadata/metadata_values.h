// Reading the value at a configured metadata location of a record, and the
// response-code override that reads a replacement code out of a response.
//
// Every reader answers text, empty when nothing is there; none fails.
// Log lines (trace level, with the record) name headers, parameters,
// paths and locations, never the values found.
#pragma once

#include <string>

#include "core/json/path_query.h"
#include "identity/session/session_config.h"
#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The value at `loc`: a request or response header (or one cookie of it),
// a query parameter, a path parameter or segment, or a JSON path in a
// body. Locations of other kinds (URI, upstream address, composite) give
// empty text.
std::string _getMetaDataFromLocation(const NormalizedMsgInfo& rec, const MetaDataType& loc);

// The first value of the query parameter `loc.SubLocation`. A record
// without query parameters counts APIQueryMissing.
std::string metaDataGetFromLocationQuery(const NormalizedMsgInfo& rec, const MetaDataType& loc);

// The path parameter `loc.SubLocation`; with the application's
// "param-attribute-from-segment" on, `loc.SubLocation` is a segment index
// n instead, and the answer is field n + 1 of the request URI split at
// "/" (0 is the first segment after the leading "/", -1 the empty field
// before it).
std::string metaDataGetFromLocationParam(const NormalizedMsgInfo& rec, const MetaDataType& loc);

// The value at the JSON path `loc.SubLocation` of the request (5) or
// response (7) body, its transformed form first; the whole body for an
// empty path. A list answers its first element, nested lists their first
// innermost one; a string answers its content, null nothing.
std::string metaDataGetFromLocationBody(const NormalizedMsgInfo& rec, const MetaDataType& loc);

// `r` with lists replaced by their first element until it is no list; an
// empty list gives no result.
JsonResult _metadataGetFirstElement(JsonResult r);

// Replaces the record's response code by one its response carries, as the
// application's "response_code" locations say: the first location whose
// run-on-status range holds the upstream code and that yields a value
// decides (its "status-code" when its expression matches the value, else
// the value as a number). The old code goes under "other_status_code",
// the deciding location under "status_code_source". Responses without a
// body, or with one over ResponseCodeParsableBodyLen bytes, are left alone.
void OverrideResponseCode(NormalizedMsgInfo& rec, const SessionPerAppConfigType& cfg);

}  // namespace dorrik
