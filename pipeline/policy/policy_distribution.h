// Policy distribution and the module timer, both run by the main loop.
//
// A policy update stops the modules that cannot run through a reload,
// waits for transactions in flight, applies the app-domain, global and
// per-application configuration, hands the policy objects to every row's
// policy handlers and publishes each row's new table, then sets every row
// running. Records processed meanwhile see each row's old table or its new
// one, never a mix.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/policy/policy.h"
#include "pipeline/modules/module_types.h"

namespace dorrik {

// Raised by one at the start of every policy update; the firewall stamps it
// into the transactions it opens. Written by the main loop only.
inline std::atomic<uint64_t> PolicyUpdateId{0};
// The same count, as the modules read it.
inline uint64_t ModulePolicyUpdateCount() { return PolicyUpdateId.load(std::memory_order_relaxed); }

// Row name to the row's new policy table, for one update.
using PolicyWorkingTable = std::unordered_map<std::string, AppPolicyObjType>;

// Applies one loaded policy. `at_startup` is true for the first load (no
// flush wait). Consumes the "app_domain_config" and "global" entries.
void updateModulesPolicy(bool at_startup, SystemPolicyMap& policy);

// Hands one application's object to every row.
void triggerModuleAppPolicy(const std::string& app, const SystemPolicyObject& obj, PolicyWorkingTable& work);

// One tick of the main loop: transaction time-outs, the health line every
// 120th tick, every row's timer, and the release of held records.
void defaultTimerFired();
uint64_t TimerTickCount();

}  // namespace dorrik
