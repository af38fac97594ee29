/*
 * Drives the global policy update with small JSON policies and checks the published record, the
 * figures and hash functions derived from it, and the log lines. The fixture resets the
 * environment settings and the configuration around each of its tests, because both are
 * process-wide state that would otherwise leak from one test to the next. Table tests repeat the
 * configuration reset per row for the same reason. Digest functions are checked apart, against
 * fixed results, and the last test follows the deep-parse switch through repeated updates.
 */
#include "core/config/global_config.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/deep_parse.h"
#include "core/config/json_time.h"
#include "core/config/key_hash.h"
#include "core/settings/env.h"
#include "core/settings/test_support.h"

namespace dorrik {
namespace {

using testing::PolicyObject;

// Written `::testing` with leading colons because a plain `testing` here finds dorrik::testing,
// the project's own test helpers.
class GlobalConfigTest : public ::testing::Test {
 protected:
  // The environment comes first, and matters on its own: a tenant id left by another test would
  // change the default application name.
  void SetUp() override {
    ResetEnvSettingsForTest();
    InitGlobalConfig();
  }
  void TearDown() override {
    ResetEnvSettingsForTest();
    InitGlobalConfig();
  }
  // Wraps the text as the "globalconfig" object of a policy named "global", applies it and returns
  // the new snapshot. The policy object is gone after the first statement, which works because the
  // record holds its own copies of the texts.
  std::shared_ptr<const globalConfig> Apply(const std::string& globalconfig) {
    EXPECT_TRUE(UpdateGlobalPolicy(*PolicyObject("global", "{\"globalconfig\": " + globalconfig + "}")));
    return GetGlobalConfig();
  }
  // Trace level is needed because the deep-parse message is logged at that level. As a member it
  // is built before SetUp and destroyed after TearDown, so it captures during the whole test.
  testing::LogCapture logs_{log::Level::Trace};
};

// Pins the values before any policy arrives. Several differ from what an empty policy gives in the
// next test: the stats frequency is 0 against 10, the entry time-out 0 against 2, the user IP
// limit 0 against 5.
TEST_F(GlobalConfigTest, StartValues) {
  auto c = GetGlobalConfig();
  EXPECT_EQ(c->SimulationModeAction, ModuleAction::NoSimulationModeAction);
  EXPECT_EQ(c->UnauthorizedMessage, "Unauthorized by Tervolan");
  EXPECT_EQ(c->DefaultAppName, "Unknown");
  EXPECT_EQ(c->InactivityCacheTimeout, 3600u);
  EXPECT_EQ(c->SessionStatsFreq, 0u);
  EXPECT_EQ(c->TransactionEntryTimeOut, 0);
  EXPECT_EQ(c->ActionEnforceMaxUserIPs, 0);
  // 131072 + 131072 + 10240, the sum of the default sizes.
  EXPECT_EQ(SnifferMaxMessageSize(), 272384u);
  EXPECT_EQ(TransactionTableEntryTimeOut(), 0);
  EXPECT_EQ(GetUnauthorizedMessage(), "Unauthorized by Tervolan");
  EXPECT_EQ(sessionKeyHashFunc(), &SessionKeyHashSha256);
}

TEST_F(GlobalConfigTest, EmptyGlobalConfigGivesAbsentKeyValues) {
  // Set before the update, which reads the tenant id only while it runs.
  Env.TenantId = "acme";
  auto c = Apply("{}");
  // A missing mode does not keep the start value: the update gives Log.
  EXPECT_EQ(c->SimulationModeAction, ModuleAction::Log);
  EXPECT_EQ(c->DefaultAppName, "acme_default");
  EXPECT_EQ(c->MaxReqPayloadSize, 131072u);
  EXPECT_EQ(c->StatsStreamInterval, 300);
  EXPECT_TRUE(c->ExtractTokenClaims);
  // The start record has this off; a missing "hash-tokens" key reads as yes, so the first update
  // turns it on.
  EXPECT_TRUE(c->HashTokens);
  EXPECT_TRUE(c->MetaDataBasedLearning);
  EXPECT_EQ(c->SessionStatsFreq, 10u);
  EXPECT_EQ(c->SkipMethods, (globalConfig::TextSet{"HEAD", "OPTIONS"}));
  EXPECT_EQ(c->AlertHoldTimeMilliseconds, 2000);
  EXPECT_EQ(c->ResponseCodeParsableBodyLen, 200);
  EXPECT_EQ(c->TransactionEntryTimeOut, 2);
  EXPECT_EQ(TransactionTableEntryTimeOut(), 2);
  EXPECT_EQ(c->QueueWatermark, 0u);
  // Session and action-enforcer fields.
  EXPECT_TRUE(c->SessionTrackingEnabled);
  EXPECT_EQ(c->SessionCacheTimeout, 86400u);
  EXPECT_EQ(c->AgressiveInactivityCacheTime, 120u);
  EXPECT_EQ(c->InactivityCacheTimeout, 3600u);
  EXPECT_EQ(c->MaxSessionKeyLength, 512u);
  EXPECT_TRUE(c->ActionEnforceEnabled);
  EXPECT_EQ(c->ActionEnforceExpiryCheckInterval, 10);
  EXPECT_EQ(c->ActionEnforceMaxUserIPs, 5);
  EXPECT_FALSE(IsZeroTime(c->Updated));
  // The message is logged although the time-out ends at 86400: the start record already holds that
  // value, so the later zero test finds nothing to replace.
  EXPECT_TRUE(logs_.Has("session-cache-timeout-sec not configured, disabling session cache timeout"));
  // Absent idle limits and key length take their defaults without a word.
  EXPECT_FALSE(logs_.Has("Session max key length:"));
  EXPECT_FALSE(logs_.Has("inactivity-cache-timeout-sec:"));
}

// Each row lists the four numbers expected after one policy on top of the start record, plus
// messages that must appear. An empty message list means that none is checked, not that none is
// written.
TEST_F(GlobalConfigTest, SessionSettings) {
  struct Case {
    const char* globalconfig;
    uint32_t cache_timeout, aggressive, inactivity, max_key;
    std::vector<const char*> logged;  // each at error level
  };
  const Case cases[] = {
      {R"({"session-cache-timeout-sec": "0"})", 86400, 120, 3600, 512,
       {"session-cache-timeout-sec not configured, defaulting to: 86400"}},
      {R"({"session-cache-timeout-sec": "600"})", 600, 120, 3600, 512, {"Session tracking , session timeout:600 secs"}},
      // A sign is taken; the field keeps the low 32 bits.
      {R"({"session-cache-timeout-sec": "-1"})", 4294967295u, 120, 3600, 512, {}},
      {R"({"session-cache-timeout-sec": "abc"})", 86400, 120, 3600, 512,
       {"Invalid policy session-cache-timeout-sec, disabling session cache timeout"}},
      {R"({"session-agressive-inactivity-cache-timeout-sec": "30", "session-inactivity-cache-timeout-sec": "90"})",
       86400, 30, 90, 512,
       {"session-agressive-inactivity-cache-timeout-sec: 30", "session-inactivity-cache-timeout-sec: 90"}},
      {R"({"session-agressive-inactivity-cache-timeout-sec": "x", "session-inactivity-cache-timeout-sec": "1h"})",
       86400, 120, 3600, 512,
       {"session-agressive-inactivity-cache-timeout-sec: not set so defaulting to: 120",
        "session-inactivity-cache-timeout-sec: not set so defaulting to: 3600"}},
      {R"({"max-session-key-bytes": "8"})", 86400, 120, 3600, 8, {"Session max key length:8 bytes"}},
      {R"({"max-session-key-bytes": "0"})", 86400, 120, 3600, 0, {"Session max key length:0 bytes"}},
      {R"({"max-session-key-bytes": "abc"})", 86400, 120, 3600, 512, {"Session max key length:512 bytes"}},
      // Only the exact text "no" turns tracking off.
      {R"({"session-tracking-enabled": "No", "max-session-key-bytes": "9"})", 86400, 120, 3600, 9, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.globalconfig);
    // Without this reset the rows would depend on each other: the "abc" row follows the one that
    // stores 4294967295, and an unreadable cache time-out keeps the value already in the record,
    // so 86400 would not come back.
    InitGlobalConfig();
    // Drops the messages of earlier rows, which could otherwise satisfy this row's checks.
    logs_.Clear();
    auto c = Apply(tc.globalconfig);
    EXPECT_TRUE(c->SessionTrackingEnabled);
    EXPECT_EQ(c->SessionCacheTimeout, tc.cache_timeout);
    EXPECT_EQ(c->AgressiveInactivityCacheTime, tc.aggressive);
    EXPECT_EQ(c->InactivityCacheTimeout, tc.inactivity);
    EXPECT_EQ(c->MaxSessionKeyLength, tc.max_key);
    for (const char* line : tc.logged) {
      // Checks the level as well as the text, since even plain reports of accepted values go out
      // at error level.
      EXPECT_NE(logs_.LineOf(line).find("level=error"), std::string::npos) << line;
    }
  }
}

// Gives nearly every key a value other than its default, so a key that is misspelt or no longer
// read shows up as a failed check. A few deliberately bad values are mixed in to show that they do
// not disturb their neighbours.
TEST_F(GlobalConfigTest, ReadsEveryKey) {
  auto c = Apply(R"({
    "mode": "Simulation", "unauthorizedmessage": "Go away", "default-app-name": "dflt",
    "disable-logging-on-skip": "yes", "custom-token-prefix": "TOK", "max-req-payload-size": "100",
    "max-resp-payload-size": "200", "tap-header-overhead-size": "5", "bypass-user-agent": "Probe",
    "stats-interval": "60", "log-root-path": "yes", "anonymization-list-limit": "7",
    "sensor-sends-accumulated-stats": "yes", "extract-token-claims": "no", "skipmethods": ["get", 5],
    "invalid-userids": ["x"], "hash-tokens": "no", "skip-query-hash-redaction": "yes",
    "session-stats-freq": "3", "session-key-hash-type": "md5", "token-redaction-hash-type": "fnv",
    "max-sensor-url-bypass-filter-size": "9", "max-sensor-header-bypass-filter-count": "4",
    "sensor-config-sync": "yes", "session-log-queue-hash": "yes", "metadata-based-learning": "off",
    "alert-hold-time-msec": "1500", "response-check-parsable-length": "-1",
    "transaction-entry-timeout-sec": "30", "stamp-local-time": "yes", "queue-watermark": "1000",
    "ip-header-attribute": "x-real-ip", "host-attribution-order": " x-forwarded-host , HOST",
    "traffic-distribution-policy": "sensor-ip-addr, round-robin",
    "session-cache-timeout-sec": "0", "session-inactivity-cache-timeout-sec": "60",
    "session-agressive-inactivity-cache-timeout-sec": "x", "max-session-key-bytes": "abc",
    "action-enforcer-expiry-check-interval": "20", "action-enforcer-max-user-ips": "many"
  })");
  EXPECT_EQ(c->SimulationModeAction, ModuleAction::Log);
  EXPECT_EQ(c->UnauthorizedMessage, "Go away");
  EXPECT_EQ(GetUnauthorizedMessage(), "Go away");
  EXPECT_EQ(c->DefaultAppName, "dflt");
  EXPECT_TRUE(c->DisableLogOnSkip);
  EXPECT_EQ(c->CustomTokenPrefix, "tok");
  // 100 + 200 + 5: the limit follows the sizes of this policy.
  EXPECT_EQ(SnifferMaxMessageSize(), 305u);
  EXPECT_EQ(c->UASkipSubString, "probe");
  EXPECT_EQ(c->StatsStreamInterval, 60);
  EXPECT_TRUE(c->LogRootPath);
  EXPECT_EQ(c->AnonymizationListLimit, 7u);
  EXPECT_TRUE(c->SensorSendAccumulatedStats);
  EXPECT_FALSE(c->ExtractTokenClaims);
  // The number 5 in the list is skipped and "get" keeps its case, as the list is taken as written.
  EXPECT_EQ(c->SkipMethods, (globalConfig::TextSet{"get"}));
  EXPECT_EQ(c->InvalidUserIds, (globalConfig::TextSet{"x"}));
  EXPECT_FALSE(c->HashTokens);
  EXPECT_TRUE(c->SkipQueryHashRedaction);
  EXPECT_EQ(c->SessionStatsFreq, 3u);
  EXPECT_EQ(c->SessionKeyHashType, "md5");
  EXPECT_EQ(sessionKeyHashFunc(), &SessionKeyHashMd5);
  EXPECT_EQ(tokenRedactionHashFunc(), &SessionKeyHashFnv1a);
  EXPECT_EQ(c->MaxSensorURLBypassFilterSize, 9u);
  EXPECT_EQ(c->MaxSensorHeaderBypassFilters, 4u);
  EXPECT_TRUE(c->SensorConfigSyncEnabled);
  EXPECT_TRUE(c->SensorLogQueueHash);
  // "off" is not a special word: with the key present, anything but "yes" reads as false.
  EXPECT_FALSE(c->MetaDataBasedLearning);
  EXPECT_EQ(c->AlertHoldTimeMilliseconds, 1500);
  // Signed fields accept a negative number unchanged, while the unsigned ones do not parse it.
  EXPECT_EQ(c->ResponseCodeParsableBodyLen, -1);
  EXPECT_EQ(TransactionTableEntryTimeOut(), 30);
  EXPECT_TRUE(c->StampLocalTime);
  EXPECT_EQ(c->QueueWatermark, 1000u);
  EXPECT_EQ(c->IPHeaderName, "X-Real-Ip");
  // Blanks around the names are trimmed and the case is made canonical, with the order of the
  // policy kept.
  EXPECT_EQ(c->HostAttributionOrder, (std::vector<std::string>{"X-Forwarded-Host", "Host"}));
  EXPECT_EQ(TrafficDistributionPriority().ToVector(), (std::vector<HashMechanism>{HashMechanism::SensorIpAddr, HashMechanism::RoundRobin}));
  EXPECT_EQ(c->SessionCacheTimeout, 86400u);
  EXPECT_EQ(c->InactivityCacheTimeout, 60u);
  EXPECT_EQ(c->AgressiveInactivityCacheTime, 120u);
  EXPECT_EQ(c->MaxSessionKeyLength, 512u);
  EXPECT_EQ(c->ActionEnforceExpiryCheckInterval, 20);
  EXPECT_EQ(c->ActionEnforceMaxUserIPs, 5);
  EXPECT_TRUE(logs_.Has("Alert Hold Time:1500ms"));
  // Two blanks between the names: one separates the list's elements, the other is the blank after
  // the comma, which splitting leaves in place. The check on the priority list shows that the
  // second name is still recognised.
  EXPECT_TRUE(logs_.Has("Traffic Distribution Policy: [sensor-ip-addr  round-robin]"));
  EXPECT_TRUE(logs_.Has("session-cache-timeout-sec not configured, defaulting to: 86400"));
  EXPECT_TRUE(logs_.Has("Invalid policy param action_enforcer.max-user-ips, defaulting...err:"));
}

// Two kinds of fallback meet here. Fields read through the plain number helpers become 0 on
// unreadable text, while fields with their own parsing step return to their default and log a
// message. A null `logged` means that the row checks no message.
TEST_F(GlobalConfigTest, BadValuesFallBack) {
  struct Case {
    const char* globalconfig;
    std::function<void(const globalConfig&)> check;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"mode": "Enforcement"})", [](auto& c) { EXPECT_EQ(c.SimulationModeAction, ModuleAction::NoSimulationModeAction); }, nullptr},
      {R"({"mode": "Detection"})", [](auto& c) { EXPECT_EQ(c.SimulationModeAction, ModuleAction::Log); }, nullptr},
      {R"({"disable-logging-on-skip": "true", "log-root-path": true})",
       [](auto& c) { EXPECT_FALSE(c.DisableLogOnSkip); EXPECT_FALSE(c.LogRootPath); }, nullptr},
      {R"({"skipmethods": []})", [](auto& c) { EXPECT_EQ(c.SkipMethods, (globalConfig::TextSet{"HEAD", "OPTIONS"})); }, nullptr},
      {R"({"session-key-hash-type": "SHA256", "token-redaction-hash-type": "sha512"})",
       [](auto& c) {
         // Hash names are matched with their case, so "SHA256" is unknown and falls back, while
         // "sha512" is found. Name and function are both checked because they are stored in
         // different places.
         EXPECT_EQ(c.SessionKeyHashType, "sha256");
         EXPECT_EQ(sessionKeyHashFunc(), &SessionKeyHashSha256);
         EXPECT_EQ(tokenRedactionHashFunc(), &SessionKeyHashSha512);
       },
       nullptr},
      {R"({"max-req-payload-size": "abc"})",
       [](auto& c) {
         EXPECT_EQ(c.MaxReqPayloadSize, 0u);
         // The unreadable request size counts as 0, so only the response size and the header
         // overhead remain: 141312.
         EXPECT_EQ(SnifferMaxMessageSize(), 131072u + 10240u);
       },
       nullptr},
      {R"({"transaction-entry-timeout-sec": "x"})", [](auto& c) { EXPECT_EQ(c.TransactionEntryTimeOut, 2); },
       "Invalid transaction entry time out:x err:"},
      {R"({"queue-watermark": "-1"})", [](auto& c) { EXPECT_EQ(c.QueueWatermark, 0u); },
       "Invalid queue watermark value:-1 err:"},
      {R"({"stats-interval": "soon"})", [](auto& c) { EXPECT_EQ(c.StatsStreamInterval, 300); }, "Invalid stats-interval:soon"},
      {R"({"session-cache-timeout-sec": "forever"})", [](auto& c) { EXPECT_EQ(c.SessionCacheTimeout, 86400u); },
       "Invalid policy session-cache-timeout-sec, disabling session cache timeout"},
      {R"({"max-sensor-url-bypass-filter-size": "1e3", "anonymization-list-limit": 12})",
       [](auto& c) {
         // "1e3" is not a plain decimal number and gives 0. The JSON number 12 beside it is read
         // just like the text "12".
         EXPECT_EQ(c.MaxSensorURLBypassFilterSize, 0u);
         EXPECT_EQ(c.AnonymizationListLimit, 12u);
       },
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.globalconfig);
    InitGlobalConfig();
    logs_.Clear();
    // The snapshot returned by Apply lives until the end of this statement, long enough for the
    // check to use the reference.
    tc.check(*Apply(tc.globalconfig));
    if (tc.logged) {
      EXPECT_TRUE(logs_.Has(tc.logged));
    }
  }
}

