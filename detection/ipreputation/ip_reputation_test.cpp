#include "detection/ipreputation/ip_reputation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/stats/country_stats.h"
#include "core/stats/stats_records.h"
#include "pipeline/modules/reputation_rule_ids.h"
#include "record/findings.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;

// A policy tree with the three country files and the reputation list.
class IpReputationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ipreputation_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ipreputation/geoip");
    Write("ipreputation/geoip/GeoLite2-Country-Locations-en.csv",
          "geoname_id,locale_code,continent_code,continent_name,country_iso_code,country_name,is_in_european_union\n"
          "900001,en,EU,Europe,RU,\"Ruritania\",0\n"
          "900002,en,EU,Europe,GR,Grand Fenwick,0\n"
          "900003,en,EU,Europe,SY\n");  // short: skipped
    Write("ipreputation/geoip/GeoLite2-Country-Blocks-IPv4.csv",
          "network,geoname_id,registered_country_geoname_id,represented_country_geoname_id\n"
          "203.0.113.0/24,900001,900001,\n"
          "198.18.0.0/15,900002,900002,\n"
          "192.0.2.0/24,,900001,\n");
    Write("ipreputation/geoip/GeoLite2-Country-Blocks-IPv6.csv",
          "network,geoname_id,registered_country_geoname_id\n"
          "2001:db8:aaaa::/48,900001,900001\n");
    Write("ipreputation/ip_blacklist.data", "10.1.2.3\n 2001:db8::/32 \r\n\n203.0.113.77\n::ffff:192.0.2.44\n198.51.100.7");
    ResetIpReputationForTest();
    IPReputationStats.Clear();
    GeoIPCountryStats.Clear();
  }
  void TearDown() override {
    ResetIpReputationForTest();
    fs::remove_all(dir_);
  }

  void Write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  std::shared_ptr<SystemPolicyObject> Global(const std::string& ip_reputation, const std::string& geo_location) {
    std::string json = R"({"localpolicydir": ")" + dir_.string() + "/\"";
    if (!ip_reputation.empty()) json += R"(, "ip_reputation": )" + ip_reputation;
    if (!geo_location.empty()) json += R"(, "geo_location": )" + geo_location;
    return testing::PolicyObject("global", json + "}");
  }
  // Both kinds on, both blocking.
  std::shared_ptr<SystemPolicyObject> BlockingGlobal() {
    return Global(R"({"action": "ModuleActionBlock", "enabled": "yes"})",
                  R"({"action": "ModuleActionBlock", "enabled": "yes", "country-name": ["RURITANIA", 7]})");
  }

  static const treeMetaDataType* Lookup(std::string_view ip) {
    NormalizedMsgInfo rec;
    rec.DownstreamL3L4.SourceIP = std::string(ip);
    return actionGeoIP(rec, *IpReputationState()).second;
  }

  fs::path dir_;
};

TEST_F(IpReputationTest, TreeFromListAndCountries) {
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(*BlockingGlobal()));
  struct Case {
    const char* ip;
    bool found, bad, blocked;
    const char* country;
  } cases[] = {
      {"10.1.2.3", true, true, false, ""},             // a single address is a /32
      {"10.1.2.4", false, false, false, ""},
      {"2001:db8:1::9", true, true, false, ""},        // a network keeps its prefix
      {"2001:db8:aaaa::1", true, false, true, "ruritania"},  // the longer country network wins
      {"203.0.113.9", true, false, true, "ruritania"},
      {"203.0.113.77", true, true, true, "ruritania"},  // listed inside a blocked country
      {"::ffff:203.0.113.9", true, false, true, "ruritania"},  // mapped addresses count as IPv4
      {"192.0.2.44", true, true, false, ""},           // listed in mapped form; no geoname id on its block
      {"198.51.100.7", true, true, false, ""},         // last line without a line feed
      {"198.18.0.1", false, false, false, ""},         // a country nobody blocks
      {"not an address", false, false, false, ""},
  };
  for (const auto& c : cases) {
    const treeMetaDataType* v = Lookup(c.ip);
    ASSERT_EQ(v != nullptr, c.found) << c.ip;
    if (!v) continue;
    EXPECT_EQ(v->badIPReputation, c.bad) << c.ip;
    EXPECT_EQ(v->blockedCountry, c.blocked) << c.ip;
    EXPECT_EQ(v->countryName, c.country) << c.ip;
    if (c.blocked) {
      EXPECT_EQ(v->countryCode, "RU") << c.ip;
    }
  }
  EXPECT_EQ(GeoIPCountryStats.Get("ruritania"), 4u);
  const auto& state = *IpReputationState();
  EXPECT_EQ(state.ipReputationRuleID, 910110u);
  EXPECT_EQ(state.geoLocationRuleID, 910100u);
  EXPECT_EQ(GetReputationRuleIds().ipReputation, 910110u);
  EXPECT_EQ(GetReputationRuleIds().geoLocation, 910100u);
}

