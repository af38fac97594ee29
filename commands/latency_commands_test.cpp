/*
 * Drives the latency commands through the command table and checks both the replies and the state
 * they leave in the bypass code. The enable switch is state of the process, so each test sets it
 * before relying on it.
 */
#include "commands/latency_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>

#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/bypass/latency.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

// Registers the commands on each call, so that a test does not depend on another having run first.
http::Response Post(std::string path, std::string body = {}) {
  RegisterBuiltinCommands();
  return CallCommandForTest("POST", std::move(path), std::move(body));
}

TEST(LatencyCommands, EnableSwitchReplies) {
  struct Case {
    const char* body;
    bool on;
    const char* reply;
  };
  // Each refused body follows a successful enable, so the off state found afterwards comes from
  // that body and is not left over. The value must be the lower-case string "true": "TRUE" and the
  // JSON boolean both switch off.
  const Case cases[] = {
      {R"({"enable":"true"})", true, R"({"message":"Enabled"})"},
      {R"({"enable":"TRUE"})", false, R"({"message":"Diabled"})"},
      {R"({"enable":"true"})", true, R"({"message":"Enabled"})"},
      {"", false, R"({"message":"Req body error! - Disabled"})"},
      {R"({"enable":"true"})", true, R"({"message":"Enabled"})"},
      {R"({"enable":true})", false, R"({"message":"Req body error! - Disabled"})"},
      {R"({"enable":"true"})", true, R"({"message":"Enabled"})"},
      {"{}", false, R"({"message":"Req body error! - Disabled"})"},
  };
  for (const auto& c : cases) {
    auto r = Post("/dp-latency-enable", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
    EXPECT_EQ(bypass::LatencyCalculationEnabled(), c.on) << c.body;
  }
}

TEST(LatencyCommands, RingsInOrder) {
  Post("/dp-latency-enable", R"({"enable":"true"})");
  bypass::AuthzLatency().UpdateLatencyData(120);
  auto p = json::parse(Post("/dp-latency").body).as_array();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].at("Name").as_string(), "Authz");
  EXPECT_EQ(p[1].at("Name").as_string(), "Access");
  auto raw = json::parse(Post("/dp-latency-raw").body).as_array();
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].at("Name").as_string(), "Authz");
  EXPECT_TRUE(raw[0].as_object().contains("Data"));
  // Leaves the measuring off for whatever runs next in this process.
  Post("/dp-latency-enable", R"({"enable":"false"})");
}

}  // namespace
}  // namespace dorrik::commands
