// The record's JSON form for diagnostic trace dumps.
//
// Nothing a sender gave reaches the log in clear: header values,
// session metadata and path parameters go through MaskHeaderValue
// (core/log/mask.h), so credential headers, cookies and tokens show as
// "[masked N bytes]"; the URL, the query and the query parameters' values
// are written "<hidden>"; bodies are masked by MaskBody before their base64
// form; a parsed token's claims are masked as JSON and its snippet hidden.
// Every trace dump of a record goes through TraceDumpJSON.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "record/normalized_msg_info.h"

namespace dorrik {

// The whole record as one JSON text, fields in declaration order, empty
// optional fields left out, bodies as base64, header secrets masked.
std::string TraceDumpJSON(const NormalizedMsgInfo& rec);

// How the record's tracked session shows under "SessionCache": the entry
// is identity's, so the wiring gives its form, which masks what a sender
// gave as the rest of the dump does. Without it the entry is left out.
using SessionCacheDumpFn = boost::json::object (*)(const SessionCacheType& session);
void SetTraceDumpSessionCache(SessionCacheDumpFn fn);
bool TraceDumpSessionCacheSet();

}  // namespace dorrik
