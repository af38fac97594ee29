// The rule language's actions: the registry the rule parser looks them up
// in, by name in any letter case. Every lookup makes a new action object;
// its Init reads the argument once when the rule is parsed (and writes
// what it configures into the rule), and its Evaluate runs whenever rule
// evaluation calls it. After loading, actions are read-only and shared by
// every transaction of the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "brackwin/experimental/plugins/plugintypes/action.h"
#include "brackwin/types/result.h"

namespace brackwin::actions {

// The shared error texts.
inline constexpr std::string_view kErrUnexpectedArguments = "unexpected arguments";
inline constexpr std::string_view kErrMissingArguments = "missing arguments";
inline constexpr std::string_view kErrInvalidKVArguments =
    "invalid arguments, expected syntax {action}:{key}={value}";

// A new action (`value`, never null when found), or why there is none.
using ActionResult = types::Result<std::shared_ptr<plugintypes::Action>>;

// A new action registered under the lower-cased `name`; an unknown name
// gives `invalid action "<name>"`.
ActionResult Get(std::string_view name);

// The registered names, lower-cased, in registration order.
std::vector<std::string> Names();

}  // namespace brackwin::actions
