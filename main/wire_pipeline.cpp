#include "commands/config_commands.h"
#include "commands/module_commands.h"
#include "commands/throttling_commands.h"
#include "core/policy/parse_policy.h"
#include "core/settings/env.h"
#include "main/wiring.h"
#include "pipeline/decryption/decryption.h"
#include "pipeline/logfilter/logging_egress_filter.h"
#include "pipeline/modules/registry.h"
#include "pipeline/policy/policy_distribution.h"
#include "pipeline/statscollector/stats_collector.h"
#include "pipeline/throttling/alert_throttling.h"
#include "pipeline/transaction/transaction_table.h"
#include "record/normalize/normalize.h"

namespace dorrik {

void WirePipeline(StartupSeams& seams) {
  seams.initModulesInfra = [] { initModulesInfra(); };
  seams.initModules = initAllModules;
  seams.defaultTimerFired = defaultTimerFired;
  RegisterModuleSlots(ModulesID::alertThrottling, AlertThrottlingModuleSlots());
  commands::RegisterThrottlingCommands();
  // Payload decryption: its settings once the environment is read, and the
  // normalizer leaves the late fill to it while it is on.
  RegisterModuleSlots(ModulesID::Decryption, DecryptionModuleSlots([] { return Env.Decryption; }));
  NormalizeHooks hooks = GetNormalizeHooks();
  hooks.DecryptionEnabled = DecryptionEnabled;
  SetNormalizeHooks(std::move(hooks));
  RegisterModuleSlots(ModulesID::StatsDataCollector, StatsCollectorModuleSlots());
  commands::RegisterApiStatsCommands();
  RegisterModuleSlots(ModulesID::loggingEgressFilter, LoggingEgressFilterModuleSlots());
  commands::RegisterLoggingEgressFilterCommand();
  // Every policy load goes to the module registry.
  SetModulesPolicyHandoff([](bool initial, SystemPolicyMap policy) { updateModulesPolicy(initial, policy); });
  // The configuration, module and rule-engine commands.
  commands::RegisterConfigCommands();
}

void PipelineBeforeMainLoop() { Transactions().MarkScannedNow(); }

}  // namespace dorrik
