/*
 * Checks which operation name a request gets, mostly by running the whole body step on it. Helpers
 * build a record for the application "shop" and publish an option table with an entry for it; a
 * test then populates the record and compares its type, paths, metadata and the failure counters.
 * The option table is shared by the whole process, so a test publishes its options before the
 * populate call, and the fixture puts an empty table back afterwards.
 */
#include "record/body/graphql_soap.h"

#include <gtest/gtest.h>

#include "core/config/per_app_config.h"
#include "core/stats/stats_records.h"
#include "record/body/content_detection.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// Builds a request as it looks before the body step: `RawUri` as sent, `Uri` normalized from it. A
// null `soap_action` leaves the header out, which is not the same as a header with an empty value.
NormalizedMsgPtr SoapRequest(std::string raw_uri, std::string body, const char* soap_action = nullptr) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  r->ValidHTTPReq = true;
  r->IdentifiedApp = "shop";
  r->HTTPReq.RawUri = raw_uri;
  r->HTTPReq.Uri = NormalizeUri(raw_uri);
  // The length has to be read before the next line moves the body away.
  r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
  r->HTTPReq.Body = std::move(body);
  r->HTTPReq.CannonicalHeaders["Content-Type"] = {"text/xml"};
  if (soap_action) r->HTTPReq.CannonicalHeaders["Soapaction"] = {soap_action};
  return r;
}

// The Header element stands before the Body so that the search has to pass over a sibling. With
// empty content the Body has no child and is read as no map.
std::string Envelope(const std::string& body_content) {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
         "<soapenv:Body>" + body_content + "</soapenv:Body></soapenv:Envelope>";
}

// Replaces the whole table, so an option set by an earlier call does not linger. The key "shop"
// has to equal the `IdentifiedApp` that SoapRequest sets, or the options would not apply.
void Options(bool extract_header, bool parse_multipart = false) {
  auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
  cfg->Config.emplace("extract-soap-action-header", extract_header);
  cfg->Config.emplace("parse-multipart", parse_multipart);
  auto table = std::make_shared<PerAppConfigTable>();
  table->emplace("shop", cfg);
  PublishPerAppConfigTable(table);
}

class SoapTest : public ::testing::Test {
 protected:
  // Without this, the options of one test would still be in force in the next one of the same
  // process.
  void TearDown() override { PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>()); }
};

// Calls the header function directly, so "extract-soap-action-header" plays no part and no options
// are published.
TEST_F(SoapTest, HeaderActions) {
  struct Case {
    const char* header;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"\"http://example.com/Stock/GetQuote\"", "stock/getquote"},
      {"\"http://example.com/GetQuote?x=1\"", "getquote"},
      {"GetQuote", "getquote"},
      {"\"\"", ""},
      {"http://example.com/", ""},
      {"urn:Shop:PlaceOrder", "shop:placeorder"},  // the opaque part of a URN
      {"a:b/c:d", "b/c:d"},
      {"bad%zz", "bad%zz"},  // not a URL: the text as it is
      {"", ""},
  };
  for (const auto& c : cases) {
    // The body stays empty because the header function does not read it.
    auto r = SoapRequest("/svc", "");
    r->HTTPReq.CannonicalHeaders["Soapaction"] = {c.header};
    EXPECT_EQ(GetSOAPActionFromHeader(*r), c.want) << c.header;
  }
  // Here the header is missing altogether, while the last case of the table has it with an empty
  // value.
  auto none = SoapRequest("/svc", "");
  EXPECT_EQ(GetSOAPActionFromHeader(*none), "");
}

