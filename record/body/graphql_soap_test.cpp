#include "record/body/graphql_soap.h"

#include <gtest/gtest.h>

#include "core/config/per_app_config.h"
#include "record/body/content_detection.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

NormalizedMsgPtr SoapRequest(std::string raw_uri, std::string body, const char* soap_action = nullptr) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  r->ValidHTTPReq = true;
  r->IdentifiedApp = "shop";
  r->HTTPReq.RawUri = raw_uri;
  r->HTTPReq.Uri = NormalizeUri(raw_uri);
  r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
  r->HTTPReq.Body = std::move(body);
  r->HTTPReq.CannonicalHeaders["Content-Type"] = {"text/xml"};
  if (soap_action) r->HTTPReq.CannonicalHeaders["Soapaction"] = {soap_action};
  return r;
}

std::string Envelope(const std::string& body_content) {
  return "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Header/>"
         "<soapenv:Body>" + body_content + "</soapenv:Body></soapenv:Envelope>";
}

void Options(bool extract_header) {
  auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
  cfg->Config.emplace("extract-soap-action-header", extract_header);
  auto table = std::make_shared<PerAppConfigTable>();
  table->emplace("shop", cfg);
  PublishPerAppConfigTable(table);
}

class SoapTest : public ::testing::Test {
 protected:
  void TearDown() override { PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>()); }
};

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
    auto r = SoapRequest("/svc", "");
    r->HTTPReq.CannonicalHeaders["Soapaction"] = {c.header};
    EXPECT_EQ(GetSOAPActionFromHeader(*r), c.want) << c.header;
  }
  auto none = SoapRequest("/svc", "");
  EXPECT_EQ(GetSOAPActionFromHeader(*none), "");
}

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
    Options(c.extract_header);
    auto r = SoapRequest(c.raw_uri, c.body, c.header);
    PopulateRequestContent(*r);
    EXPECT_EQ(r->HTTPReq.ContentType, c.kind) << c.body;
    EXPECT_EQ(r->HTTPReq.Uri, c.uri) << c.body;
    EXPECT_EQ(r->HTTPReq.RawUri, c.raw) << c.body;
    EXPECT_TRUE(r->HTTPReq.TransformedBody) << c.body;  // the whole map either way
    if (c.kind == C::ContentSOAP) {
      EXPECT_EQ(r->HTTPReq.SessionMetaData["soap_action"].size(), 1u);
    }
  }
}

TEST_F(SoapTest, ResponsesAreNeverSoap) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  r->ValidHTTPResp = true;
  r->HTTPResp.Body = Envelope("<m:A/>");
  r->HTTPResp.BodyLength = static_cast<int64_t>(r->HTTPResp.Body.size());
  r->HTTPResp.CannonicalHeaders["Content-Type"] = {"text/xml"};
  PopulateResponseContent(*r);
  EXPECT_EQ(r->HTTPResp.ContentType, ContentIdentifierType::ContentXML);
}

}  // namespace
}  // namespace dorrik
