#include "commands/inferencer_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/testing/call_command.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik::commands {
namespace {

class InferencerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    level_ = log::CurrentLevel();
    log::SetLevel(log::Level::Info);
    log::SetOutputForTest([this](std::string_view line) { lines_.emplace_back(line); });
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    log::SetLevel(level_);
  }
  bool Logged(std::string_view part) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> lines_;
  log::Level level_ = log::Level::Info;
};

TEST_F(InferencerCommandTest, AnswersPassAndCountsTheDuplicateKey) {
  RegisterBuiltinCommands();
  RegisterInferencerCommands();
  const uint64_t before = APIInferencerStats.DuplicateParams.load();
  http::Response rs = CallCommandForTest("POST", "/dp-test-inferencer");
  EXPECT_EQ(rs.status, 200);
  EXPECT_EQ(rs.body, "\"PASS\"");
  EXPECT_EQ(APIInferencerStats.DuplicateParams.load(), before + 1);
  EXPECT_TRUE(Logged("Testing ......."));
  EXPECT_TRUE(Logged("PASS: Invalid pattern:/gateway-api/bulkuser/quorvelmix"));
  EXPECT_TRUE(Logged("FAIL: Invalid pattern:/gateway-api/bulkuser/quorvelmix"));
  EXPECT_TRUE(Logged("/admin/services/auth/session/1-> not present as expected"));
  EXPECT_TRUE(Logged("/rest/products/1/2->/rest/products/{param-1}/{param-1} params:param-1 vals:1,2"));
  EXPECT_FALSE(Logged("FAIL: expected"));
}

TEST_F(InferencerCommandTest, OrderDoesNotMatterAndWrongExpectationsFail) {
  std::vector<InferencerCase> cases(InferencerCases().begin(), InferencerCases().end());
  std::reverse(cases.begin(), cases.end());
  EXPECT_TRUE(TestInferencerCases(cases));

  auto with = [&](auto change) {
    std::vector<InferencerCase> c(InferencerCases().begin(), InferencerCases().end());
    change(c);
    return TestInferencerCases(c);
  };
  EXPECT_FALSE(with([](auto& c) { c[0].param_vals = "10001"; }));
  EXPECT_FALSE(with([](auto& c) { c[5].param_keys = "track-order-id"; }));
  EXPECT_FALSE(with([](auto& c) { c[3].path = "/api/nothing/here/at/all"; }));  // not found
  EXPECT_TRUE(Logged("FAIL: /api/nothing/here/at/all not found"));
  // A negative case whose path now matches another pattern.
  EXPECT_FALSE(with([](auto& c) { c[11].path = "/api/cards/xyz"; }));
  EXPECT_TRUE(Logged("FAIL: Negative test: Expected:/api/cards/xyz but got /api/cards/{cards-id}"));
}

}  // namespace
}  // namespace dorrik::commands
