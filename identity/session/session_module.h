// The Session module's row slots (ModulesID 11): init, per-application
// policy, timer, debug dump, and a data handler that applies the
// response-code override and votes Ignore; the session-key resolution
// joins it there.
#pragma once

#include "pipeline/modules/registry.h"

namespace dorrik {

ModuleSlots SessionModuleSlots();

}  // namespace dorrik
