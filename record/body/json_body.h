// JSON bodies: validation, parsing with the body depth limit, and the
// sorted writer that renders converted bodies.
//
// Bodies nest deeper than Boost.JSON's default of 32 in real traffic, so
// the checks and the parse allow 1,000 levels; deeper input is refused,
// never recursed into. Inside a body's strings invalid UTF-8 is accepted,
// as the service's peers accept it; the writer replaces it by U+FFFD. A
// text that this process writes out as JSON as it stands must be valid
// UTF-8 as well (IsValidJson), or a peer refuses the whole message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>

namespace dorrik {

inline constexpr size_t kBodyJsonMaxDepth = 1000;

// True when the whole text is one JSON value, white space around it
// allowed, and valid UTF-8 throughout (RFC 8259). Builds no document.
bool IsValidJson(std::string_view text);
// The same for a body, whose strings may hold invalid UTF-8.
bool IsJsonBody(std::string_view text);

// The parsed value, or nothing when the text is not one JSON value.
std::optional<boost::json::value> ParseBodyJson(std::string_view text, boost::json::storage_ptr sp = {});

// Appends `v` as JSON: object members sorted by key (byte order), numbers
// as double precision in their shortest form, strings with the writer's
// escaping ("<", ">", "&" as \u003c, \u003e, \u0026).
void AppendSortedJson(std::string& out, const boost::json::value& v);

}  // namespace dorrik
