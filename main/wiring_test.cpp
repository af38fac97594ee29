#include "main/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "brackwin/internal/operators/operator.h"
#include "detection/waf/re2_rx.h"

namespace dorrik {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

// The wiring of the process fills every slot that a built feature needs;
// before it, each one is reported by name.
TEST(Wiring, EveryNeededSlotIsFilledByTheWiringAndNamedWhenMissing) {
  StartupSeams empty;
  auto before = MissingWiring(empty);
  for (const char* name : {"StartupSeams.ReadEnvVariables", "StartupSeams.init_kong_downstream",
                           "StartupSeams.create_queue", "StartupSeams.beforeExit", "ModuleSlots.RulesFilter", "ModuleSlots.Session", "ModuleSlots.ControlParam", "ModuleSlots.SmartEngine", "ModuleSlots.BrokenUserAuth", "ModuleSlots.BrokenUserAuthAlerts", "ModuleSlots.IPReputation", "ModuleSlots.APIValidator", "ModuleSlots.PII", "APIConfigSource",
                           "NormalizeHooks.RulesFilterDetectAppAndAction", "ModulesPolicyHandoff",
                           "PipelineSeams.getAPIPathParams",
                           "MergeHooks.ApplyMergeTimeoutOrphanResponseCodeOverride",
                           "ConnectorHooks.update_sniffer_logging_level", "MetaDataServices.metaDataGetUserInfo",
                           "MetaDataServices.userIdCache", "StatsHooks.FillSensorList", "SnifferStatsHandler"})
    EXPECT_TRUE(Has(before, name)) << name;

  StartupSeams seams;
  WireAll(seams);
  EXPECT_EQ(MissingWiring(seams), std::vector<std::string>{});
  // The process-wide tables stay filled; only the start-up steps of an
  // unfilled table are reported.
  auto after = MissingWiring(empty);
  EXPECT_TRUE(Has(after, "StartupSeams.init_envoy_downstream"));
  EXPECT_FALSE(Has(after, "ModuleSlots.RulesFilter"));
}

// The settings step replaces the engine's "rx" by the RE2-backed one: an
// operator built through the engine's registry lands in its cache.
TEST(Wiring, SettingsStepRegistersTheRe2RxOperator) {
  unsetenv("BRACKWIN_USE_RE2");
  StartupSeams seams;
  WireAll(seams);
  ASSERT_TRUE(seams.ReadEnvVariables);
  seams.ReadEnvVariables();
  size_t before = waf::RxOperatorCacheSize();
  brackwin::operators::OperatorOptions options;
  options.Arguments = "wiring-check-[0-9]+";
  auto result = brackwin::operators::Get("rx", options);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(waf::RxOperatorCacheSize(), before + 1);
}

}  // namespace
}  // namespace dorrik
