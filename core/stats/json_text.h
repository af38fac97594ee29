// JSON string quoting for the statistics writers.
#pragma once

#include <string>
#include <string_view>

#include "core/log/text.h"

namespace dorrik::stats {

// Appends `s` as a JSON string: quotes, backslash, control characters and
// invalid UTF-8 escaped the way Go's encoder does (<, > and & as \u003c ...,
// bad bytes as \ufffd).
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace dorrik::stats