// With the option on, a usable header beats the Body; a header that is missing or holds just
// quotes falls back to the Body. With the option off, the header is ignored even when it names an
// action.
TEST_F(SoapTest, ActionFromBodyAndHeaderOrder) {
  struct Case {
    bool extract_header;
    const char* header;
    std::string body;
    const char* raw_uri;
    ContentIdentifierType kind;
    const char* uri;
    const char* raw;
  };
  using C = ContentIdentifierType;
  const std::vector<Case> cases = {
      {false, nullptr, Envelope("<m:GetQuote xmlns:m=\"urn:q\"><m:Sym>X</m:Sym></m:GetQuote>"), "/svc/", C::ContentSOAP,
       "/svc::m:getquote", "/svc::m:GetQuote"},
      {false, nullptr, Envelope("<m:A/><m:B/>"), "/", C::ContentSOAP, "::m:a", "/::m:A"},  // first child wins
      {false, "\"http://x/Header\"", Envelope("<m:A/>"), "/svc", C::ContentSOAP, "/svc::m:a", "/svc::m:A"},
      {true, "\"http://x/Header\"", Envelope("<m:A/>"), "/svc", C::ContentSOAP, "/svc::header", "/svc::header"},
      {true, "\"\"", Envelope("<m:A/>"), "/svc", C::ContentSOAP, "/svc::m:a", "/svc::m:A"},
      {true, nullptr, Envelope("<m:A/>"), "/svc", C::ContentSOAP, "/svc::m:a", "/svc::m:A"},
      {false, nullptr, Envelope(""), "/svc", C::ContentXML, "/svc", "/svc"},  // an empty Body is no map
      {false, nullptr, "<Envelope><Body><Op/></Body></Envelope>", "/svc", C::ContentSOAP, "/svc::op", "/svc::Op"},
      {false, nullptr, "<order><id>1</id></order>", "/svc", C::ContentXML, "/svc", "/svc"},
  };
  for (const auto& c : cases) {
    // Published anew for each case, since the cases differ in the header option.
    Options(c.extract_header);
    auto r = SoapRequest(c.raw_uri, c.body, c.header);
    PopulateRequestContent(*r);
    EXPECT_EQ(r->HTTPReq.ContentType, c.kind) << c.body;
    EXPECT_EQ(r->HTTPReq.Uri, c.uri) << c.body;
    EXPECT_EQ(r->HTTPReq.RawUri, c.raw) << c.body;
    EXPECT_TRUE(r->HTTPReq.TransformedBody) << c.body;  // the whole map either way
    // Guarded because operator[] would add the key to a record that has no action. A size of one
    // shows that the action was recorded once.
    if (c.kind == C::ContentSOAP) {
      EXPECT_EQ(r->HTTPReq.SessionMetaData["soap_action"].size(), 1u);
    }
  }
}

// The same envelope that makes a request SOAP leaves a response plain XML.
TEST_F(SoapTest, ResponsesAreNeverSoap) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  r->ValidHTTPResp = true;
  r->HTTPResp.Body = Envelope("<m:A/>");
  r->HTTPResp.BodyLength = static_cast<int64_t>(r->HTTPResp.Body.size());
  r->HTTPResp.CannonicalHeaders["Content-Type"] = {"text/xml"};
  PopulateResponseContent(*r);
  EXPECT_EQ(r->HTTPResp.ContentType, ContentIdentifierType::ContentXML);
}

// Starts from the SOAP request and replaces its Content-Type, so the application and the path
// handling are the same in both groups of tests.
NormalizedMsgPtr GraphQLRequest(std::string raw_uri, std::string content_type, std::string body) {
  auto r = SoapRequest(std::move(raw_uri), std::move(body));
  r->HTTPReq.CannonicalHeaders["Content-Type"] = {std::move(content_type)};
  return r;
}

using GraphQLTest = SoapTest;

