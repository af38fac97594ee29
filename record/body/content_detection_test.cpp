/*
 * Checks the body step from outside, through its two entry points, by building one-half records
 * for the application "shop" and comparing the fields, headers, metadata and counters they end up
 * with. Options come from a published per-application table that outlives a single call, so each
 * test publishes what it needs before populating a record, and the fixture resets the table around
 * it. The counters are global too and are compared as differences. Expected JSON is compared as
 * text, so key order and quoting count.
 */
#include "record/body/content_detection.h"

#include <gtest/gtest.h>

#include "core/config/per_app_config.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "record/body/body_conversion.h"

namespace dorrik {
namespace {

class ContentDetectionTest : public ::testing::Test {
 protected:
  // Gives "shop" an entry with no options, which reads as every switch off and no recheck
  // patterns.
  void SetUp() override { Options({}); }
  // Publishes an empty table so that options set here do not reach tests that run later in the
  // same process.
  void TearDown() override { PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>()); }

  // Publishes the options of the application "shop".
  static void Options(std::map<std::string, PerAppOptionValue, std::less<>> config) {
    auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
    cfg->Config = std::move(config);
    auto table = std::make_shared<PerAppConfigTable>();
    table->emplace("shop", cfg);
    // Replaces the whole table, so options from an earlier call in the same test are gone unless
    // they are listed again.
    PublishPerAppConfigTable(table);
  }
  // The exact pointer type matters: the option reader looks for this alternative in the value and
  // treats anything else as no pattern.
  static std::shared_ptr<const re2::RE2> Re(const char* p) { return std::make_shared<const re2::RE2>(p); }

