/*
 * Checks the corpus regression harness piece by piece, then as a whole. Raw request text goes
 * through ParseRawRequest, a small corpus written to a temporary file becomes stages through
 * ReadCorpusFile, BackendResponse is asked for reflected and plain answers, and RunStage judges
 * stages against a two-rule WAF. Within a test, later checks often reuse the request or stage left
 * by earlier ones, so the order of the steps matters.
 */
#include "tests/crs/regression.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brackwin/waf.h"

namespace dorrik::crsregression {
namespace {

std::string Header(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k == name) return v;
  }
  return "<none>";
}

TEST(CrsRegression, RawRequestBodies) {
  struct Case {
    std::string raw, body, uri, version;
  };
  // The first body arrives in two chunks of three bytes, "Hi " and "CRS", which join to "Hi CRS".
  // The second sends eight bytes but declares four, so only "abcd" is kept. The last request line
  // has no version and is read as HTTP/0.9.
  const Case cases[] = {
      {"POST /a?b=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nHi \r\n3\r\nCRS\r\n0\r\n\r\n", "Hi CRS",
       "/a?b=1", "HTTP/1.1"},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcdefgh", "abcd", "/", "HTTP/1.1"},
      // Without a length an HTTP/1 server reads no body.
      {"GET /x HTTP/1.0\nHost: y\n\nrest", "", "/x", "HTTP/1.0"},
      {"GET /only\r\n\r\n", "", "/only", "HTTP/0.9"},
  };
  for (const auto& c : cases) {
    Request r;
    std::string err;
    ASSERT_TRUE(ParseRawRequest(c.raw, &r, &err)) << err;
    EXPECT_EQ(r.body, c.body) << c.raw;
    EXPECT_EQ(r.uri, c.uri);
    EXPECT_EQ(r.version, c.version);
  }
  Request r;
  std::string err;
  EXPECT_FALSE(ParseRawRequest("", &r, &err));
  // "zz" is not a hexadecimal chunk size, so the whole parse fails rather than giving an empty
  // body.
  EXPECT_FALSE(ParseRawRequest("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", &r, &err));
  // Repeated headers stay apart, as the corpus's encoded requests need.
  ASSERT_TRUE(ParseRawRequest("GET / HTTP/1.1\r\nContent-Type: a\r\nContent-Type: b\r\n\r\n", &r, &err));
  // The same r went through the two failing parses, the second with a header of its own, so a
  // count of two also requires that nothing of it is left.
  EXPECT_EQ(r.headers.size(), 2u);
}

TEST(CrsRegression, CorpusStages) {
  const auto path = std::filesystem::temp_directory_path() / "crs_regression_test.yaml";
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before it is read back.
  std::ofstream(path) << R"(---
meta:
  author: "t"
rule_id: 920100
tests:
  - test_id: 3
    stages:
      - input:
          headers:
            Host: "localhost"
          data: "a=1"
          version: ""
        output:
          log:
            expect_ids: [920100]
      - input:
          method: POST
          uri: "/x"
          data: "b=2"
          autocomplete_headers: false
          port: 8080
        output:
          log:
            no_expect_ids: [920100, 920101]
  - test_id: 4
    stages:
      - input:
          encoded_request: "R0VUIC9lIEhUVFAvMS4xDQpIb3N0OiBoDQoNCg=="
        output:
          status: 200
)";
  std::string err;
  auto stages = ReadCorpusFile(path.string(), "x/920100.yaml", &err);
  // Removed before the first assertion, since a failing ASSERT leaves the test at once and would
  // leave the file behind.
  std::filesystem::remove(path);
  ASSERT_EQ(err, "");
  ASSERT_EQ(stages.size(), 3u);

  // The stage number is appended only when a test has several stages: test 3 gives "920100-3/1"
  // and "920100-3/2", test 4 just "920100-4".
  EXPECT_EQ(stages[0].test, "920100-3/1");
  EXPECT_TRUE(stages[0].checks_ids);
  EXPECT_EQ(stages[0].expect_ids, std::vector<int>{920100});
  // The first input names no method, uri or port, so these three are defaults. Its version is
  // given but empty, which yields HTTP/0.9, and Content-Length is completed from the three bytes
  // of "a=1".
  EXPECT_EQ(stages[0].request.method, "GET");
  EXPECT_EQ(stages[0].request.uri, "/");
  EXPECT_EQ(stages[0].request.port, 80);
  EXPECT_EQ(stages[0].request.version, "HTTP/0.9");
  EXPECT_EQ(Header(stages[0].request.headers, "Content-Length"), "3");
  EXPECT_EQ(Header(stages[0].request.headers, "Connection"), "close");

  EXPECT_EQ(stages[1].test, "920100-3/2");
  EXPECT_EQ(stages[1].no_expect_ids, (std::vector<int>{920100, 920101}));
  // With autocomplete_headers off no length is added, so the "b=2" given as data does not become
  // the body.
  EXPECT_EQ(Header(stages[1].request.headers, "Content-Length"), "<none>");
  EXPECT_EQ(stages[1].request.body, "");  // not delimited, so not read
  EXPECT_EQ(stages[1].request.port, 8080);

  EXPECT_EQ(stages[2].test, "920100-4");
  // This output lists only a status and no rule ids, so the stage is marked as having none to
  // check.
  EXPECT_FALSE(stages[2].checks_ids);
  EXPECT_EQ(stages[2].request.uri, "/e");
  EXPECT_EQ(Header(stages[2].request.headers, "Host"), "h");

  // err was asserted empty above, so the text found in it now comes from this failed read.
  ReadCorpusFile("/nonexistent/x.yaml", "x.yaml", &err);
  EXPECT_NE(err, "");
}