// A case with an action expects it lower-cased in `Uri` and as written in `RawUri`. The case with
// broken "variables" shows that the query is read although the rest of the body is not valid JSON.
TEST_F(GraphQLTest, Operations) {
  struct Case {
    const char* uri;
    const char* ct;
    std::string body;
    const char* action;  // nullptr: not GraphQL
  };
  // "mutation" starts at byte 149 (3 + 146), beyond the first 100 bytes that are searched for it,
  // so the action is a "query". The text is 299 bytes long and is not cut.
  const std::string late_mutation = "{ a" + std::string(146, ' ') + "mutation }" + std::string(140, ' ');
  // The first 500 bytes are blanks, so the cut removes the braces. What is left is not empty and
  // still counts as GraphQL, with the name "unknown".
  const std::string long_body = std::string(500, ' ') + "{ field }";
  const std::vector<Case> cases = {
      {"/api/graphql", "application/json", R"({"query":"mutation AddUser { addUser(name: 1) { id } }"})",
       "mutation::addUser"},
      {"/gql", "application/json; charset=utf-8", R"({"query":"{ user(id: 1) { name } }"})", "query::user"},
      {"/v1/GraphQL/x", "application/json", R"({"query":"query Q {\n  items { id } }"})", "query::items"},
      {"/graphql", "application/json", R"({"query":"{ me }", "variables": {broken)", "query::me"},
      {"/graphql", "application/json", R"({"query":"query { }"})", "query::unknown"},
      {"/graphql", "application/json", R"({"query":"no braces at all"})", "query::unknown"},
      {"/graphql", "application/graphql", "mutation { add_one { id } }", "mutation::add_one"},
      {"/graphql", "application/graphql", late_mutation, "query::a"},
      {"/graphql", "application/graphql", long_body, "query::unknown"},  // cut at 500 bytes
      {"/graphql", "application/json", R"({"query":""})", nullptr},
      {"/graphql", "text/plain", "{ user }", nullptr},
      {"/api/users", "application/json", R"({"query":"{ user }"})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.uri) + " " + c.body);
    Options(false);
    auto r = GraphQLRequest(c.uri, c.ct, c.body);
    // Copied before the body step, which appends to both paths.
    const std::string uri = r->HTTPReq.Uri, raw = r->HTTPReq.RawUri;
    PopulateRequestContent(*r);
    if (c.action == nullptr) {
      EXPECT_NE(r->HTTPReq.ContentType, ContentIdentifierType::ContentGraphQL);
      // A request that is not GraphQL keeps its path as sent and gets no metadata entry.
      EXPECT_EQ(r->HTTPReq.RawUri, raw);
      EXPECT_FALSE(r->HTTPReq.SessionMetaData.count("graphql_action"));
      continue;
    }
    std::string lower = c.action;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(r->HTTPReq.ContentType, ContentIdentifierType::ContentGraphQL);
    EXPECT_EQ(r->HTTPReq.Uri, uri + "::" + lower);
    EXPECT_EQ(r->HTTPReq.RawUri, raw + "::" + c.action);
    EXPECT_EQ(r->HTTPReq.SessionMetaData["graphql_action"], std::vector<std::string>{c.action});
    // The query is only read: the body stays as sent and no converted body is made.
    EXPECT_FALSE(r->HTTPReq.TransformedBody);
    EXPECT_EQ(r->HTTPReq.Body, c.body);
  }
}

TEST_F(GraphQLTest, QueryThatIsNotAStringCountsAndFallsBackToJson) {
  Options(false);
  // The counters belong to the process and other tests raise them too, so the tests compare
  // against a value read just before.
  const uint64_t before = TrafficStats.GraphQLJSONParseFailed.load();
  auto r = GraphQLRequest("/api/graphql", "application/json", R"({"query":5})");
  PopulateRequestContent(*r);
  EXPECT_EQ(TrafficStats.GraphQLJSONParseFailed.load(), before + 1);
  EXPECT_EQ(r->HTTPReq.ContentType, ContentIdentifierType::ContentJSON);
  EXPECT_EQ(r->HTTPReq.RawUri, "/api/graphql");

  // text/plain on a GraphQL path counts nothing.
  auto plain = GraphQLRequest("/api/graphql", "text/plain", R"({"query":5})");
  PopulateRequestContent(*plain);
  // Still one above the first reading, so the second request added nothing.
  EXPECT_EQ(TrafficStats.GraphQLJSONParseFailed.load(), before + 1);
}

// Covers a part named "query", a part with another name, and the same form with "parse-multipart"
// off.
TEST_F(GraphQLTest, MultipartQuery) {
  const std::string ct = "multipart/form-data; boundary=XX";
  // A body with a single part, closed by the final boundary; "XX" has to agree with the boundary
  // in the Content-Type above.
  auto body = [](const char* name, const char* value) {
    return std::string("--XX\r\nContent-Disposition: form-data; name=\"") + name + "\"\r\n\r\n" + value +
           "\r\n--XX--\r\n";
  };
  Options(false, true);
  auto r = GraphQLRequest("/graphql", ct, body("query", "mutation { upload { id } }"));
  PopulateRequestContent(*r);
  EXPECT_EQ(r->HTTPReq.ContentType, ContentIdentifierType::ContentGraphQL);
  EXPECT_EQ(r->HTTPReq.RawUri, "/graphql::mutation::upload");

  const uint64_t before = TrafficStats.GraphQLMultiPartParseFailed.load();
  auto other = GraphQLRequest("/graphql", ct, body("operations", "{ x }"));
  PopulateRequestContent(*other);
  // The JSON form exists but has no "query" member, which is counted, and the request goes on as
  // plain multipart.
  EXPECT_EQ(TrafficStats.GraphQLMultiPartParseFailed.load(), before + 1);
  EXPECT_EQ(other->HTTPReq.ContentType, ContentIdentifierType::ContentMultipart);

  // Without "parse-multipart" there is no JSON form and no query.
  Options(false, false);
  auto off = GraphQLRequest("/graphql", ct, body("query", "{ x }"));
  PopulateRequestContent(*off);
  EXPECT_EQ(off->HTTPReq.ContentType, ContentIdentifierType::ContentMultipart);
  // Unchanged since the case before: without a JSON form the function returns before it counts.
  EXPECT_EQ(TrafficStats.GraphQLMultiPartParseFailed.load(), before + 1);
}

// "/graphql/" loses its last slash before "::" is appended.
TEST_F(GraphQLTest, RootPathKeepsItsSlash) {
  Options(false);
  auto r = GraphQLRequest("/graphql/", "application/json", R"({"query":"{ a }"})");
  PopulateRequestContent(*r);
  EXPECT_EQ(r->HTTPReq.RawUri, "/graphql::query::a");
}

}  // namespace
}  // namespace dorrik
