// Lenient splitting and decoding of query strings, form bodies and cookie
// headers. Nothing is rejected: a malformed escape stays as written.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brackwin::url {

using Values = std::unordered_map<std::string, std::vector<std::string>>;

// Splits at `separator` ('&' for queries and forms, ';' for cookies), then
// each non-empty piece at its first '='; names and values are decoded with
// QueryUnescape. Names are case-sensitive; a repeated name collects all its
// values in order.
Values ParseQuery(std::string_view text, char separator);

// "+" becomes a blank and "%" with two hex digits the byte they encode; any
// other "%" is kept. The result may hold any byte, NUL included.
std::string QueryUnescape(std::string_view text);

}  // namespace brackwin::url