TEST_F(IpReputationTest, BadListLineKeepsTheOldTree) {
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(*BlockingGlobal()));
  Write("ipreputation/ip_blacklist.data", "10.9.9.9\n10.1.2\n");
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_FALSE(ipReputationGlobalPolicyUpdate(*BlockingGlobal()));
  log::SetOutputForTest(nullptr);
  auto logged = [&](std::string_view text) {
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("Invalid IP/CIDR in IP Reputation file:10.1.2"));
  EXPECT_TRUE(logged("There was an error processing IP Reputation File"));
  ASSERT_NE(Lookup("10.1.2.3"), nullptr);  // the old tree
  EXPECT_EQ(Lookup("10.9.9.9"), nullptr);

  fs::remove(dir_ / "ipreputation/ip_blacklist.data");
  EXPECT_FALSE(ipReputationGlobalPolicyUpdate(*BlockingGlobal()));
  EXPECT_EQ(Get(IPReputationStats.OpenFileFailed), 1u);
  EXPECT_NE(Lookup("10.1.2.3"), nullptr);
}

TEST_F(IpReputationTest, DisabledKindsAndMissingGeoFiles) {
  // Geo off globally: no country network, even for an application that
  // enables geo.
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(*Global(R"({"action": "ModuleActionBlock", "enabled": "yes"})",
                                                     R"({"action": "ModuleActionBlock", "country-name": ["ruritania"]})")));
  EXPECT_EQ(Lookup("203.0.113.9"), nullptr);
  ASSERT_NE(Lookup("203.0.113.77"), nullptr);
  EXPECT_FALSE(Lookup("203.0.113.77")->blockedCountry);

  // The list off globally: countries only, and a missing list is no error.
  fs::remove(dir_ / "ipreputation/ip_blacklist.data");
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(
      *Global(R"({"action": "ModuleActionBlock"})", R"({"action": "ModuleActionLog", "enabled": "yes", "country-name": ["ruritania"]})")));
  EXPECT_EQ(Lookup("10.1.2.3"), nullptr);
  EXPECT_NE(Lookup("203.0.113.9"), nullptr);

  // A missing blocks file is counted; the other one still loads.
  fs::remove(dir_ / "ipreputation/geoip/GeoLite2-Country-Blocks-IPv6.csv");
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(*Global("", R"({"enabled": "yes", "country-name": ["ruritania"]})")));
  EXPECT_EQ(Get(IPReputationStats.GeoIPv6ProcessFileFailed), 1u);
  EXPECT_EQ(Get(IPReputationStats.OpenFileFailed), 1u);
  EXPECT_NE(Lookup("203.0.113.9"), nullptr);
  EXPECT_EQ(Lookup("2001:db8:aaaa::1"), nullptr);

  // A bad network stops its file.
  Write("ipreputation/geoip/GeoLite2-Country-Blocks-IPv4.csv", "203.0.113.0/24,900001\n300.1.1.0/24,900001\n198.18.0.0/15,900001\n");
  ASSERT_TRUE(ipReputationGlobalPolicyUpdate(*Global("", R"({"enabled": "yes", "country-name": ["ruritania"]})")));
  EXPECT_EQ(Get(IPReputationStats.GeoIPv4ProcessFileFailed), 1u);
  EXPECT_NE(Lookup("203.0.113.9"), nullptr);
  EXPECT_EQ(Lookup("198.18.0.1"), nullptr);
}

