/*
 * Pins down how bodies are read as arguments and switches, and the exact bytes of the replies. The
 * readers are called directly on hand-made requests, with no router or server involved.
 */
#include "commands/reply.h"

#include <gtest/gtest.h>

namespace dorrik::commands {
namespace {

http::Request Body(std::string body) {
  http::Request rq;
  rq.method = "POST";
  rq.body = std::move(body);
  return rq;
}

TEST(Reply, GetArgReadsOnlyStringMembersOfAnObject) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"not json", ""},
      {"[\"ipaddr\"]", ""},
      {R"({"other":"a"})", ""},
      {R"({"ipaddr":1})", ""},
      {R"({"ipaddr":null})", ""},
      {R"({"ipaddr":{"x":"y"}})", ""},
      {R"({"ipaddr":"10.0.0.1"})", "10.0.0.1"},
      {R"({"ipaddr":"a\"b\u00e9"})", "a\"b\xc3\xa9"},
      {R"({"ipaddr":"x"} trailing)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(restAPIGetArg(Body(c.body), "ipaddr"), c.want) << c.body;
}

TEST(Reply, EnableSwitch) {
  struct Case {
    const char* body;
    bool on;
    bool error;
    // nullptr means that some error is expected but its wording is not compared, as it may come
    // from the JSON parser.
    const char* error_text;
  };
  const Case cases[] = {
      {R"({"enable":"true"})", true, false, ""},
      {R"({"enable":"TRUE"})", false, false, ""},
      {R"({"enable":"false"})", false, false, ""},
      {R"({"enable":""})", false, false, ""},
      {R"({"enable":true})", false, true, nullptr},
      {R"({"enable":"true","count":1})", false, true, nullptr},
      {"", false, true, nullptr},
      {"garbage", false, true, nullptr},
      {"[]", false, true, nullptr},
      {"{}", false, true, "No tag found"},
      {R"({"other":"true"})", false, true, "No tag found"},
  };
  for (const auto& c : cases) {
    auto [on, err] = CheckEnabledDisabled(Body(c.body), "test-switch");
    EXPECT_EQ(on, c.on) << c.body;
    EXPECT_EQ(!err.empty(), c.error) << c.body;
    if (c.error_text) {
      EXPECT_EQ(err, c.error_text) << c.body;
    }
  }
}

TEST(Reply, Forms) {
  http::Response rs;
  ReplyMessage(rs, 406, "Req body error!");
  EXPECT_EQ(rs.status, 406);
  EXPECT_EQ(rs.body, R"({"message":"Req body error!"})");
  EXPECT_EQ(rs.headers.Get("Content-Type"), "application/json; charset=utf-8");
  ReplyString(rs, 200, "a<b");
  EXPECT_EQ(rs.body, R"("a\u003cb")");
}

}  // namespace
}  // namespace dorrik::commands
