// Reading a configured metadata location out of a record's headers, and
// the location words of the policies.
//
// These touch only the record: parameter retrieval, the rules filter, the
// session module and the metadata library all read headers and cookies
// through them. Log lines name headers and cookies, never their values.
#pragma once

#include <string_view>
#include <vector>

#include "record/metadata_types.h"
#include "record/normalized_msg_info.h"

namespace dorrik {

// The location a policy word names. The word is lower-cased and compared
// by its beginning, so "request.headers" and "req.uri.x" still match:
//   "req.header"  "request.header"   RequestHeader
//   "req.path"    "request.path"     RequestPath
//   "req.uri"     "request.uri"      RequestURI
//   "req.query"   "request.query"    RequestQuery
//   "req.body"    "request.body"     RequestBody
//   "resp.header" "response.header"  ResponseHeader
//   "resp.body"   "response.body"    ResponseBody
//   "upstream.ip"                    UpstreamIP
//   "composite"                      Composite
// Any other word logs "metaDataLocationStringToType: unknown location:"
// with the lower-cased word at error level and gives Unknown.
MetaDataLocation metaDataLocationStringToType(std::string_view word);

// The value of a header location in `headers` (a canonical header table of
// `rec`, which only tags the log lines). `loc.SubLocation` is a header
// name, or a header name, "." and a cookie name: with `loc.IsCookie` the
// cookie of that name in the header's first value, else the header's first
// value. Empty when the header is absent or has no value, when a cookie
// location names no cookie (an error line), or when the cookie is missing.
// The view points into `headers`.
std::string_view metaDataGetFromLocationHeader(const NormalizedMsgInfo& rec, const MetaDataType& loc,
                                               const StringListMap& headers);

// The value of the first cookie in a Cookie header value whose name,
// lower-cased, equals `name` (given lower-case, as the configuration has
// it); counts CookieMorselGets. A value wrapped in double quotes is read
// without them. Pairs are "name=value" separated by ";"; a pair whose name
// is not an HTTP token or whose value holds a byte a cookie may not carry
// is skipped; a value in double quotes loses them. Empty when there is no
// such cookie. The view points into `header_value`.
std::string_view metaDataGetCookieMorsel(std::string_view header_value, std::string_view name);

// Every cookie of a Cookie header value, in order, read as
// metaDataGetCookieMorsel reads them: malformed pairs left out, quoted
// values without their quotes, a pair without "=" a cookie with an empty
// value. The views point into `header_value`.
struct CookiePair {
  std::string_view name;
  std::string_view value;
};
std::vector<CookiePair> metaDataReadCookies(std::string_view header_value);

}  // namespace dorrik
