/*
 * Checks the record from its creation to its JSON dump: starting values, storage passed on between
 * records, the personal-data slots, where metadata notes land, the weight the queues use, names of
 * enumeration values and the masking of secrets. Tests that need the usual starting state go
 * through NewNormalizedMsgInfo. Two build the record on the stack instead, which shows its plain
 * default state and leaves the class's own operator new out of play. Each test makes its own
 * records and takes nothing over from another.
 */
#include "record/normalized_msg_info.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "record/trace_dump.h"

namespace dorrik {
namespace {

TEST(NormalizedMsgInfoTest, NewRecordDefaults) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
  EXPECT_EQ(r->Msg_header.Version, "1.0");
  EXPECT_EQ(r->Src_info.Source, PSrcInfo_PSourceType::REQUEST_LOG);
  EXPECT_EQ(r->PII.ValidData.size(), 2u);
  EXPECT_EQ(r->PII.PIIBodyAnonymize.size(), 2u);
  EXPECT_EQ(r->PII.PIITransformBody.size(), 2u);
  // The clock is read after the record was made, so the age is small and positive unless the
  // system clock is set back between. A message time left at its default would lie at the clock's
  // epoch and miss the five-second bound by decades.
  auto age = std::chrono::system_clock::now() - r->Msg_header.MessageTime;
  EXPECT_LT(age, std::chrono::seconds(5));
}

// A record's storage is kept by the thread that made records and reused for
// its next one: a record made there starts fresh whatever the last one
// held, and records let go of on other threads, or after their maker has
// ended, are freed whole.
TEST(NormalizedMsgInfoTest, RecordsMadeAndLetGoAcrossThreads) {
  // The 100- and 64-character texts are too long for the small-string buffers of the common
  // standard libraries, so each record owns heap memory besides its own block. Destroying a record
  // has to release both.
  auto filled = [](int i) {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
    r->Id = std::string(100, static_cast<char>('a' + i % 26));
    r->HTTPReq.Headers["X-Test"].push_back(std::string(64, 'h'));
    r->IdentifiedApp = "app";
    return r;
  };
  std::vector<NormalizedMsgPtr> outlive;  // made by a thread that ends before they go
  std::vector<NormalizedMsgPtr> elsewhere;
  // The thread writes to both outer vectors without a lock. That holds because this thread doesn't
  // touch them until join() has returned.
  std::thread maker([&] {
    for (int round = 0; round < 3; ++round) {
      std::vector<NormalizedMsgPtr> batch;
      for (int i = 0; i < 50; ++i) batch.push_back(filled(i));
      batch.clear();  // more than the thread keeps
      // Made straight after 50 records went on the same thread, so it can be given a block one of
      // them used. The fields checked next are ones that `filled` sets, and the source differs too
      // (MERGED_LOG there, REQUEST_LOG here), so a leftover value would show.
      auto fresh = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
      EXPECT_TRUE(fresh->Id.empty());
      EXPECT_TRUE(fresh->HTTPReq.Headers.empty());
      EXPECT_TRUE(fresh->IdentifiedApp.empty());
      EXPECT_EQ(fresh->Src_info.Source, PSrcInfo_PSourceType::REQUEST_LOG);
      EXPECT_EQ(fresh->PII.ValidData.size(), 2u);
    }
    for (int i = 0; i < 20; ++i) outlive.push_back(filled(i));
    for (int i = 0; i < 20; ++i) elsewhere.push_back(filled(i));
  });
  maker.join();
  // The vector is captured by reference and emptied on the second thread, so those 20 records are
  // deleted on a thread other than their maker's. The join keeps the vector alive until that is
  // done.
  std::thread other([&] { elsewhere.clear(); });  // a thread that makes none
  other.join();
  for (const auto& r : outlive) EXPECT_EQ(r->IdentifiedApp, "app");
  outlive.clear();
  // make_unique uses the class's operator new as well, so a copied record takes the same storage
  // path as one from the factory. The source is a temporary that dies at the end of this
  // statement, so the copy must own its texts. Index 3 gives 'a' + 3 = 'd'.
  auto copy = std::make_unique<NormalizedMsgInfo>(*filled(3));
  EXPECT_EQ(copy->Id, std::string(100, 'd'));
}

TEST(NormalizedMsgInfoTest, PiiAllocMakesFreshSlotsForBothHalves) {
  NormalizedMsgInfo r;
  EXPECT_FALSE(r.PII.ValidData[1].isValidHeader);  // a record built otherwise starts clear
  EXPECT_EQ(r.PII.PIIBodyAnonymize[0], nullptr);
  // Slot 0 and slot 1 are both dirtied, so a reset that covered just one half would fail below.
  r.PII.ValidData[0].isValidBody = true;
  r.PII.ValidData[1].isValidQuery = true;
  r.PII.ReqState = 3;
  // The unary plus turns the captureless lambda into a plain function pointer, which gives the
  // slot a non-null value for the reset to remove.
  r.PII.PIIBodyAnonymize[1] = +[](piiAPICacheType&, const PIIEntityType&, PIIAnonyInfoMap&, NormalizedMsgInfo&,
                                  PIIHTTPMsgType, const PIIConfigType&) {};
  normalize_pii_alloc(r);
  ASSERT_EQ(r.PII.ValidData.size(), 2u);
  EXPECT_FALSE(r.PII.ValidData[0].isValidBody);
  EXPECT_FALSE(r.PII.ValidData[1].isValidQuery);
  EXPECT_EQ(r.PII.ReqState, 0);
  ASSERT_EQ(r.PII.PIIBodyAnonymize.size(), 2u);
  ASSERT_EQ(r.PII.PIITransformBody.size(), 2u);
  EXPECT_EQ(r.PII.PIIBodyAnonymize[1], nullptr);
  EXPECT_EQ(r.PII.PIITransformBody[0], nullptr);
}

TEST(NormalizedMsgInfoTest, MetaDataGoesToTheRightHalf) {
  struct Case {
    bool req, resp;
    size_t in_req, in_resp;
  };
  // With both halves present the notes go to the request alone. The same key is noted twice, so a
  // count of 2 shows that the second value was appended and did not replace the first.
  for (auto c : {Case{true, true, 2, 0}, Case{true, false, 2, 0}, Case{false, true, 0, 2},
                 Case{false, false, 0, 0}}) {
    NormalizedMsgInfo r;
    r.ValidHTTPReq = c.req;
    r.ValidHTTPResp = c.resp;
    NormalizeUpdateMetaData(r, "k", "a");
    NormalizeUpdateMetaData(r, "k", "b");
    // Asks count() before at(), which throws for a missing key. The const reference also keeps the
    // lookup from adding the key it looks for.
    auto count = [](const StringListMap& m) { return m.count("k") ? m.at("k").size() : 0; };
    EXPECT_EQ(count(r.HTTPReq.SessionMetaData), c.in_req);
    EXPECT_EQ(count(r.HTTPResp.SessionMetaData), c.in_resp);
    if (c.in_req) {
      EXPECT_EQ(r.HTTPReq.SessionMetaData["k"], (std::vector<std::string>{"a", "b"}));
    }
    // Runs in the case with neither half too, where there is nothing to remove and the call must
    // simply do no harm.
    NormalizeClearMetaData(r, "k");
    EXPECT_EQ(count(r.HTTPReq.SessionMetaData) + count(r.HTTPResp.SessionMetaData), 0u);
  }
}

// The weight the upload queues bound grows with every text a client can
// make large, by at least that text's length, and stays near it: a field
// forgotten here would let a flood of it pass the queues' byte bound.
TEST(NormalizedMsgInfoTest, HeldBytesFollowTheLargeTexts) {
  const std::string big(100000, 'a');
  struct Case {
    const char* field;
    void (*fill)(NormalizedMsgInfo&, const std::string&);
    uint64_t copies;  // how many times the record holds the text
  };
  // The lambdas capture nothing, so they convert to the plain function pointer in Case. Each
  // `copies` must match the number of places its lambda stores the text, since both bounds below
  // are scaled by it.
  const std::vector<Case> cases = {
      {"request body", [](NormalizedMsgInfo& r, const std::string& t) { r.HTTPReq.Body = t; }, 1},
      {"response body", [](NormalizedMsgInfo& r, const std::string& t) { r.HTTPResp.Body = t; }, 1},
      {"transformed bodies",
       [](NormalizedMsgInfo& r, const std::string& t) { r.HTTPReq.TransformedBody = t, r.HTTPResp.TransformedBody = t; },
       2},
      {"URL parts",
       [](NormalizedMsgInfo& r, const std::string& t) {
         r.HTTPReq.Url = r.HTTPReq.Uri = r.HTTPReq.RawUri = r.HTTPReq.Query = t;
       },
       4},
      {"request headers, both maps",
       [](NormalizedMsgInfo& r, const std::string& t) {
         r.HTTPReq.Headers["user-agent"].push_back(t);
         r.HTTPReq.CannonicalHeaders["User-Agent"].push_back(t);
         r.HTTPReq.EncodeReqHeaders.ReqHeaderUserAgent = t;
       },
       3},
      {"a header's name", [](NormalizedMsgInfo& r, const std::string& t) { r.HTTPResp.Headers[t].push_back("v"); }, 1},
      {"response headers",
       [](NormalizedMsgInfo& r, const std::string& t) {
         r.HTTPResp.CannonicalHeaders["X-A"].push_back(t);
         r.HTTPResp.EncodeRespHeaders.RespHeaderExtra.emplace_back("X-A", t);
       },
       2},
      {"notes", [](NormalizedMsgInfo& r, const std::string& t) { NormalizeUpdateMetaData(r, "note", t); }, 1},
      {"query and path parameters",
       [](NormalizedMsgInfo& r, const std::string& t) {
         r.QueryParams["q"].push_back(t);
         r.PathParams["p"] = t;
       },
       2},
      {"firewall audit line",
       [](NormalizedMsgInfo& r, const std::string& t) { r.WAFMatchedRules.push_back({.AuditLog = t}); }, 1},
  };
  auto empty = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  empty->ValidHTTPReq = true;
  // Measured on a record prepared just like those in the loop, so that subtracting it leaves only
  // what `fill` added.
  const uint64_t base = ApproxHeldBytes(*empty);
  EXPECT_GE(base, sizeof(NormalizedMsgInfo));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
    // The "notes" case depends on this: NormalizeUpdateMetaData drops a note when the record has
    // neither half, and the growth would then be 0.
    r->ValidHTTPReq = true;
    c.fill(*r, big);
    // Unsigned arithmetic: a weight below the base would wrap to a huge number and fail the upper
    // bound.
    const uint64_t grew = ApproxHeldBytes(*r) - base;
    EXPECT_GE(grew, c.copies * big.size());
    // The 256 bytes per copy leave room for key names and map entries. For the request headers,
    // with 3 copies, the growth must lie between 300000 and 300768.
    EXPECT_LE(grew, c.copies * (big.size() + 256));
  }
}

