// The JSON path editor: replaces the value at a dotted path of a JSON text
// with a JSON string, leaving every other byte of the text as it was.
//
// The path is read as the JSON path query reads it (core/json/path_query.h):
// names of object members and, on a list, decimal element indexes ("a.b",
// "items.0.token"). The "#" list forms pick values from several places and
// cannot be edited. The editor changes existing values only: a path that
// leads nowhere is an error, never a member added to the text.
//
//   JsonEditResult r = JsonSetString(R"({"a":{"tok":"x"}})", "a.tok", "[REDACTED]");
//   // r.ok(), r.text == R"({"a":{"tok":"[REDACTED]"}})"
//
// Thread-safe: no state.
#pragma once

#include <string>
#include <string_view>

namespace dorrik {

struct JsonEditResult {
  std::string text;   // the edited text; empty on error
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// `json` with the value at `path` (whatever its kind: a scalar, an object
// or a list) replaced by `value` written as a JSON string. Errors: an
// empty path, a path with a "#" component, a path that finds no value.
JsonEditResult JsonSetString(std::string_view json, std::string_view path, std::string_view value);

}  // namespace dorrik
