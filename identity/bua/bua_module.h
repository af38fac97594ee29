// The BrokenUserAuth row's slots (module 18, phase p1a): init, data
// handler, per-application policy update, timer, debug dump, and the
// policy's JSON form for the operator's dumps.
#pragma once

#include <functional>

#include "identity/bua/bua_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik {

// `settings` is asked once, by the init slot (the process settings are read
// after the wiring); the other slots use what it answered.
ModuleSlots BrokenUserAuthModuleSlots(std::function<BrokenUserAuthOptions()> settings);

}  // namespace dorrik
