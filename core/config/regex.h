// Regular expressions that come from the policy, compiled once when the
// policy is applied.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <string_view>

namespace dorrik {

// The compiled pattern, or nullptr (logged with `what` and the reason) when
// it does not compile; the caller then keeps its value for an absent key.
std::shared_ptr<const re2::RE2> CompilePolicyRegex(std::string_view what, std::string_view pattern);

}  // namespace dorrik
