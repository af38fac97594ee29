// The daemon's result of an expected failure: a value, or the text of why
// it could not be had. It is the rule engine's own (brackwin/types/result.h),
// which the engine keeps in its public types so that it stays free of the
// daemon; see there for its rules.
#pragma once

#include "brackwin/types/result.h"

namespace dorrik {

template <class T = void>
using Result = brackwin::types::Result<T>;

}  // namespace dorrik
