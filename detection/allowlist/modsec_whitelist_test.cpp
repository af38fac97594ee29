/*
 * These tests build allow-list sets from small "waf" objects and check what the firewall's tests
 * answer for hand-made requests, findings and match data. Build takes the path an application
 * policy takes, through ModsecWhitelistConfigInit, while two loader calls go straight to
 * WhiteLoadWLValues. Rec and Finding fill just the fields that the allow-list tests are given
 * here. WAFStats and the log settings outlive a single test, so a test that checks counters clears
 * them first and the one that captures the log restores it.
 */
#include "detection/allowlist/modsec_whitelist.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <boost/json/parse.hpp>

#include "core/config/config_test_util.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"
#include "record/findings.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

using brackwin::variables::RuleVariable;
namespace v = brackwin::variables;

// An application whose "waf" object carries every allow-list kind.
std::shared_ptr<ModsecWhitelist> Build(const std::string& waf, AllowListOptions options = {}) {
  // The text is spliced in without quotes, so `waf` has to be a complete JSON value of its own.
  auto app = testing::PolicyObject("shop", R"({"waf": )" + waf + "}");
  return ModsecWhitelistConfigInit(*app, options);
}

// "nope" is there to be dropped: the rule set is expected to hold 942100 alone, with no failure
// counted.
const char* kWaf = R"({
  "enabled": "yes",
  "whitelisted-rules": ["942100", "nope"],
  "whitelisted-rule-api": {"920350": ["GET /items"]},
  "whitelisted-apis": [{"route": "GET /health"}],
  "whitelisted-headers": ["x-api-key", "user-agent"],
  "whitelisted-parameters-base64": {"*": ["XmlkJA==", "XnRva2VuJA=="], "GET /items": ["Xngk"]},
  "whitelisted-values-base64": {"*": ["XnNhZmU="]}
})";

// Query and raw URI are set independently, so a case can pair a query with a raw path that does
// not contain it.
NormalizedMsgInfo Rec(std::string api, std::string query = "", std::string raw_uri = "/items") {
  NormalizedMsgInfo rec;
  rec.APIString = std::move(api);
  rec.HTTPReq.Query = std::move(query);
  rec.HTTPReq.RawUri = std::move(raw_uri);
  return rec;
}

WAFMatchedRuleType Finding(uint64_t id) {
  WAFMatchedRuleType f;
  f.ModsecRuleID = id;
  return f;
}

TEST(ModsecWhitelistTest, LoadsEveryListOfTheWafObject) {
  // The counters are shared by the whole process, and the exact counts below hold only from zero.
  WAFStats.Clear();
  auto wl = Build(kWaf);
  EXPECT_EQ(wl->WL.Rule, (WhitelistConfigType::RuleSet{942100}));
  // The loader stores canonical names: "x-api-key" in the object comes back as "X-Api-Key".
  EXPECT_EQ(wl->WL.Header, (std::set<std::string, std::less<>>{"User-Agent", "X-Api-Key"}));
  // The pieces of one key are one alternation.
  ASSERT_EQ(wl->WL.Param.at("*").size(), 1u);
  EXPECT_EQ(wl->WL.Param.at("*")[0]->pattern(), "^id$|^token$");
  EXPECT_EQ(Get(WAFStats.WhiteListPolicyFailed), 0u);

  // Each rule or API test is called once with a listed subject and once with an unlisted one, so a
  // counter of 1 shows that refusals are not counted.
  const NormalizedMsgInfo health = Rec("GET /health"), items = Rec("GET /items"), other = Rec("POST /x");
  EXPECT_TRUE(ModsecIsAPIWhitelisted(health, wl.get()));
  EXPECT_FALSE(ModsecIsAPIWhitelisted(items, wl.get()));
  EXPECT_TRUE(ModsecIsRuleIDWhitelisted(other, Finding(942100), wl.get()));
  EXPECT_FALSE(ModsecIsRuleIDWhitelisted(other, Finding(942101), wl.get()));
  EXPECT_TRUE(ModsecIsAPIRuleWhitelisted(items, Finding(920350), wl.get()));
  EXPECT_FALSE(ModsecIsAPIRuleWhitelisted(other, Finding(920350), wl.get()));
  EXPECT_EQ(Get(WAFStats.BypassDueToAPI), 1u);
  EXPECT_EQ(Get(WAFStats.BypassDueToRuleID), 1u);
  EXPECT_EQ(Get(WAFStats.BypassDueToAPIRule), 1u);

  // No allow-lists: every test answers no.
  EXPECT_FALSE(ModsecIsAPIWhitelisted(health, nullptr));
  EXPECT_FALSE(ModsecIsAPIRuleWhitelisted(items, Finding(920350), nullptr));
  EXPECT_FALSE(ModsecIsHeaderWhitelisted(items, "X-Api-Key", nullptr, {}));
}

