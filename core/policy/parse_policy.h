// The policy load as the main loop runs it: at start, on SIGUSR1 and on
// SIGUSR2 (forced).
//
// The load itself is core's; applying it to the modules belongs to the
// module registry, which registers its distribution with
// `SetModulesPolicyHandoff` at start-up. Until one is registered, a load
// applies the configuration records of core itself (app-domain, global with
// the log level, per-application options), in the distribution's order.
#pragma once

#include <functional>
#include <memory>

#include "core/policy/policy.h"

namespace dorrik {

// Receives every load that returned a result: `initial` is true for the
// first load at start-up. Runs on the main loop.
using ModulesPolicyHandoff = std::function<void(bool initial, SystemPolicyMap policy)>;
void SetModulesPolicyHandoff(ModulesPolicyHandoff handoff);
// Whether a hand-off is registered (the start-up's wiring check).
bool ModulesPolicyHandoffSet();

// Loads the policy; a load that returns a result becomes the
// CurrentSystemPolicy and goes to the hand-off.
void parsePolicy(bool initial, bool forced);

// The objects of the last load that returned a result (never null).
std::shared_ptr<const SystemPolicyMap> CurrentSystemPolicy();

// Every object in force (never null): after each load that returned a
// result, the objects it changed and, for the other names of the file's
// list, the objects kept from before. A name no longer listed is dropped.
std::shared_ptr<const SystemPolicyMap> PolicyInForce();
// The map in force after a load: `changed` over `before`, for the names of
// `listed` only.
SystemPolicyMap MergePolicyInForce(const SystemPolicyMap& before, const SystemPolicyMap& changed,
                                   const std::vector<std::string>& listed);

// The configuration records of core from one load: the app-domain record,
// then (when the load has a "global" object) the global record and the log
// level, then the options of every other object, added to the table in
// force. What the distribution does for core when no registry is there.
void ApplyCoreConfiguration(const SystemPolicyMap& policy);

}  // namespace dorrik
