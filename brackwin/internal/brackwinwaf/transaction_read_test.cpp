#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brackwin/internal/brackwinwaf/testing/rule_builder.h"
#include "brackwin/internal/brackwinwaf/transaction.h"
#include "brackwin/internal/brackwinwaf/waf.h"

namespace brackwin::brackwinwaf {
namespace {

using testing::RuleBuilder;
using Values = std::vector<std::string>;

std::string Tx(Transaction& tx, const std::string& key) {
  auto v = tx.RuleVariables().TX()->Get(key);
  return v.empty() ? "" : v.front();
}

void CountPhase(WAF& waf, int phase) {
  waf.Rules.Add(RuleBuilder()
                    .Act("id", std::to_string(800 + phase))
                    .Act("phase", std::to_string(phase))
                    .Act("setvar", "tx.ran_" + std::to_string(phase) + "=+1")
                    .Build());
}

// Hands its data out in small pieces and never tells its length.
class TrickleReader : public bodyprocessors::Reader {
 public:
  explicit TrickleReader(std::string data, std::string error = {}) : data_(std::move(data)), error_(std::move(error)) {}
  bodyprocessors::ReadResult Read(char* dst, size_t size) override {
    size_t n = std::min({size, data_.size() - pos_, size_t{3}});
    std::copy_n(data_.data() + pos_, n, dst);
    pos_ += n;
    if (pos_ == data_.size() && !error_.empty()) return {n, false, error_};
    return {n, pos_ == data_.size(), {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  std::string error_;
};

// Answers every read with nothing, forever.
class StalledReader : public bodyprocessors::Reader {
 public:
  bodyprocessors::ReadResult Read(char*, size_t) override { return {0, false, {}}; }
};

TEST(ReadRequestBodyFrom, LimitsWithKnownAndUnknownLengths) {
  struct Case {
    size_t size;
    BodyLimitAction action;
    bool known;
    bool interrupted;
    size_t count;
    bool phase2;
  };
  const int64_t limit = 10;
  const std::vector<Case> cases = {
      {9, BodyLimitAction::Reject, true, false, 9, false},
      {9, BodyLimitAction::Reject, false, false, 9, false},
      {10, BodyLimitAction::Reject, true, true, 0, false},
      {10, BodyLimitAction::Reject, false, true, 10, false},
      {25, BodyLimitAction::Reject, true, true, 0, false},
      {25, BodyLimitAction::Reject, false, true, 10, false},
      {10, BodyLimitAction::ProcessPartial, true, false, 10, true},
      {25, BodyLimitAction::ProcessPartial, true, false, 10, true},
      {25, BodyLimitAction::ProcessPartial, false, false, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " reject " << (c.action == BodyLimitAction::Reject)
                                      << " known " << c.known);
    WAF waf;
    waf.RequestBodyAccess = true;
    waf.RequestBodyLimit = limit;
    waf.RequestBodyLimitAction = c.action;
    CountPhase(waf, 2);
    auto* tx = waf.NewTransaction();
    tx->AddRequestHeader("Content-Type", "application/x-www-form-urlencoded");
    tx->ProcessRequestHeaders();
    std::string body = "a=" + std::string(c.size - 2, 'x');
    bodyprocessors::StringReader known(body);
    TrickleReader unknown(body);
    BodyResult r = c.known ? tx->ReadRequestBodyFrom(known) : tx->ReadRequestBodyFrom(unknown);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.interruption.has_value(), c.interrupted);
    if (r.interruption) {
      EXPECT_EQ(r.interruption->Status, 413);
    }
    EXPECT_EQ(r.count, c.count);
    EXPECT_EQ(tx->RuleVariables().InboundDataError()->Get(), c.size >= 10 ? "1" : "");
    EXPECT_EQ(Tx(*tx, "ran_2"), c.phase2 ? "1" : "");
    if (c.phase2) {
      EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("a"), Values{std::string(8, 'x')});
    }
    if (!c.interrupted && !c.phase2) {
      tx->ProcessRequestBody();
      EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("a"), Values{std::string(c.size - 2, 'x')});
    }
    tx->Close();
  }
}

TEST(ReadRequestBodyFrom, ReaderFailuresAndSwitches) {
  WAF waf;
  waf.RequestBodyAccess = true;
  auto* tx = waf.NewTransaction();
  TrickleReader failing("abcdefg", "connection reset");
  BodyResult r = tx->ReadRequestBodyFrom(failing);
  EXPECT_EQ(r.error, "connection reset");
  EXPECT_EQ(r.count, 7u);
  StalledReader stalled;
  r = tx->ReadRequestBodyFrom(stalled);  // must come back
  EXPECT_NE(r.error, "");
  tx->Close();

  // Without body access nothing is read.
  waf.RequestBodyAccess = false;
  tx = waf.NewTransaction();
  bodyprocessors::StringReader body("abc");
  r = tx->ReadRequestBodyFrom(body);
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(body.Remaining(), 3);
  tx->Close();
}

TEST(ReadResponseBodyFrom, PartialBodyRunsPhaseFour) {
  WAF waf;
  waf.ResponseBodyAccess = true;
  waf.ResponseBodyLimit = 5;
  waf.ResponseBodyMimeTypes = {"text/plain"};
  CountPhase(waf, 4);
  auto* tx = waf.NewTransaction();
  tx->ProcessRequestHeaders();
  tx->ProcessRequestBody();
  tx->AddResponseHeader("Content-Type", "text/plain");
  tx->ProcessResponseHeaders(200, "HTTP/1.1");
  TrickleReader body("abcdefgh");
  BodyResult r = tx->ReadResponseBodyFrom(body);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.interruption);
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(tx->RuleVariables().OutboundDataError()->Get(), "1");
  EXPECT_EQ(tx->RuleVariables().ResponseBody()->Get(), "abcde");
  EXPECT_EQ(Tx(*tx, "ran_4"), "1");
  tx->Close();