// The second policy carries only the two switches. Both steps return early on "no", so the numbers
// from the first policy must still be in the new record.
TEST_F(GlobalConfigTest, SwitchesOffKeepTheOtherFields) {
  Apply(R"({"session-inactivity-cache-timeout-sec": "77", "action-enforcer-max-user-ips": "9",
            "unauthorizedmessage": "Nope", "default-app-name": "first"})");
  auto c = Apply(R"({"session-tracking-enabled": "no", "action-enforcer-enabled": "no"})");
  EXPECT_FALSE(c->SessionTrackingEnabled);
  EXPECT_EQ(c->InactivityCacheTimeout, 77u);
  EXPECT_FALSE(c->ActionEnforceEnabled);
  EXPECT_EQ(c->ActionEnforceMaxUserIPs, 9);
  // Dropped keys that keep the last value given (no tenant id).
  EXPECT_EQ(c->UnauthorizedMessage, "Nope");
  // Holds only because SetUp cleared the tenant id; with one set, the missing key would give the
  // tenant's default name.
  EXPECT_EQ(c->DefaultAppName, "first");
  EXPECT_TRUE(logs_.Has("Session tracking disabled by policy"));
  EXPECT_TRUE(logs_.Has("Action enforcer disabled by policy"));
}

// The first snapshot is held across the second update and must still show 1, which proves that the
// update built a new record and did not write into the old one.
TEST_F(GlobalConfigTest, PublishedRecordIsASnapshot) {
  auto before = Apply(R"({"max-req-payload-size": "1"})");
  auto after = Apply(R"({"max-req-payload-size": "2"})");
  EXPECT_EQ(before->MaxReqPayloadSize, 1u);
  EXPECT_EQ(after->MaxReqPayloadSize, 2u);
  auto json = GlobalConfigToJson(*after);
  // The policy names no mode, so this is the numeric value of Log. The blank at the end of the key
  // is required.
  EXPECT_EQ(json.at("simulationModeAction ").as_int64(), 4);
  EXPECT_EQ(json.at("unauthorizedMessage").as_string(), "Unauthorized by Tervolan");
  // False flags are left out of the JSON, so the key must be missing and not merely false.
  EXPECT_EQ(json.count("DisableLogOnSkip"), 0u);
  // as_uint64 demands the unsigned kind, so this also checks that the field's type survives the
  // conversion.
  EXPECT_EQ(json.at("MaxReqPayloadSize").as_uint64(), 2u);
}

