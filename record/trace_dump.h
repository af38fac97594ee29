// The record's JSON form for diagnostic trace dumps.
//
// Credentials never reach a log: the values of Authorization,
// Proxy-Authorization, Cookie, Set-Cookie and API-key headers are replaced
// by a marker that keeps their length. Every trace dump of a record or of
// its headers goes through MaskHeaderValue.
#pragma once

#include <string>
#include <string_view>

#include "record/normalized_msg_info.h"

namespace dorrik {

// True for the header names whose values are secrets (any case).
bool IsSensitiveHeader(std::string_view name);
// The value to show for header `name`: the value itself, or for a sensitive
// header "[masked N bytes]".
std::string MaskHeaderValue(std::string_view name, std::string_view value);

// The whole record as one JSON text, fields in declaration order, empty
// optional fields left out, bodies as base64, header secrets masked.
std::string TraceDumpJSON(const NormalizedMsgInfo& rec);

}  // namespace dorrik
