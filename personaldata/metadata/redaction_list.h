// Questions the personal-data module asks of a record's metadata
// redaction list: which values the metadata redaction already handles.
#pragma once

#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik {

// True when an entry of the request-header (or, with `response`, the
// response-header) location has a sub-location whose part before the first
// "." is exactly `header`.
bool metaDataHeaderInRedactionList(const NormalizedMsgInfo& rec, std::string_view header, bool response);

// True when an entry of the request-body (or response-body) location has
// exactly `path` as its sub-location.
bool metaDataBodyPathInRedactionList(const NormalizedMsgInfo& rec, std::string_view path, bool response);

}  // namespace dorrik
