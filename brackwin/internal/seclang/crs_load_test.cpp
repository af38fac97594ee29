// The whole Core Rule Set, with the engine settings its regression corpus
// expects, loads into one engine instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "brackwin/internal/brackwinwaf/waf.h"
#include "brackwin/internal/seclang/parser.h"
#include "brackwin/internal/testing/corpus_gate.h"
#include "brackwin/waf.h"

namespace brackwin::seclang {
namespace {

namespace fs = std::filesystem;

// The order of the list is the load order: the regression setup, the rule set's own setup, then
// the rule files. The tests rely on the setup file being at the front.
std::vector<std::string> CrsFiles() {
  const fs::path crs = fs::path(DORRIK_CRS_DIR);
  std::vector<std::string> files = {std::string(DORRIK_CRS_REGRESSION_SETUP),
                                    (crs / "crs-setup.conf.example").string()};
  std::vector<std::string> rules;
  if (fs::is_directory(crs / "rules")) {
    for (const auto& e : fs::directory_iterator(crs / "rules")) {
      if (e.path().extension() == ".conf") rules.push_back(e.path().string());
    }
  }
  // directory_iterator returns entries in no specified order; sorting by path makes the load order
  // the same on each machine.
  std::sort(rules.begin(), rules.end());
  files.insert(files.end(), rules.begin(), rules.end());
  return files;
}

TEST(CoreRuleSet, LoadsWithoutError) {
  const auto files = CrsFiles();
  // Only the first file is probed to decide whether the rule set is there; the others are not
  // tested for existence here.
  if (!fs::exists(files.front())) BRACKWIN_RULE_SET_MISSING("no Core Rule Set at " + std::string(files.front()));
  brackwinwaf::WAF waf;
  Parser parser(waf, nullptr);
  const auto start = std::chrono::steady_clock::now();
  // The assertion stops at the first file that fails, because the checks below make sense only for
  // a complete load.
  for (const auto& f : files) ASSERT_EQ(parser.FromFile(f), "") << f;
  // The time is only printed; no limit is asserted, so a slow machine does not fail the test.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("loaded %zu rules from %zu files in %lld ms\n", waf.Rules.Count(), files.size(),
              static_cast<long long>(ms.count()));

  // A lower bound catches a load that lost many rules, yet lets the exact count change with the
  // rule set.
  EXPECT_GT(waf.Rules.Count(), 500u);
  EXPECT_EQ(waf.RuleEngine, types::RuleEngineDetectionOnly);
  EXPECT_EQ(waf.ArgumentLimit, 1000);
  // Every rule knows where it was written.
  for (const auto& r : waf.Rules.GetRules()) {
    EXPECT_FALSE(r->File_.empty()) << r->ID_;
    EXPECT_GT(r->Line_, 0) << r->ID_;
  }
  // One known rule ties the recorded file to the right name; the loop above shows only that the
  // name is not empty.
  const brackwinwaf::Rule* r = waf.Rules.FindByID(920100);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(r->File_.find("REQUEST-920-PROTOCOL-ENFORCEMENT.conf"), std::string::npos);
}

// The rule set leaves some cookies out of some rules (analytics cookies
// such as _ga, out of 941100 and 942421): that holds wherever the cookie
// stands in the header, while another cookie with the same value is judged.
TEST(CoreRuleSet, CookieExclusionsHoldForEveryCookie) {
  const auto files = CrsFiles();
  if (!fs::exists(files.front())) BRACKWIN_RULE_SET_MISSING("no Core Rule Set at " + std::string(files.front()));
  auto cfg = NewWAFConfig();
  // WithDirectivesFromFile returns the configuration to go on with, so the result has to be
  // assigned back.
  for (const auto& f : files) cfg = cfg->WithDirectivesFromFile(f);
  std::string err;
  auto waf = NewWAF(cfg, &err);
  ASSERT_NE(waf, nullptr) << err;
  // Each cookie gets its own transaction, so matches cannot leak from one case into the next. The
  // calls follow the order of a real request: connection, URI, headers, then the two processing
  // steps.
  auto fired = [&](const std::string& cookie) {
    auto* tx = waf->NewTransaction();
    tx->ProcessConnection("10.0.0.7", 40000, "10.0.0.1", 80);
    tx->ProcessURI("/index.html", "GET", "HTTP/1.1");
    tx->AddRequestHeader("Host", "example.com");
    tx->AddRequestHeader("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0");
    tx->AddRequestHeader("Accept", "text/html");
    tx->AddRequestHeader("Cookie", cookie);
    tx->ProcessRequestHeaders();
    tx->ProcessRequestBody();
    // The ids are copied into a set before Close, so the result does not depend on the
    // transaction, and a rule that matched twice counts once.
    std::set<int> ids;
    for (const auto& m : tx->MatchedRules()) ids.insert(m.Rule().ID());
    tx->Close();
    return ids;
  };
  const std::string attack = "<script>alert(1)</script>";
  // The first three cases put the excluded cookie first, last and in the middle, once without a
  // blank after the semicolon. The last two give the same value to another cookie; without them an
  // engine that never fired would pass.
  struct Case {
    std::string cookie;
    bool judged;  // 941100 and 942421 fire
  } cases[] = {
      {"_ga=" + attack + "; a=1", false},
      {"a=1; _ga=" + attack, false},
      {"a=1;_ga=" + attack + "; b=2", false},
      {"a=1; x=" + attack, true},
      {"x=" + attack + "; a=1", true},
  };
  for (const auto& c : cases) {
    const std::set<int> ids = fired(c.cookie);
    EXPECT_EQ(ids.count(941100), c.judged ? 1u : 0u) << c.cookie;
    EXPECT_EQ(ids.count(942421), c.judged ? 1u : 0u) << c.cookie;
  }
}

}  // namespace
}  // namespace brackwin::seclang
