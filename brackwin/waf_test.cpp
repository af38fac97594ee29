#include "brackwin/waf.h"

#include <gtest/gtest.h>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"

namespace brackwin {
namespace {

using brackwinwaf::testing::RuleBuilder;

TEST(WAFConfig, BuilderCopiesAndLeavesTheReceiverUnchanged) {
  auto base = NewWAFConfig();
  auto a = base->WithDirectives("SecRuleEngine On");
  auto b = a->WithRequestBodyAccess()->WithRequestBodyLimit(100);
  EXPECT_TRUE(base->rules.empty());
  EXPECT_EQ(a->rules.size(), 1u);
  EXPECT_FALSE(a->requestBodyAccess);
  EXPECT_TRUE(b->requestBodyAccess);
  EXPECT_EQ(b->requestBodyLimit, 100);
  EXPECT_EQ(b->WithRules(b, {}), b);
}

TEST(NewWAF, AppliesBodySettingsAndValidates) {
  std::string err;
  auto waf = NewWAF(NewWAFConfig()
                        ->WithRequestBodyAccess()
                        ->WithRequestBodyLimit(1000)
                        ->WithRequestBodyInMemoryLimit(1000)
                        ->WithResponseBodyMimeTypes({"text/html"}),
                    &err);
  ASSERT_NE(waf, nullptr) << err;
  EXPECT_TRUE(waf->Instance().RequestBodyAccess);
  EXPECT_EQ(waf->Instance().RequestBodyLimit, 1000);
  EXPECT_EQ(waf->Instance().ResponseBodyMimeTypes, std::vector<std::string>{"text/html"});

  EXPECT_EQ(NewWAF(NewWAFConfig()->WithRequestBodyLimit(brackwinwaf::kMaxBodyLimit + 1), &err), nullptr);
  EXPECT_EQ(err, "request body limit should be at most 1GB");
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithRequestBodyLimit(10)->WithRequestBodyInMemoryLimit(11), &err), nullptr);
  EXPECT_EQ(err, "request body limit should be at least the memory limit");
}

TEST(NewWAF, RulesAndParserErrors) {
  auto rule = [] { return RuleBuilder().Act("id", "7").Act("phase", "1").Act("deny").Build(); };
  std::string err;
  auto cfg = NewWAFConfig();
  cfg = cfg->WithRules(cfg, {rule});
  auto waf = NewWAF(cfg, &err);
  ASSERT_NE(waf, nullptr) << err;
  auto* tx = waf->NewTransaction();
  auto i = tx->ProcessRequestHeaders();
  ASSERT_TRUE(i);
  EXPECT_EQ(i->RuleID, 7);
  tx->Close();

  auto dup = cfg->WithRules(cfg, {rule});
  EXPECT_EQ(NewWAF(dup, &err), nullptr);
  EXPECT_EQ(err.rfind("invalid WAF config from rule: ", 0), 0u) << err;

  struct FailingParser : DirectiveParser {
    std::string FromString(std::string_view) override { return "bad directive"; }
    std::string FromFile(const std::string&) override { return "no such file"; }
  };
  SetDirectiveParserFactory([](brackwinwaf::WAF&, std::shared_ptr<const ReadFS>) {
    return std::make_unique<FailingParser>();
  });
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectivesFromFile("x.conf"), &err), nullptr);
  EXPECT_EQ(err, "invalid WAF config from file: no such file");
  EXPECT_EQ(NewWAF(NewWAFConfig()->WithDirectives("Sec"), &err), nullptr);
  EXPECT_EQ(err, "invalid WAF config from string: bad directive");
  SetDirectiveParserFactory(nullptr);
}

}  // namespace
}  // namespace brackwin
