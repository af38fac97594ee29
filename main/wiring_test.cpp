#include "main/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>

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
                           "StartupSeams.create_queue", "StartupSeams.beforeExit", "ModuleSlots.RulesFilter", "ModuleSlots.Session", "ModuleSlots.IPReputation", "APIConfigSource",
                           "NormalizeHooks.RulesFilterDetectAppAndAction", "ModulesPolicyHandoff"})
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

}  // namespace
}  // namespace dorrik
