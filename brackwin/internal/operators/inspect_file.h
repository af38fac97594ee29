// inspectFile: runs an external program on the value.
#pragma once

#include <chrono>

#include "brackwin/internal/operators/operator.h"

namespace brackwin::operators {

inline constexpr std::chrono::milliseconds kInspectFileTimeout{10000};

// As the registry's "inspectFile", with the program's time limit given.
OperatorResult NewInspectFileWithTimeout(const OperatorOptions& o,
                                         std::chrono::milliseconds timeout);

}  // namespace brackwin::operators
