// The Session module's row slots (ModulesID 11): init, per-application
// policy, timer, debug dump and the data handler (session_data_handler.h).
#pragma once

#include "pipeline/modules/registry.h"

namespace dorrik {

ModuleSlots SessionModuleSlots();

}  // namespace dorrik
