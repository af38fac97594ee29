// Request and response checks against a routed operation.
//
//   Route route;
//   if (router.Find("POST", url, &route)) { ... }
//   RequestInput in;
//   in.query = route.query;  in.headers = &headers;  in.body = body;
//   for (const RequestError& e : ValidateRequest(router.document(), route, in)) {
//     // e.kind, e.parameter (for parameter errors), e.text
//   }
//   ResponseInput out{.status = 200, .headers = &resp_headers, .body = resp_body};
//   if (auto err = ValidateResponse(route, out)) { ... *err ... }
//
// The request checks run in this order, and with `multi_error` off stop at
// the first failure:
//   1. security: the operation's requirements, else the document's. Every
//      credential is accepted, so a requirement only fails when it names a
//      scheme the document does not define.
//   2. parameters: the path item's (unless the operation redefines the same
//      name in the same place), then the operation's. Query and cookie
//      values use the form style, path and header values the simple style;
//      arrays of primitives are split (or, exploded, gathered), and each
//      text is converted to the schema's type before the schema check.
//   3. the body, by its media type: JSON (also "+json") and
//      form-urlencoded bodies are decoded and checked, others pass.
//
// Error texts:
//   parameter "limit" in query has an error: must have a value
//   parameter "limit" in query has an error: number must be at most 100
//   request body has an error: doesn't match schema: <e1> | <e2>
//   request body has an error: header Content-Type has unexpected value "text/plain"
//   request body has an error: value is required but missing
//   response body doesn't match schema: <e1> | <e2>
//   status is not supported
// (schema errors are worded as in schema_validator.h).
//
// Everything here only reads the document and the route: any number of
// threads may validate at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detection/openapi/document.h"
#include "detection/openapi/router.h"
#include "record/string_list_map.h"

namespace dorrik::openapi {

// Header values by canonical name ("Content-Type"): the record's own map.
using HeaderMap = StringListMap;

struct RequestInput {
  std::string_view query;              // raw, without "?" (Route::query)
  const HeaderMap* headers = nullptr;  // may be null: no headers
  std::string_view body;
  bool exclude_body = false;  // skip the body check
  bool multi_error = false;
};

enum class CheckKind { kSecurity, kParameter, kBody };

struct RequestError {
  CheckKind kind;
  const Parameter* parameter = nullptr;  // kParameter only
  std::string text;
};

std::vector<RequestError> ValidateRequest(const Document& doc, const Route& route, const RequestInput& in);

struct ResponseInput {
  uint64_t status = 0;
  const HeaderMap* headers = nullptr;
  std::string_view body;
  bool multi_error = false;
};

// None when the response is valid, else the error text.
std::optional<std::string> ValidateResponse(const Route& route, const ResponseInput& in);

// Percent-decodes `s` ('+' is a blank when `plus_is_space`). Invalid
// escapes are kept as they stand.
std::string PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace dorrik::openapi