// The hash type "none" stays the session keys' own, but redaction gets no
// hash from it (the token itself), and each load says so once.
TEST_F(GlobalConfigTest, NoTokenHashForRedactionWithTheTypeNone) {
  const std::string line = "token-redaction-hash-type is none";
  Apply(R"({"session-key-hash-type":"none","token-redaction-hash-type":"none"})");
  EXPECT_EQ(sessionKeyHashFunc()("sid"), "sid");
  // The function for "none" is installed all the same; the empty result on the next line comes
  // from TokenRedactionHash, which does not hand the token back.
  EXPECT_EQ(tokenRedactionHashFunc(), &SessionKeyHashNone);
  EXPECT_EQ(TokenRedactionHash("tok"), "");
  EXPECT_EQ(logs_.Count(line), 1);
  Apply(R"({"token-redaction-hash-type":"none"})");
  // Counts add up, as the log is not cleared between the updates: one line per load with "none",
  // and still two after the md5 load below.
  EXPECT_EQ(logs_.Count(line), 2);
  Apply(R"({"token-redaction-hash-type":"md5"})");
  EXPECT_EQ(TokenRedactionHash("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(logs_.Count(line), 2);
}

// A plain TEST without the fixture, because these functions are called directly and no
// configuration is involved.
TEST(KeyHashTest, Digests) {
  EXPECT_EQ(SessionKeyHashSha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SessionKeyHashMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Hex text has two characters per byte: 48 bytes give 96, and 64 bytes give 128 on the next
  // line.
  EXPECT_EQ(SessionKeyHashSha384("abc").size(), 96u);
  EXPECT_EQ(SessionKeyHashSha512("abc").size(), 128u);
  // This hash is written as a decimal number, not as hex. For empty input it is the 64-bit FNV
  // offset basis.
  EXPECT_EQ(SessionKeyHashFnv1a(""), "14695981039346656037");
  EXPECT_EQ(SessionKeyHashFnv1a("a"), "12638187200555641996");
  EXPECT_EQ(SessionKeyHashNone("k"), "k");
  // The lookup reports an unknown name with a null pointer, which the update relies on to choose
  // its fallback.
  EXPECT_EQ(KeyHashFuncByName("SHA256"), nullptr);
}

}  // namespace
}  // namespace dorrik

namespace dorrik {
namespace {

// The updates run on top of each other without a reset, going on, off, on, off, so each result
// must come from its own policy and not from a value left behind.
TEST_F(GlobalConfigTest, DeepParseSwitchFollowsEveryGlobalUpdate) {
  auto apply = [](const std::string& smart) {
    EXPECT_TRUE(UpdateGlobalPolicy(*PolicyObject("global", "{\"globalconfig\": {}, \"smartdetection\": " + smart + "}")));
    return DeepParseEnabled();
  };
  EXPECT_TRUE(apply(R"({"deepParseEnabled": "yes"})"));
  EXPECT_TRUE(logs_.Has("Deep parse enabled by policy"));
  EXPECT_FALSE(apply(R"({"deepParseEnabled": true})"));  // only the text "yes" turns it on
  EXPECT_TRUE(apply(R"({"deepParseEnabled": "yes"})"));
  // A missing key turns the switch off even though the update before had turned it on.
  EXPECT_FALSE(apply("{}"));
}

}  // namespace
}  // namespace dorrik
