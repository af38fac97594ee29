/*
 * Checks the allow-list record from policy JSON to lookup result. The tests parse small JSON texts
 * or fill the sets directly, then compare lookups, set sizes or rendered text. The loader inputs
 * mix good entries with malformed ones, because a loader must skip the bad ones, keep the rest and
 * still return true.
 */
#include "pipeline/allowlist/whitelist_config.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace dorrik {
namespace {

boost::json::value J(const char* text) { return boost::json::parse(text); }

TEST(WhitelistConfigTest, RuleAndApiRuleLoaders) {
  WhitelistConfigType wl;
  // Only two ids survive: x12 and -5 are not unsigned decimals, 7 is a JSON number and not a text,
  // and 18446744073709551616 is 2^64, one more than uint64_t can hold.
  EXPECT_TRUE(WhiteListLoadRuleCfg(wl, J(R"(["942100", "x12", "-5", 7, "18446744073709551616", "920350"])")));
  EXPECT_EQ(wl.Rule, (WhitelistConfigType::RuleSet{942100, 920350}));
  EXPECT_TRUE(WhiteListLoadRuleCfg(wl, J(R"(["1"])")));  // adds to what is there
  EXPECT_TRUE(IsRuleWhitelisted(wl, 1));
  EXPECT_FALSE(IsRuleWhitelisted(wl, 2));
  EXPECT_TRUE(WhiteListLoadRuleCfg(wl, J(R"({"not":"a list"})")));

  // The key "bad" does not parse, the 3 is no text and 920350 carries a text where a list is
  // needed, so only rules 942100 and 1 are loaded.
  EXPECT_TRUE(WhiteListLoadAPIRuleCfg(
      wl, J(R"({"942100": ["GET /a", "POST /b", 3], "bad": ["GET /a"], "920350": "GET /c", "1": ["GET /a"]})")));
  struct Case {
    const char* api;
    uint64_t rule;
    bool want;
  } cases[] = {
      {"GET /a", 942100, true}, {"POST /b", 942100, true}, {"GET /a", 1, true},
      {"GET /b", 942100, false}, {"GET /c", 920350, false}, {"GET /a", 920350, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAPIRuleWhitelisted(wl, c.api, c.rule), c.want) << c.api << c.rule;
  // GET /a, holding 942100 and 1, and POST /b, holding 942100.
  EXPECT_EQ(wl.APIRule.size(), 2u);
}

// A rule excused everywhere is excused for every API; one excused for an
// API only there.
TEST(WhitelistConfigTest, RuleWhitelistedEverywhereOrForItsApi) {
  WhitelistConfigType wl;
  wl.Rule = {1};
  wl.APIRule["GET /a"] = {2};
  struct Case {
    const char* api;
    uint64_t rule;
    bool want;
  } cases[] = {
      {"GET /a", 1, true}, {"GET /other", 1, true}, {"GET /a", 2, true},
      {"GET /b", 2, false}, {"get /a", 2, false}, {"GET /a", 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleWhitelisted(wl, c.api, c.rule), c.want) << c.api << " " << c.rule;
}

TEST(WhitelistConfigTest, ApiAndRelationshipLoaders) {
  // Two of the five entries have a text route; the numeric route, the bare text and the object
  // without a route are skipped.
  const auto apis = J(R"([{"route":"GET /health"}, {"route": 5}, "GET /x", {"other":"y"}, {"route":"POST /login"}])");
  WhitelistConfigType wl;
  EXPECT_TRUE(WhiteListLoadAPICfg(wl, apis, AllowListOptions{}));
  EXPECT_TRUE(IsAPIWhitelisted(wl, "GET /health"));
  EXPECT_TRUE(IsAPIWhitelisted(wl, "POST /login"));
  EXPECT_FALSE(IsAPIWhitelisted(wl, "GET /x"));
  EXPECT_FALSE(IsAPIWhitelisted(wl, "get /health"));  // exact comparison
  EXPECT_EQ(wl.API.size(), 2u);

  WhitelistConfigType off;
  EXPECT_TRUE(WhiteListLoadAPICfg(off, apis, AllowListOptions{.disableApiOnlyWhitelisting = true}));
  EXPECT_TRUE(off.API.empty());

  EXPECT_TRUE(WhiteListLoadRelationshipIdCfg(wl, J(R"(["r1", 2, "r2"])")));
  EXPECT_TRUE(IsRelationShipWhitelisted(wl, "r1"));
  EXPECT_TRUE(IsRelationShipWhitelisted(wl, "r2"));
  EXPECT_FALSE(IsRelationShipWhitelisted(wl, "2"));
}

TEST(WhitelistConfigTest, JsonFormAndInit) {
  WhitelistConfigType wl;
  EXPECT_EQ(boost::json::serialize(WhitelistConfigToJson(wl)), "{}");
  WhiteListLoadRuleCfg(wl, J(R"(["5"])"));
  WhiteListLoadAPIRuleCfg(wl, J(R"({"6": ["GET /a"]})"));
  wl.Header.insert("X-Api-Key");
  // operator[] creates an entry with an empty list, so Param is not empty here and the check after
  // WhiteListInit proves that it was cleared.
  wl.Param["*"];  // never shown
  EXPECT_EQ(boost::json::serialize(WhitelistConfigToJson(wl)),
            R"({"Rule":{"5":true},"APIRule":{"GET /a":{"6":true}},"WLHeaders":{"X-Api-Key":true}})");
  WhiteListInit(wl);
  EXPECT_TRUE(wl.Rule.empty() && wl.APIRule.empty() && wl.Header.empty() && wl.Param.empty());
}

TEST(WhitelistConfigTest, PolicyValueText) {
  EXPECT_EQ(PolicyValueText(J(R"(["a", "b", 3])")), "[a b 3]");
  // Keys come out sorted although z is written first in the input.
  EXPECT_EQ(PolicyValueText(J(R"({"z": ["x"], "a": true})")), "map[a:true z:[x]]");
  EXPECT_EQ(PolicyValueText(J("null")), "<nil>");
}

}  // namespace
}  // namespace dorrik
