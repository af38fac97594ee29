/*
 * Raises failures inside the exception guard and reads them back through the operator commands,
 * then flips the guard's switch and checks the answer against its real state. The stored failures
 * and the log output are process-wide, so both are reset around each test.
 */
#include "commands/exception_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <stdexcept>

#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/guard/exception_handler.h"
#include "core/http/exchange.h"
#include "core/log/log.h"

namespace dorrik::commands {
namespace {

// Registration is repeated on each call so that a test needs no set-up of its own for the
// commands.
http::Response Post(std::string path) {
  RegisterExceptionCommands();
  RegisterBuiltinCommands();
  return CallCommandForTest("POST", std::move(path));
}

class ExceptionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard::ResetExceptionsForTest();
    log::SetOutputForTest([](std::string_view) {});
  }
  void TearDown() override {
    log::SetOutputForTest(nullptr);
    guard::ResetExceptionsForTest();
  }
};

TEST_F(ExceptionCommandsTest, DumpShowsTheLastFailureOfEachLabel) {
  auto empty = Post("/dp-exceptions");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");

  std::atomic<uint64_t> authz{0}, acl{0};
  guard::ExceptionHandler("ENVOY", authz, [] { throw std::runtime_error("bad header"); });
  guard::ExceptionHandler("LEEF_HANDLER", acl, [] { throw std::runtime_error("first"); });
  // The second failure under the same label replaces the first, so two entries are expected from
  // three failures.
  guard::ExceptionHandler("LEEF_HANDLER", acl, [] { throw std::runtime_error("second"); });

  auto rs = Post("/dp-exceptions");
  EXPECT_EQ(rs.status, 200);
  auto dump = boost::json::parse(rs.body).as_object();
  ASSERT_EQ(dump.size(), 2u);
  std::string envoy(dump.at("ENVOY").as_string());
  // rfind with position 0 matches at the start only, which makes this a prefix test.
  EXPECT_EQ(envoy.rfind("msg:\nbad header\n Time:\n", 0), 0u) << envoy;
  EXPECT_NE(envoy.find("\nStack:\n"), std::string::npos);
  std::string leef(dump.at("LEEF_HANDLER").as_string());
  EXPECT_EQ(leef.rfind("msg:\nsecond\n", 0), 0u) << leef;
}

// Two toggles leave the switch on again.
TEST_F(ExceptionCommandsTest, ToggleAnswersTheNewValue) {
  auto off = Post("/dp-toggle-exception-handling");
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, "false");
  EXPECT_FALSE(guard::ExceptionHandlingEnabled());
  auto on = Post("/dp-toggle-exception-handling");
  EXPECT_EQ(on.body, "true");
  EXPECT_TRUE(guard::ExceptionHandlingEnabled());
}

}  // namespace
}  // namespace dorrik::commands
