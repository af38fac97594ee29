#include "main/wiring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "brackwin/internal/operators/operator.h"
#include <boost/json.hpp>

#include "detection/waf/re2_rx.h"
#include "identity/session/session_cache.h"
#include "record/normalized_msg_info.h"
#include "record/trace_dump.h"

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
                           "MetaDataServices.userIdCache", "StatsHooks.FillSensorList", "SnifferStatsHandler", "TraceDumpSessionCache"})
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

// A record's tracked session shows in its trace dump once wired, with the
// user id's token snippet hidden.
TEST(Wiring, TraceDumpsShowTheRecordsSession) {
  StartupSeams seams;
  WireAll(seams);
  auto rec = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  EXPECT_FALSE(boost::json::parse(TraceDumpJSON(*rec)).as_object().contains("SessionCache"));
  const auto now = std::chrono::system_clock::now();
  rec->SessionCache = std::make_shared<SessionCacheType>("session-1", now, now + std::chrono::minutes(5), 1, 1);
  rec->SessionCache->UserID = "alice";
  rec->SessionCache->UserIDJWTEncoded = "eyJhbGciOiJIUzI1NiJ9.snippet";
  const std::string text = TraceDumpJSON(*rec);
  EXPECT_EQ(text.find("snippet"), std::string::npos) << text;
  auto session = boost::json::parse(text).as_object().at("SessionCache").as_object();
  EXPECT_EQ(session.at("UserID").as_string(), "alice");
  EXPECT_EQ(session.at("UserIDJWTEncoded").as_string(), "[masked 28 bytes]");
  EXPECT_TRUE(session.contains("IdentityParamsCache"));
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