TEST(NormalizedMsgInfoTest, EnumerationNames) {
  for (auto t : {0, 1, 2, 3, 5}) EXPECT_EQ(ProtoType(static_cast<ContentIdentifierType>(t)), "rest");
  EXPECT_EQ(ProtoType(ContentIdentifierType::ContentSOAP), "soap");
  EXPECT_EQ(ProtoType(ContentIdentifierType::ContentGraphQL), "graphql");
  EXPECT_EQ(ProtoType(ContentIdentifierType::ContentMCP), "mcp");
  // Names are matched with their case: "Metadata" isn't recognised and falls back to Default,
  // while "metadata" is found.
  EXPECT_EQ(GetSensorLoggingModeType("Metadata"), SensorLoggingModeType::Default);
  EXPECT_EQ(GetSensorLoggingModeType("metadata"), SensorLoggingModeType::Metadata);
  EXPECT_EQ(GetSensorLoggingModeType("max_logging_modes"), SensorLoggingModeType::MaxLoggingModes);
  EXPECT_EQ(String(SensorLoggingModeType::NoLogging), "nologging");
}

TEST(TraceDumpTest, MasksSecretsAndOmitsEmptyFields) {
  auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::MERGED_LOG);
  r->Id = "id-1";
  r->ValidHTTPReq = true;
  r->HTTPReq.Method = "GET";
  r->HTTPReq.Body = "ab";
  // Secrets are placed in the raw headers, the canonical headers, the response half and the
  // prepared upload headers, since the dump must mask each of these places. The lower-case
  // "set-cookie" shows that masking doesn't depend on canonical spelling, and "Accept" is the
  // control that must stay readable.
  r->HTTPReq.Headers["Authorization"] = {"Bearer secret-token"};
  r->HTTPReq.CannonicalHeaders["Cookie"] = {"sid=topsecret"};
  r->HTTPReq.CannonicalHeaders["X-Api-Key"] = {"k123"};
  r->HTTPReq.CannonicalHeaders["Accept"] = {"*/*"};
  r->HTTPResp.Headers["set-cookie"] = {"a=b"};
  r->HTTPReq.EncodeReqHeaders.ReqHeaderAuthorization = "Basic xyz";
  std::string text = TraceDumpJSON(*r);
  for (const char* secret : {"secret-token", "topsecret", "k123", "a=b", "xyz"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  auto v = boost::json::parse(text).as_object();
  EXPECT_EQ(v["Id"].as_string(), "id-1");
  // The mask keeps the length of the whole value: "Bearer" is 6, the space 1 and "secret-token"
  // 12, together 19.
  EXPECT_EQ(v["HTTPReq"].as_object()["Header"].as_object()["Authorization"].as_array()[0].as_string(),
            "[masked 19 bytes]");
  EXPECT_EQ(v["HTTPReq"].as_object()["CannonicalHeaders"].as_object()["Accept"].as_array()[0].as_string(), "*/*");
  // Bodies are written as base64, so "ab" becomes "YWI=".
  EXPECT_EQ(v["HTTPReq"].as_object()["Body"].as_string(), "YWI=");
  EXPECT_EQ(v["srcInfo"].as_object()["Source"].as_int64(), 3);
  // None of these fields was set, so they still hold an empty text, an empty container, false or
  // None, and the dump leaves them out. The two structures checked afterwards are written even
  // though nothing in them was set.
  for (const char* omitted : {"UserId", "SessionKey", "WAFMatchedRuleType", "AlertInfoType", "IdentifiedApp",
                              "AppAction", "PathParams", "SendCompleteMsg"})
    EXPECT_FALSE(v.contains(omitted)) << omitted;
  EXPECT_TRUE(v.contains("ModuleSuggestions"));
  EXPECT_TRUE(v.contains("TervolanAction"));
}

}  // namespace
}  // namespace dorrik