TEST(CrsRegression, ReflectingBackend) {
  Request q;
  q.uri = "/reflect";
  // The JSON sets status, header and body but no content type; the expected text/html therefore
  // has to come from the body itself, as text/plain does for the plain words below.
  q.body = R"({"status": 503, "headers": {"X-A": "b"}, "body": "<html>oops</html>"})";
  Response r = BackendResponse(q);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Header(r.headers, "X-A"), "b");
  EXPECT_EQ(Header(r.headers, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.body, "<html>oops</html>");

  q.body = R"({"body": "plain words"})";
  EXPECT_EQ(Header(BackendResponse(q).headers, "Content-Type"), "text/plain; charset=utf-8");

  // The body still holds the JSON from the step before, so the empty 200 answer shows that the
  // path decides whether a body is reflected.
  q.uri = "/other";
  r = BackendResponse(q);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// A stage passes only when every expected id logged and no refused one did.
TEST(CrsRegression, StageVerdict) {
  std::string err;
  auto waf = brackwin::NewWAF(brackwin::NewWAFConfig()->WithDirectives(
                                  "SecRuleEngine DetectionOnly\n"
                                  "SecRule ARGS:a \"@streq 1\" \"id:10,phase:1,pass,log,tag:t\"\n"
                                  "SecRule ARGS:a \"@streq 1\" \"id:11,phase:1,pass,nolog,tag:t\"\n"),
                              &err);
  ASSERT_TRUE(waf) << err;
  Stage s;
  // The argument a=1 matches both rules, and as both say pass, the first does not stop the second.
  // They differ only in log and nolog.
  s.request.uri = "/?a=1";
  s.expect_ids = {10};
  Outcome o = RunStage(*waf, s, 40000);
  EXPECT_TRUE(o.pass);
  EXPECT_EQ(o.got, std::vector<int>{10});  // nolog rules are not in the log

  // The expectations are now reversed: rule 11 matches without logging and so counts as missing,
  // while rule 10 logs although it is refused and so counts as unexpected.
  s.expect_ids = {11};
  s.no_expect_ids = {10};
  o = RunStage(*waf, s, 40000);
  EXPECT_FALSE(o.pass);
  EXPECT_EQ(o.missing, std::vector<int>{11});
  EXPECT_EQ(o.unexpected, std::vector<int>{10});

  // The server refuses a header holding a line break: no rule runs.
  s.request.headers = {{"X", "a\rInjected: b"}};
  // no_expect_ids still holds 10 and the uri still carries a=1, so the stage could not pass if the
  // rules had run.
  s.expect_ids = {};
  o = RunStage(*waf, s, 40000);
  EXPECT_TRUE(o.pass);
  EXPECT_TRUE(o.got.empty());
}

}  // namespace
}  // namespace dorrik::crsregression