TEST_F(IpReputationTest, ActionsAndRuleIds) {
  struct Case {
    const char* what;
    std::string ip_reputation, geo_location;
    ModuleAction ip_action, geo_action;
    uint64_t ip_rule, geo_rule;
  } cases[] = {
      {"defaults", R"({"action": "ModuleActionLog"})", R"({"action": "ModuleActionBlock", "country-name": []})",
       ModuleAction::Log, ModuleAction::Block, 910110, 910100},
      {"policyruleid with action", R"({"action": "ModuleActionBlock", "policyruleid": "123"})",
       R"({"action": "ModuleActionLog", "policyruleid": "456", "country-name": ["x"]})", ModuleAction::Block,
       ModuleAction::Log, 123, 456},
      // Without "action" the reputation id stays; without "country-name"
      // the geo id stays.
      {"policyruleid without action", R"({"policyruleid": "77"})", R"({"action": "ModuleActionBlock", "policyruleid": "88"})",
       ModuleAction::Ignore, ModuleAction::Block, 123, 456},
      {"ids that do not read", R"({"action": "Detection", "policyruleid": "x1"})",
       R"({"action": "Enforcement", "policyruleid": "-4", "country-name": []})", ModuleAction::Log,
       ModuleAction::NoSimulationModeAction, 0, 0},
      {"wrong types are ignored", R"({"action": 5, "policyruleid": 9})", R"({"action": ["x"], "country-name": "x"})",
       ModuleAction::Ignore, ModuleAction::Ignore, 0, 0},
      {"null objects", "null", "null", ModuleAction::Ignore, ModuleAction::Ignore, 0, 0},
      {"absent objects", "", "", ModuleAction::Ignore, ModuleAction::Ignore, 0, 0},
  };
  for (const auto& c : cases) {
    auto global = Global(c.ip_reputation, c.geo_location);
    // Geo is parsed only while it is on globally.
    global->Obj["global.geo_location.enabled"] = "yes";
    ipReputationGlobalPolicyUpdate(*global);
    const auto& s = *IpReputationState();
    EXPECT_EQ(s.ipReputationAction, c.ip_action) << c.what;
    EXPECT_EQ(s.geoLocationAction, c.geo_action) << c.what;
    EXPECT_EQ(s.ipReputationRuleID, c.ip_rule) << c.what;
    EXPECT_EQ(s.geoLocationRuleID, c.geo_rule) << c.what;
  }
}

TEST_F(IpReputationTest, AppPolicy) {
  struct Case {
    const char* json;
    bool ip, geo;
  } cases[] = {
      {R"({"ip_reputation": {"enabled": "yes"}, "geo_location": {"enabled": "yes"}})", true, true},
      {R"({"ip_reputation": {"enabled": "YES"}, "geo_location": {"enabled": true}})", false, false},
      {R"({"ip_reputation": {"enabled": "yes"}})", true, false},
      {R"({"geo_location": {"enabled": "yes"}, "ip_reputation": null})", false, true},
  };
  for (const auto& c : cases) {
    auto app = ipReputationAppPolicyUpdate(*testing::PolicyObject("shop", c.json));
    EXPECT_EQ(app.IpReputationEnabled, c.ip) << c.json;
    EXPECT_EQ(app.GeoLocationEnabled, c.geo) << c.json;
  }
}

