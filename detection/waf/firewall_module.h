// The firewall module's registry row ("WAF"): its slots, for main to hand
// to RegisterModuleSlots. `options` is called by the row's init, after the
// process settings were read.
#pragma once

#include <functional>

#include "detection/waf/firewall_policy.h"
#include "pipeline/modules/registry.h"

namespace dorrik::waf {

ModuleSlots FirewallModuleSlots(std::function<FirewallOptions()> options);

}  // namespace dorrik::waf
