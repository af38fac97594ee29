// The Session module's row slots (ModulesID 11): init, per-application
// policy, timer and debug dump. Its data handler comes with the session-key
// resolution; until then the row keeps its placeholder vote.
#pragma once

#include "pipeline/modules/registry.h"

namespace dorrik {

ModuleSlots SessionModuleSlots();

}  // namespace dorrik