  waf.ResponseBodyLimitAction = BodyLimitAction::Reject;
  tx = waf.NewTransaction();
  bodyprocessors::StringReader whole("abcde");
  r = tx->ReadResponseBodyFrom(whole);
  ASSERT_TRUE(r.interruption);
  EXPECT_EQ(r.interruption->Status, 413);
  EXPECT_EQ(r.count, 0u);
  tx->Close();
}

TEST(ParseRequestReader, FormAndMultipartRequests) {
  WAF waf;
  waf.RequestBodyAccess = true;
  CountPhase(waf, 2);
  auto* tx = waf.NewTransaction();
  bodyprocessors::StringReader form(
      "POST /p?q=1 HTTP/1.1\r\nHost:  example \r\nContent-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
      "Cookie: s=abc\r\n\r\na=1&b=2");
  PhaseResult r = tx->ParseRequestReader(form);
  EXPECT_EQ(r.error, "");
  EXPECT_FALSE(r.interruption);
  auto& v = tx->RuleVariables();
  EXPECT_EQ(v.RequestMethod()->Get(), "POST");
  EXPECT_EQ(v.RequestProtocol()->Get(), "HTTP/1.1");
  EXPECT_EQ(v.ArgsGet()->Get("q"), Values{"1"});
  EXPECT_EQ(v.RequestHeaders()->Get("host"), Values{"example"});
  EXPECT_EQ(v.RequestCookies()->Get("s"), Values{"abc"});
  EXPECT_EQ(v.ArgsPost()->Get("b"), Values{"2"});
  EXPECT_EQ(v.RequestBody()->Get(), "a=1&b=2");  // form lines get no CR LF
  EXPECT_EQ(Tx(*tx, "ran_2"), "1");
  tx->Close();

  // Other bodies get their line ends back, so the multipart parts survive
  // a body sent with bare line feeds.
  tx = waf.NewTransaction();
  bodyprocessors::StringReader multipart(
      "POST /up HTTP/1.1\nContent-Type: multipart/form-data; boundary=x\n\n"
      "--x\nContent-Disposition: form-data; name=\"f\"\n\nhello\n--x--\n");
  r = tx->ParseRequestReader(multipart);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(tx->RuleVariables().ArgsPost()->Get("f"), Values{"hello"});
  tx->Close();
}

TEST(ParseRequestReader, ErrorsAndInterruptions) {
  struct Case {
    std::string request;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"", "invalid request line"},
                                         {"GET /x\r\n\r\n", "invalid request line"},
                                         {"GET /x HTTP/1.1\r\nno colon here\r\n\r\n", "invalid request header"},
                                         {"GET /x HTTP/1.1\r\nA: " + std::string(70000, 'a') + "\r\n\r\n", ""}}) {
    WAF waf;
    auto* tx = waf.NewTransaction();
    bodyprocessors::StringReader in(c.request);
    EXPECT_EQ(tx->ParseRequestReader(in).error, c.error) << c.request.substr(0, 40);
    tx->Close();
  }

  // A phase-1 interruption stops before the body.
  WAF waf;
  waf.RequestBodyAccess = true;
  waf.Rules.Add(RuleBuilder().Act("id", "5").Act("phase", "1").Act("deny").Act("status", "403").Build());
  CountPhase(waf, 2);
  auto* tx = waf.NewTransaction();
  bodyprocessors::StringReader in("POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nbody\r\n");
  PhaseResult r = tx->ParseRequestReader(in);
  ASSERT_TRUE(r.interruption);
  EXPECT_EQ(r.interruption->RuleID, 5);
  EXPECT_EQ(Tx(*tx, "ran_2"), "");
  tx->Close();
}