// The vote and the findings for each kind of hit, with the application's
// two switches and the global actions.
TEST_F(IpReputationTest, VoteTable) {
  using A = ModuleAction;
  struct Case {
    const char* ip;
    bool app_ip, app_geo;
    A ip_action, geo_action;
    A want;
    std::vector<uint64_t> rules;  // findings in order
  } cases[] = {
      {"10.1.2.3", true, true, A::Block, A::Block, A::Block, {910110}},
      {"10.1.2.3", true, true, A::Log, A::Block, A::Log, {910110}},
      {"10.1.2.3", true, true, A::Ignore, A::Block, A::Ignore, {}},
      {"10.1.2.3", false, true, A::Block, A::Block, A::Ignore, {}},
      {"203.0.113.9", true, true, A::Block, A::Block, A::Block, {910100}},
      {"203.0.113.9", true, true, A::Block, A::Log, A::Log, {910100}},
      {"203.0.113.9", true, false, A::Block, A::Block, A::Ignore, {}},
      {"203.0.113.9", true, true, A::Block, A::SkipAndBlock, A::SkipAndBlock, {910100}},
      // Listed and in a blocked country: the list decides, unless it only
      // logs and the country blocks.
      {"203.0.113.77", true, true, A::Block, A::Log, A::Block, {910110, 910100}},
      {"203.0.113.77", true, true, A::Log, A::Block, A::Block, {910110, 910100}},
      {"203.0.113.77", true, true, A::Ignore, A::Block, A::Ignore, {910100}},
      {"203.0.113.77", true, false, A::Log, A::Block, A::Log, {910110}},
      // The list off for the application: the country decides alone.
      {"203.0.113.77", false, true, A::Block, A::Block, A::Block, {910100}},
      {"203.0.113.77", false, true, A::Block, A::Log, A::Log, {910100}},
      {"198.18.0.1", true, true, A::Block, A::Block, A::Ignore, {}},
  };
  auto word = [](A a) {
    switch (a) {
      case A::Block: return "ModuleActionBlock";
      case A::Log: return "ModuleActionLog";
      case A::SkipAndBlock: return "ModuleActionSkipAndBlock";
      default: return "ModuleActionIgnore";
    }
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(ipReputationGlobalPolicyUpdate(
        *Global(std::string(R"({"enabled": "yes", "action": ")") + word(c.ip_action) + "\"}",
                std::string(R"({"enabled": "yes", "country-name": ["ruritania"], "action": ")") + word(c.geo_action) + "\"}")));
    NormalizedMsgInfo rec;
    rec.ValidHTTPReq = true;
    rec.DownstreamL3L4.SourceIP = c.ip;
    const IpGeoReputationPerAppPolicyObjType app{c.app_ip, c.app_geo};
    EXPECT_EQ(ipReputationDataHandler(rec, &app).action, c.want) << c.ip << " " << c.app_ip << c.app_geo << " "
                                                                 << word(c.ip_action) << " " << word(c.geo_action);
    std::vector<uint64_t> rules;
    for (const auto& f : rec.WAFMatchedRules) {
      rules.push_back(f.ModsecRuleID);
      EXPECT_EQ(f.PolicyRuleID, f.ModsecRuleID);
      EXPECT_EQ(f.RuleDecision, 19);
      EXPECT_EQ(f.AuditLog, f.ModsecRuleID == 910110 ? IpReputationAuditText(910110) : GeoLocationAuditText(910100, "RU"));
    }
    EXPECT_EQ(rules, c.rules) << c.ip << " " << c.app_ip << c.app_geo << " " << word(c.ip_action) << " "
                              << word(c.geo_action);
  }

  // No policy object, an invalid request, both switches off.
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.DownstreamL3L4.SourceIP = "10.1.2.3";
  EXPECT_EQ(ipReputationDataHandler(rec, nullptr).action, A::Ignore);
  const IpGeoReputationPerAppPolicyObjType off{false, false};
  EXPECT_EQ(ipReputationDataHandler(rec, &off).action, A::Ignore);
  EXPECT_EQ(Get(IPReputationStats.IpCheckAppDisabled), 1u);
  rec.ValidHTTPReq = false;
  const IpGeoReputationPerAppPolicyObjType on{true, true};
  EXPECT_EQ(ipReputationDataHandler(rec, &on).action, A::Ignore);
  EXPECT_TRUE(rec.WAFMatchedRules.empty());
}

TEST_F(IpReputationTest, NoTreeBeforeTheFirstUpdate) {
  NormalizedMsgInfo rec;
  rec.ValidHTTPReq = true;
  rec.DownstreamL3L4.SourceIP = "10.1.2.3";
  const IpGeoReputationPerAppPolicyObjType on{true, true};
  EXPECT_EQ(ipReputationDataHandler(rec, &on).action, ModuleAction::Ignore);
  EXPECT_EQ(Get(IPReputationStats.RadixTreeReadError), 1u);
}

TEST(IpReputationTextTest, AuditTexts) {
  EXPECT_EQ(IpReputationAuditText(910110),
            "ModSecurity: Warning. Client IP in IP Reputation Blacklist [id \"910110\"] [rev \"\"] [msg \"Client IP has "
            "a Bad IP Reputation\"] [data \"\"] [severity \"1\"] [ver \"\"]");
  EXPECT_EQ(GeoLocationAuditText(910100, "RU"),
            "ModSecurity: Warning. Matched \"Operator `Within' with parameter `UA ID YU LT EG RO BG TR RU PK MY CN' "
            "against variable `GEO:COUNTRY_CODE' (Value: `RU' ) [id \"910100\"] [rev \"\"] [msg \"Client IP is from a "
            "HIGH Risk Country Location\"] [data \"\"] [severity \"1\"] [ver \"\"]");
}

}  // namespace
}  // namespace dorrik
