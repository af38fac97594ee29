/*
 * Checks the rewriting through TestModifyInput alone, by comparing whole bodies, lengths and
 * headers of small hand-built records. Each test sets the global switches, builds records with the
 * fixture's Record, runs the rewrite and compares the result, in SOAP mode against text from
 * Envelope. The switches and the failure counter are shared by the whole process, so the fixture
 * resets the former after each test and the counter is compared with a value read beforehand.
 */
#include "record/normalize/test_rewrite.h"

#include <gtest/gtest.h>

#include "core/settings/env.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

class TestRewriteTest : public ::testing::Test {
 protected:
  // Env is global, so a switch left on would leak into whichever test runs next.
  void TearDown() override {
    Env.TestXml = false;
    Env.TestSoap = false;
  }
  static void Switches(bool xml, bool soap) {
    Env.TestXml = xml;
    Env.TestSoap = soap;
  }
  // Fills the canonical and the raw header map, the raw one under the lower-case spelling, so that
  // tests can see both being updated. BodyLength is read before the body is moved away.
  static NormalizedMsgPtr Record(std::string method, std::string uri, std::string body,
                                 std::string ct = "application/json") {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPReq = true;
    r->HTTPReq.Method = std::move(method);
    r->HTTPReq.Uri = std::move(uri);
    r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
    r->HTTPReq.Body = std::move(body);
    r->HTTPReq.CannonicalHeaders["Content-Type"] = {ct};
    r->HTTPReq.Headers["content-type"] = {ct};
    return r;
  }
};

// Spells the envelope out again instead of calling WrapInSOAPEnvelopeWithAction, so a change to
// its tabs, line breaks or element order fails the tests.
std::string Envelope(const std::string& op, const std::string& content, const std::string& header = "") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\t\t<soapenv:Envelope "
         "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">\n\t\t\t<soapenv:Header>\n\t\t\t\t" +
         header + "\n\t\t\t</soapenv:Header>\n\t\t\t<soapenv:Body>\n\t\t\t\t<" + op + ">\n\t\t\t\t\t" + content +
         "\n\t\t\t\t</" + op + ">\n\t\t\t</soapenv:Body>\n\t\t</soapenv:Envelope>";
}

TEST_F(TestRewriteTest, SwitchesOff) {
  // The SOAP switch has no effect by itself: without TestXml the body and the header both stay
  // JSON.
  for (bool soap : {false, true}) {
    Switches(false, soap);
    auto r = Record("POST", "/users", R"({"a":1})");
    TestModifyInput(*r);
    EXPECT_EQ(r->HTTPReq.Body, R"({"a":1})");
    EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Content-Type"][0], "application/json");
  }
}

TEST_F(TestRewriteTest, XmlOnly) {
  Switches(true, false);
  testing::LogCapture logs;
  auto r = Record("POST", "/users", R"({"user":{"name":"A&B"}})");
  r->ValidHTTPResp = true;
  r->HTTPResp.Body = R"({"id":1,"ok":true})";
  r->HTTPResp.BodyLength = static_cast<int64_t>(r->HTTPResp.Body.size());
  // The charset suffix shows that the type need not match exactly; the rewritten header drops it.
  r->HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json; charset=utf-8"};
  r->HTTPResp.Headers["Content-Type"] = {"application/json; charset=utf-8"};
  TestModifyInput(*r);
  // A single top-level key becomes the root element, and the '&' in its value comes out escaped.
  EXPECT_EQ(r->HTTPReq.Body, "<user><name>A&amp;B</name></user>");
  EXPECT_EQ(r->HTTPReq.BodyLength, static_cast<int64_t>(r->HTTPReq.Body.size()));
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Content-Type"], std::vector<std::string>{"application/xml"});
  EXPECT_EQ(r->HTTPReq.Headers["content-type"], std::vector<std::string>{"application/xml"});
  // Only the lower-case spelling was present, so the rewrite must not add the other one.
  EXPECT_FALSE(r->HTTPReq.Headers.count("Content-Type"));
  // Two top-level keys have no single root between them, so the result is enclosed in <doc>.
  EXPECT_EQ(r->HTTPResp.Body, "<doc><id>1</id><ok>true</ok></doc>");
  EXPECT_EQ(r->HTTPResp.BodyLength, static_cast<int64_t>(r->HTTPResp.Body.size()));
  EXPECT_EQ(r->HTTPResp.Headers["Content-Type"], std::vector<std::string>{"application/xml"});
  EXPECT_TRUE(logs.Has("TEST_XML enabled"));

  // Already XML, or not JSON at all: the body stays.
  auto xml = Record("POST", "/users", "<a/>");
  TestModifyInput(*xml);
  EXPECT_EQ(xml->HTTPReq.Body, "<a/>");
  auto form = Record("POST", "/users", "a=1", "application/x-www-form-urlencoded");
  TestModifyInput(*form);
  EXPECT_EQ(form->HTTPReq.Body, "a=1");
  EXPECT_EQ(form->HTTPReq.CannonicalHeaders["Content-Type"][0], "application/x-www-form-urlencoded");

  // A body that does not convert stays, counted.
  const uint64_t before = TrafficStats.JSONToXMLRestoreFailed.load();
  // A top-level array is valid JSON but has no XML form here, which makes it a handy conversion
  // failure.
  auto broken = Record("POST", "/users", "[1,2]");
  TestModifyInput(*broken);
  EXPECT_EQ(broken->HTTPReq.Body, "[1,2]");
  // Exactly one more, measured from `before`, because the counter is never reset here.
  EXPECT_EQ(TrafficStats.JSONToXMLRestoreFailed.load(), before + 1);
  EXPECT_TRUE(logs.Has("Couldn't convert req body JSON to XML"));
}