TEST(ModsecWhitelistTest, HeaderParamAndValueTests) {
  auto wl = Build(kWaf);
  const NormalizedMsgInfo items = Rec("GET /items"), other = Rec("POST /x");
  const ModsecWhitelistTestOptions on{}, off{.disableHeaderParamWhitelisting = true};
  // The calls run while the array is filled; the loop below only compares. "x-api-key" answers no
  // because the header lookup is exact and expects the canonical name from its caller. The two
  // long values sit on either side of maxWhitelistValueLength: 4 + 1019 = 1023 bytes may still be
  // excused, 4 + 1020 = 1024 may not, although both begin alike.
  struct Case {
    const char* what;
    bool got;
    bool want;
  } cases[] = {
      {"header canonical", ModsecIsHeaderWhitelisted(items, "X-Api-Key", wl.get(), on), true},
      {"header as sent", ModsecIsHeaderWhitelisted(items, "x-api-key", wl.get(), on), false},
      {"header switched off", ModsecIsHeaderWhitelisted(items, "X-Api-Key", wl.get(), off), false},
      {"param * list", ModsecIsParamWhitelisted(other, "token", wl.get(), on), true},
      {"param anchored", ModsecIsParamWhitelisted(other, "tokens", wl.get(), on), false},
      {"param API list", ModsecIsParamWhitelisted(items, "x", wl.get(), on), true},
      {"param other API", ModsecIsParamWhitelisted(other, "x", wl.get(), on), false},
      {"param switched off", ModsecIsParamWhitelisted(other, "id", wl.get(), off), false},
      {"value", ModsecIsValueWhitelisted(other, "safe-text", wl.get(), on), true},
      {"value unlisted", ModsecIsValueWhitelisted(other, "unsafe", wl.get(), on), false},
      {"value switched off", ModsecIsValueWhitelisted(other, "safe", wl.get(), off), false},
      {"value 1023 bytes", ModsecIsValueWhitelisted(other, "safe" + std::string(1019, 'a'), wl.get(), on), true},
      {"value 1024 bytes", ModsecIsValueWhitelisted(other, "safe" + std::string(1020, 'a'), wl.get(), on), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // The lower-level functions have to accept a null list too, without relying on the firewall's
  // tests to catch it.
  EXPECT_FALSE(IsValueWhitelisted(nullptr, "GET /items", "safe"));
  EXPECT_FALSE(IsParamWhitelisted(nullptr, "GET /items", "id"));
}

TEST(ModsecWhitelistTest, BadPiecesAndExpressions) {
  WAFStats.Clear();
  // A piece that is not base64 counts a failure; the key's other pieces
  // still make its expression. An expression that does not compile is
  // dropped alone.
  auto wl = Build(R"({"whitelisted-parameters-base64": {"*": ["XmlkJA==", "%%%", "XnRva2VuJA=="], "GET /a": ["W2JhZA=="]},
                      "whitelisted-values-base64": {"*": "not a list"}})");
  // Of the three faults in this object only "%%%" counts. The expression that does not compile and
  // the "*" entry that is not a list leave the counter alone.
  EXPECT_EQ(Get(WAFStats.WhiteListPolicyFailed), 1u);
  ASSERT_EQ(wl->WL.Param.at("*").size(), 1u);
  EXPECT_EQ(wl->WL.Param.at("*")[0]->pattern(), "^id$|^token$");
  // The key must be absent altogether, not present with an empty list.
  EXPECT_EQ(wl->WL.Param.count("GET /a"), 0u);
  EXPECT_TRUE(wl->WL.Values.empty());

  // A key loaded twice gets a second expression.
  WhitelistConfigType twice;
  // The loaders append to what the record holds, so a second call must not replace the first
  // expression.
  EXPECT_TRUE(WhiteLoadWLValues(twice, boost::json::parse(R"({"*": ["XmlkJA=="]})")));
  EXPECT_TRUE(WhiteLoadWLValues(twice, boost::json::parse(R"({"*": ["Xngk"]})")));
  EXPECT_EQ(twice.Values.at("*").size(), 2u);
  // "GET /" has no list of its own, so the answer comes from "*", and from its second expression:
  // the search must not stop at the first one.
  EXPECT_TRUE(IsValueWhitelisted(&twice, "GET /", "x"));
}

TEST(ModsecWhitelistTest, ApiOnlySwitchAndMissingWafObject) {
  // The switch empties the API list alone; rule ids still load.
  auto wl = Build(kWaf, AllowListOptions{.disableApiOnlyWhitelisting = true});
  EXPECT_TRUE(wl->WL.API.empty());
  EXPECT_FALSE(wl->WL.Rule.empty());
  // Without a "waf" object the result is still a set, with empty lists, and not a null pointer.
  auto none = ModsecWhitelistConfigInit(*testing::PolicyObject("shop", R"({"openapispec": {}})"), {});
  EXPECT_TRUE(none->WL.Rule.empty() && none->WL.Param.empty());
}

TEST(ModsecWhitelistTest, MatchDatum) {
  // Only the names id and token are allow-listed for every API.
  auto only_id = Build(R"({"whitelisted-parameters-base64": {"*": ["XmlkJA==", "XnRva2VuJA=="]}})");
  // id and x.
  auto both = Build(R"({"whitelisted-parameters-base64": {"*": ["XmlkJA==", "Xngk"]},
                        "whitelisted-values-base64": {"*": ["XnNhZmU="]}})");
  // Several rows carry "?" as the matched value to show that the names come from the request's
  // query and not from the datum. In "%69d=1&x" the first name unescapes to id and the second has
  // no "=", and both count. A query without names, such as "&&", excuses nothing, and neither does
  // one with a semicolon or a broken escape. A ".." in the raw URI rules out the URI match but not
  // the query string match.
  struct Case {
    const char* what;
    const ModsecWhitelist* wl;
    std::string query;
    std::string raw_uri;
    brackwinMatchData datum;
    bool want;
  } cases[] = {
      {"uri, one of two names listed", only_id.get(), "id=1&x=2", "/items", {"", "/items?id=1&x=2", v::RequestUri}, false},
      {"uri, both names listed", both.get(), "id=1&x=2", "/items", {"", "/items?id=1&x=2", v::RequestUri}, true},
      {"uri with ..", both.get(), "id=1&x=2", "/a/../items", {"", "/items?id=1&x=2", v::RequestUri}, false},
      {"query string ignores ..", both.get(), "id=1&x=2", "/a/../items", {"", "id=1&x=2", v::QueryString}, true},
      {"request line", both.get(), "x=1", "/items", {"", "GET /items?x=1", v::RequestLine}, true},
      {"raw uri", both.get(), "x=1&id=", "/items", {"", "/items?x=1&id=", v::RequestUriRaw}, true},
      {"escaped names", both.get(), "%69d=1&x", "/items", {"", "?", v::RequestUri}, true},
      {"semicolon", both.get(), "id=1;x=2", "/items", {"", "?", v::RequestUri}, false},
      {"bad escape", both.get(), "id=%zz", "/items", {"", "?", v::RequestUri}, false},
      {"no names", both.get(), "&&", "/items", {"", "?", v::RequestUri}, false},
      {"no query", both.get(), "", "/items", {"", "/items", v::RequestUri}, false},
      {"other variable", both.get(), "id=1", "/items", {"", "id=1", v::RequestBody}, false},
      {"keyed datum, name listed", both.get(), "", "/items", {"x", "<script>", v::Args}, true},
      {"keyed datum, value listed", both.get(), "", "/items", {"q", "safe", v::Args}, true},
      {"keyed datum, neither", both.get(), "id=1", "/items", {"q", "1 or 1=1", v::Args}, false},
      {"no allow-lists", nullptr, "id=1", "/items", {"", "id=1", v::QueryString}, false},
  };
  for (const auto& c : cases) {
    // The API stays the same in every row, so only query, raw URI, datum and lists decide the
    // outcome.
    const NormalizedMsgInfo rec = Rec("GET /items", c.query, c.raw_uri);
    EXPECT_EQ(ModsecIsMatchDataWhitelisted(rec, c.datum, c.wl, {}), c.want) << c.what;
  }
}

// Request values carry credentials: while values are hidden the trace
// line shows only the length.
TEST(ModsecWhitelistTest, ValueTraceHidesTheValue) {
  auto wl = Build(kWaf);
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view line) { lines.emplace_back(line); });
  // The level is global, so it is saved here and put back before the assertions, which may leave
  // the test early.
  const log::Level before = log::CurrentLevel();
  log::SetLevel(log::Level::Trace);
  const NormalizedMsgInfo rec = Rec("GET /items");
  // The value is not on the list, and its 19 bytes are what the trace line must report in its
  // place.
  ModsecIsValueWhitelisted(rec, "Bearer secret-token", wl.get(), {.hideFieldValues = true});
  ModsecIsValueWhitelisted(rec, "safe-shown", wl.get(), {.hideFieldValues = false});
  log::SetLevel(before);
  // The sink captures `lines` by reference, so it has to go before that vector does.
  log::SetOutputForTest(nullptr);
  // One trace line per call, for a refusal as well as for a pass.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ModsecIsValueWhitelisted: API:GET /items value: (hidden, 19 bytes) NOT present in whitelist"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("value: safe-shown present in whitelist, bypassing"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace dorrik
