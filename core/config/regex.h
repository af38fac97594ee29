// Regular expressions that come from the policy, compiled once when the
// policy is applied.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>

namespace dorrik {

// Options that keep RE2 from writing error lines of its own: every caller
// reports a pattern that does not compile in its own words.
re2::RE2::Options QuietRegexOptions();

// The compiled pattern, or nullptr with RE2's reason in `err`.
std::unique_ptr<re2::RE2> CompileQuietRegex(std::string_view pattern, std::string* err);

// The compiled pattern, or nullptr (logged with `what` and the reason) when
// it does not compile; the caller then keeps its value for an absent key.
std::shared_ptr<const re2::RE2> CompilePolicyRegex(std::string_view what, std::string_view pattern);

}  // namespace dorrik