TEST_F(TestRewriteTest, SoapEnvelopes) {
  Switches(true, true);
  struct Case {
    const char* method;
    const char* uri;
    std::string body;
    const char* auth;
    std::string want;
  };
  // The empty-body GET rows cover the made-up body: number after a parent, plain name, mixed case
  // with a trailing slash, and a lone number. The Authorization row expects the token twice, once
  // in the body and once in the envelope header. "/orders/7" shows that the operation skips a
  // trailing number for a request with a real body too.
  const std::vector<Case> cases = {
      {"GET", "/users/42", "", nullptr, Envelope("users", "<users>42</users>")},
      {"GET", "/health", "", nullptr, Envelope("health", "<health></health>")},
      {"GET", "/Health/", "", nullptr, Envelope("Health", "<health></health>")},
      {"GET", "/42", "", nullptr, Envelope("42", "<id>42</id>")},
      {"GET", "/users/42", "", "Bearer <x>",
       Envelope("users", "<users>42</users><authorization>Bearer &lt;x&gt;</authorization>",
                "<auth><token>Bearer &lt;x&gt;</token></auth>")},
      {"POST", "/orders", R"({"order":{"id":"1"}})", nullptr, Envelope("orders", "<order><id>1</id></order>")},
      {"PUT", "/orders/7", R"({"q":"a&b"})", nullptr, Envelope("orders", "<q>a&amp;b</q>")},
      {"POST", "/orders", "[1,&2]", nullptr, Envelope("orders", "[1,&amp;2]")},  // no XML: the escaped text
      {"POST", "/orders", "", nullptr, Envelope("orders", "")},                   // a POST gets no made-up body
  };
  for (const auto& c : cases) {
    auto r = Record(c.method, c.uri, c.body);
    // Set in the raw map only, since that is where the rewrite looks Authorization up.
    if (c.auth) r->HTTPReq.Headers["Authorization"] = {c.auth};
    TestModifyInput(*r);
    EXPECT_EQ(r->HTTPReq.Body, c.want) << c.uri << " " << c.body;
    EXPECT_EQ(r->HTTPReq.BodyLength, static_cast<int64_t>(r->HTTPReq.Body.size()));
  }

  // The response is wrapped with the request's operation and no header.
  auto r = Record("GET", "/users/42", "");
  r->ValidHTTPResp = true;
  r->HTTPResp.Body = R"({"name":"Ann"})";
  r->HTTPResp.CannonicalHeaders["Content-Type"] = {"application/json"};
  TestModifyInput(*r);
  // The operation `users` can only come from the request's path, as the response carries none; the
  // empty header argument leaves the Header element blank.
  EXPECT_EQ(r->HTTPResp.Body, Envelope("users", "<name>Ann</name>"));
}

}  // namespace
}  // namespace dorrik