TEST(TransactionString, ListsMatchesAndCollections) {
  WAF waf;
  waf.Rules.Add(RuleBuilder()
                    .Target("REQUEST_HEADERS:x-probe")
                    .Op("rx", "evil")
                    .Act("id", "42")
                    .Act("phase", "1")
                    .Act("msg", "probe seen")
                    .Act("tag", "probe")
                    .Act("log")
                    .Act("pass")
                    .Build());
  auto* tx = waf.NewTransactionWithID("STR1");
  tx->AddRequestHeader("X-Probe", "evil-value");
  tx->ProcessRequestHeaders();
  std::string s = tx->String();
  size_t errorlog = s.find(" ERRORLOG "), matchdata = s.find(" MATCHDATA "), debug = s.find(" DEBUG ");
  ASSERT_NE(errorlog, std::string::npos) << s;
  ASSERT_NE(matchdata, std::string::npos) << s;
  ASSERT_NE(debug, std::string::npos) << s;
  EXPECT_LT(errorlog, matchdata);
  EXPECT_LT(matchdata, debug);
  EXPECT_NE(s.find("[id \"42\"]"), std::string::npos) << s;
  EXPECT_NE(s.find("{Variable:REQUEST_HEADERS Key:X-Probe Value:evil-value Message:probe seen"), std::string::npos)
      << s;
  EXPECT_NE(s.find("STR1"), std::string::npos);  // UNIQUE_ID among the collections
  tx->Close();
}

}  // namespace
}  // namespace brackwin::brackwinwaf

namespace brackwin::brackwinwaf {
namespace {

// Mangled raw requests run through every phase without a crash, and the
// transaction is reused cleanly after each.
TEST(ParseRequestReader, MangledRequestsNeverCrash) {
  const std::string seed =
      "POST /a%20b/c.php?x=1&y=%zz#f HTTP/1.1\r\nHost: h\r\nCookie: a=1; b\r\n"
      "Content-Type: multipart/form-data; boundary=q\r\n\r\n"
      "--q\r\nContent-Disposition: form-data; name=\"n\"; filename=\"f.txt\"\r\n\r\ndata\r\n--q--\r\n";
  static constexpr char kSpecials[] = "%#?&;:= \r\n\t\0\xff/\\";  // NUL included
  const std::string specials(kSpecials, sizeof kSpecials - 1);
  uint64_t state = 7;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<size_t>(state >> 33);
  };
  WAF waf;
  waf.RequestBodyAccess = true;
  waf.RequestBodyLimit = 200;
  waf.RequestBodyLimitAction = BodyLimitAction::ProcessPartial;
  for (int round = 0; round < 2000; ++round) {
    std::string req = seed;
    for (int edits = 1 + static_cast<int>(next() % 4); edits > 0 && !req.empty(); --edits) {
      size_t at = next() % req.size();
      switch (next() % 3) {
        case 0: req[at] = specials[next() % specials.size()]; break;
        case 1: req.erase(at, next() % 8); break;
        default: req.insert(at, req.substr(at, next() % 32)); break;
      }
    }
    auto* tx = waf.NewTransaction();
    bodyprocessors::StringReader in(req);
    tx->ParseRequestReader(in);
    tx->ProcessResponseHeaders(200, "HTTP/1.1");
    tx->ProcessResponseBody();
    tx->ProcessLogging();
    EXPECT_EQ(tx->Close(), "");
  }
}

}  // namespace
}  // namespace brackwin::brackwinwaf