  static NormalizedMsgPtr Request(std::string body, const char* content_type = nullptr) {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPReq = true;
    r->IdentifiedApp = "shop";
    // The size has to be read before the body is moved from on the next line; sniffing is skipped
    // when the length is zero.
    r->HTTPReq.BodyLength = static_cast<int64_t>(body.size());
    r->HTTPReq.Body = std::move(body);
    r->HTTPReq.CannonicalHeaders["Host"] = {"h"};
    if (content_type) r->HTTPReq.CannonicalHeaders["Content-Type"] = {content_type};
    return r;
  }
  static NormalizedMsgPtr Response(std::string body, const char* content_type = nullptr) {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPResp = true;
    r->IdentifiedApp = "shop";
    r->HTTPResp.BodyLength = static_cast<int64_t>(body.size());
    r->HTTPResp.Body = std::move(body);
    if (content_type) r->HTTPResp.CannonicalHeaders["Content-Type"] = {content_type};
    return r;
  }
  static std::vector<std::string> Meta(const NormalizedMsgInfo& r, const char* key) {
    // Picks the half by ValidHTTPReq, which works because the helpers fill only one half. A
    // missing key gives an empty list, so it fails a comparison instead of crashing.
    const auto& m = r.ValidHTTPReq ? r.HTTPReq.SessionMetaData : r.HTTPResp.SessionMetaData;
    auto it = m.find(key);
    return it == m.end() ? std::vector<std::string>{} : it->second.ToVector();
  }
};

TEST_F(ContentDetectionTest, RequestContentTypeTable) {
  Options({{"parse-multipart", true}});
  using C = ContentIdentifierType;
  // Comparing the validator tells which row was taken without running it; nullptr means that none
  // was set.
  struct Case {
    const char* type;
    std::string body;
    C kind;
    FuncValidateContentType validator;
    std::optional<std::string> transformed;
  };
  // The form row shows keys coming out sorted, b=2&a=1 giving a before b, and values staying
  // strings. With an empty form body the kind and validator are still set, but there is nothing to
  // render.
  const std::vector<Case> cases = {
      {"application/json", "{\"a\":1}", C::ContentJSON, ValidateJSONData, std::nullopt},
      {"application/JSON", "{\"a\":1}", C::ContentUnknown, nullptr, std::nullopt},  // case-sensitive
      {"application/problem+json", "{}", C::ContentJSON, ValidateJSONData, std::nullopt},
      {"application/soap+xml", "<a>1</a>", C::ContentXML, ValidateXMLData, R"({"a":"1"})"},
      {"text/xml; charset=utf-8", "<a>1</a>", C::ContentXML, ValidateXMLData, R"({"a":"1"})"},
      {"application/x-www-form-urlencoded", "b=2&a=1", C::ContentForm, ValidateFormData, R"({"a":"1","b":"2"})"},
      {"application/x-www-form-urlencoded", "", C::ContentForm, ValidateFormData, std::nullopt},
      // the JSON row comes first, even for a form type that mentions json
      {"application/x-www-form-urlencoded+json", "a=1", C::ContentJSON, ValidateJSONData, std::nullopt},
      {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n--B--",
       C::ContentMultipart, nullptr, R"({"n":"v"})"},
      {"text/plain", "x", C::ContentUnknown, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Request(c.body, c.type);
    PopulateRequestContent(*r);
    EXPECT_EQ(r->HTTPReq.ContentType, c.kind) << c.type;
    EXPECT_EQ(r->HTTPReq.ValidateContent, c.validator) << c.type;
    EXPECT_EQ(r->HTTPReq.TransformedBody, c.transformed) << c.type;
    EXPECT_FALSE(r->ModuleSuggestions.MissingReqContentType) << c.type;  // sniffing is off
  }
}

TEST_F(ContentDetectionTest, RequestSniffing) {
  Options({{"detect-unknown-content-type", true}});
  struct Case {
    std::string body;
    const char* detected;
    // Points at the one counter the body should raise, so a single loop can check all four
    // outcomes.
    std::atomic<uint64_t>* counter;
    std::optional<std::string> transformed;
  };
  // "two words" has no equals sign and becomes one key with an empty value. The semicolon in
  // "a=1;b=2" keeps it from passing as a form, which makes it the unidentified case.
  const std::vector<Case> cases = {
      {"{\"a\":1}", "application/json", &TrafficStats.DetectedJSONReqContent, std::nullopt},
      {"<a>1</a>", "application/xml", &TrafficStats.DetectedXMLReqContent, R"({"a":"1"})"},
      {"two words", "application/x-www-form-urlencoded", &TrafficStats.DetectedFormReqContent, R"({"two words":""})"},
      {"a=1;b=2", "unknown", &TrafficStats.UnIdentifiedReqContent, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Request(c.body);
    r->HTTPReq.Headers["x"] = {"raw"};
    // Read just before the call because the counter keeps its value from earlier cases and tests.
    uint64_t before = c.counter->load();
    PopulateRequestContent(*r);
    EXPECT_TRUE(r->ModuleSuggestions.MissingReqContentType);
    EXPECT_EQ(c.counter->load(), before + 1) << c.body;
    EXPECT_EQ(Meta(*r, "detected_req_content_type"), std::vector<std::string>{c.detected}) << c.body;
    EXPECT_EQ(r->HTTPReq.TransformedBody, c.transformed) << c.body;
    EXPECT_EQ(r->HTTPReq.Headers.count("Content-Type"), 0u);  // only the canonical map gets the type
    if (std::string(c.detected) == "unknown") {
      EXPECT_EQ(r->HTTPReq.Body, "");
      EXPECT_EQ(r->HTTPReq.BodyLength, 0);
      // Uses count because operator[] would insert the very key whose absence is being checked.
      EXPECT_EQ(r->HTTPReq.CannonicalHeaders.count("Content-Type"), 0u);
    } else {
      EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Content-Type"], std::vector<std::string>{c.detected});
    }
  }
}

TEST_F(ContentDetectionTest, RequestSniffingNeedsTheSwitchABodyAndNoTruncation) {
  // Runs under the empty options from SetUp, so the body is valid JSON but is never looked at.
  auto off = Request("{\"a\":1}");
  PopulateRequestContent(*off);
  EXPECT_FALSE(off->ModuleSuggestions.MissingReqContentType);
  EXPECT_EQ(off->HTTPReq.ContentType, ContentIdentifierType::ContentUnknown);

  Options({{"detect-unknown-content-type", true}, {"recheck-req-content-type-regex", Re("^text/plain")}});
  auto partial = Request("{\"a\":1}");
  // The switch is on and there is no header, so this flag alone is what stops the sniffing.
  partial->ModuleSuggestions.RequestBodyPartial = true;
  PopulateRequestContent(*partial);
  EXPECT_FALSE(partial->ModuleSuggestions.MissingReqContentType);

  // The pattern is anchored only at the start, so the charset parameter does not prevent a match.
  // Sniffing then replaces the whole header value, and the dispatch takes the JSON row from it.
  auto recheck = Request("{\"a\":1}", "text/plain; charset=x");
  PopulateRequestContent(*recheck);
  EXPECT_EQ(recheck->HTTPReq.ContentType, ContentIdentifierType::ContentJSON);
  EXPECT_EQ(recheck->HTTPReq.CannonicalHeaders["Content-Type"], std::vector<std::string>{"application/json"});

  // The header is present and does not match the pattern, so it is believed even though the body
  // is JSON.
  auto trusted = Request("{\"a\":1}", "text/html");
  PopulateRequestContent(*trusted);
  EXPECT_FALSE(trusted->ModuleSuggestions.MissingReqContentType);

  // The request recheck pattern does nothing without the switch.
  Options({{"recheck-req-content-type-regex", Re("^text/plain")}});
  auto no_switch = Request("{\"a\":1}", "text/plain");
  PopulateRequestContent(*no_switch);
  // The header keeps "text/plain", which holds none of the substrings the dispatch looks for, so
  // the kind stays unknown.
  EXPECT_EQ(no_switch->HTTPReq.ContentType, ContentIdentifierType::ContentUnknown);
}

// Records of two applications of one table, one after the other: each is
// read under its own application's switches, and a new table's switches
// take effect from the next record on.
TEST_F(ContentDetectionTest, EachRecordReadUnderItsApplicationsOptions) {
  auto publish = [](bool shop_detects, bool other_detects) {
    auto table = std::make_shared<PerAppConfigTable>();
    for (auto [app, on] : {std::pair{"shop", shop_detects}, std::pair{"other", other_detects}}) {
      auto cfg = std::make_shared<PerAppGlobalConfigurablesType>();
      cfg->Config["detect-unknown-content-type"] = on;
      table->emplace(app, cfg);
    }
    PublishPerAppConfigTable(table);
  };
  // The record has no Content-Type, so its kind can become JSON only if sniffing ran; the result
  // therefore reports the switch of the given application.
  auto sniffed = [](const char* app) {
    auto r = Request("{\"a\":1}");
    r->IdentifiedApp = app;
    PopulateRequestContent(*r);
    return r->HTTPReq.ContentType == ContentIdentifierType::ContentJSON;
  };
  publish(true, false);
  // Alternating applications makes each lookup follow one for a different application, so an
  // answer kept from the previous record must not be reused. The second round returns to "shop"
  // after the others. "unknown" has no entry in the table and gets the defaults.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(sniffed("shop")) << i;
    EXPECT_FALSE(sniffed("other")) << i;
    EXPECT_FALSE(sniffed("unknown")) << i;
  }
  // Both switches are flipped, so an answer left over from the first table would be wrong for
  // either application.
  publish(false, true);
  EXPECT_FALSE(sniffed("shop"));
  EXPECT_TRUE(sniffed("other"));
}

TEST_F(ContentDetectionTest, ResponseSniffing) {
  // The response recheck pattern works with detection off.
  Options({{"recheck-resp-content-type-regex", Re("octet")}});
  // Detection is off here, so the match of "octet" inside the type is the only reason this body is
  // sniffed. As the header existed, it is overwritten with the sniffed type.
  auto rechecked = Response("{\"a\":1}", "application/octet-stream");
  PopulateResponseContent(*rechecked);
  EXPECT_TRUE(rechecked->ModuleSuggestions.MissingRespContentType);
  EXPECT_EQ(rechecked->HTTPResp.ContentType, ContentIdentifierType::ContentJSON);
  EXPECT_EQ(rechecked->HTTPResp.CannonicalHeaders["Content-Type"], std::vector<std::string>{"application/json"});

  // Without a Content-Type: handled as JSON, but given no header.
  Options({{"detect-unknown-content-type", true}});
  auto bare = Response("{\"a\":1}");
  PopulateResponseContent(*bare);
  EXPECT_EQ(bare->HTTPResp.ContentType, ContentIdentifierType::ContentJSON);
  EXPECT_EQ(bare->HTTPResp.ValidateContent, ValidateJSONData);
  EXPECT_EQ(bare->HTTPResp.CannonicalHeaders.count("Content-Type"), 0u);
  EXPECT_EQ(Meta(*bare, "detected_resp_content_type"), std::vector<std::string>{"application/json"});

  uint64_t before = TrafficStats.UnIdentifiedRespContent.load();
  // With no header and no sniffed type the type string is empty, so the dispatch returns before
  // setting a kind.
  auto unknown = Response("a;b");
  PopulateResponseContent(*unknown);
  EXPECT_EQ(TrafficStats.UnIdentifiedRespContent.load(), before + 1);
  EXPECT_EQ(unknown->HTTPResp.BodyLength, 0);
  EXPECT_EQ(unknown->HTTPResp.ContentType, ContentIdentifierType::ContentUnknown);
}

TEST_F(ContentDetectionTest, ResponseOverrideAndTable) {
  uint64_t before = TrafficStats.DetectedCtypeFromExtraHdr.load();
  // The declared type has no row of its own, so an XML result can come only from the override; no
  // sniffing is enabled.
  auto r = Response("<a x=\"1\">t</a>", "text/plain");
  r->HTTPResp.CannonicalHeaders["X-Qz-Content-Type"] = {"text/xml"};
  PopulateResponseContent(*r);
  EXPECT_EQ(TrafficStats.DetectedCtypeFromExtraHdr.load(), before + 1);
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders["Content-Type"], std::vector<std::string>{"text/xml"});
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders.count("X-Qz-Content-Type"), 1u);
  EXPECT_EQ(Meta(*r, "detected_resp_content_type"), std::vector<std::string>{"text/xml"});
  EXPECT_EQ(r->HTTPResp.ContentType, ContentIdentifierType::ContentXML);
  // An attribute gets a "-" prefix, and the text beside it moves under "#text". Without attributes
  // the element is a plain string, as <a>1</a> gives {"a":"1"}.
  EXPECT_EQ(r->HTTPResp.TransformedBody, R"({"a":{"#text":"t","-x":"1"}})");

  Options({{"parse-multipart", true}});
  auto mp = Response("--B\r\n\r\nv\r\n--B--", "multipart/form-data; boundary=B");
  // Set beforehand to show that the multipart row clears a validator; a fresh record could not
  // tell clearing from leaving it alone.
  mp->HTTPResp.ValidateContent = ValidateJSONData;
  PopulateResponseContent(*mp);
  EXPECT_EQ(mp->HTTPResp.ContentType, ContentIdentifierType::ContentMultipart);
  EXPECT_EQ(mp->HTTPResp.ValidateContent, nullptr);
  EXPECT_EQ(mp->HTTPResp.TransformedBody, R"({"":"v"})");  // no form-data disposition: the empty name
}

TEST_F(ContentDetectionTest, SingleQuotesAndTraceLines) {
  Options({{"json-replace-single-quotes", true}});
  // Captures at trace level because the rendered bodies are logged only there.
  testing::LogCapture logs(log::Level::Trace);
  auto r = Request("{'a':1}", "application/json");
  PopulateRequestContent(*r);
  // The correction shows in Body itself, since JSON gets no separate rendering.
  EXPECT_EQ(r->HTTPReq.Body, "{\"a\":1}");
  auto f = Request("a=1", "application/x-www-form-urlencoded");
  PopulateRequestContent(*f);
  // The body follows the label directly, with no space between them.
  EXPECT_TRUE(logs.Has("Req TransformedBody:{\"a\":\"1\"}"));
  auto x = Response("<a/>", "application/xml");
  PopulateResponseContent(*x);
  // An element with no content renders as an empty string, not as null.
  EXPECT_TRUE(logs.Has("Resp TransformedBody:{\"a\":\"\"}"));
}

}  // namespace
}  // namespace dorrik
