/*
 * Checks the normalization in three groups: the pure text helpers through tables of input and
 * expected output, the record steps through whole records, and the time text under several time
 * zones. Most record tests run NormalizeHttpInfo from end to end, so they also cover the order of
 * its steps. Settings, hooks, counters and the TZ variable are shared by the process, which is why
 * tests reset or restore them or compare a counter with its earlier value.
 */
#include "record/normalize/normalize.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstring>
#include <regex>

#include "core/settings/env.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "record/normalize/canonical.h"

namespace dorrik {
namespace {

// Words are capitalized after each '-' and lower-cased elsewhere. A name holding a byte not
// allowed in a token, such as a blank, a colon, a tab or a non-ASCII letter, comes back unchanged.
TEST(CanonicalTest, HeaderNames) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"content-type", "Content-Type"},
                                         {"X-FORWARDED-FOR", "X-Forwarded-For"},
                                         {"x-qz-req-truncated-body", "X-Qz-Req-Truncated-Body"},
                                         {"host", "Host"},
                                         {"bad name", "bad name"},
                                         {"a_b", "A_b"},
                                         {"-x", "-X"},
                                         {"caf\xC3\xA9", "caf\xC3\xA9"},
                                         {"cONTENT-tYPE", "Content-Type"},
                                         {"x-1a--b", "X-1a--B"},
                                         {"www-authenticate", "Www-Authenticate"},
                                         {"a.b~c|d", "A.b~c|d"},
                                         {"x:y", "x:y"},
                                         {"x\ty", "x\ty"},
                                         {"", ""}}) {
    EXPECT_EQ(CanonicalHeaderName(c.in), c.want) << c.in;
    // the in-place form agrees, and tells the names kept as written
    std::string buf(std::strlen(c.in), '\0');
    // The buffer has the name's own length because the canonical form never changes it. On false
    // its content is not looked at: the name itself is then the expected result.
    const bool changed = CanonicalHeaderNameTo(c.in, buf.data());
    if (changed) EXPECT_EQ(buf, c.want) << c.in;
    else EXPECT_EQ(std::string(c.in), c.want) << c.in;
  }
}

TEST(CanonicalTest, NormalizeUriAndUrl) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Escapes are not decoded, only lower-cased, so "%2F" becomes "%2f" and does not count as a
  // slash. Broken or cut-off UTF-8 comes out byte for byte. The overlong pair C1 81 decodes to (1
  // << 6) | 1 = 0x41, which is 'A', and so gives "a".
  for (const auto& c : std::vector<Case>{{"/a//B/", "/a/b"},
                                         {"//Shop//Items/Big/", "/shop/items/big"},
                                         {"/", ""},
                                         {"", ""},
                                         {"/%2F/x", "/%2f/x"},
                                         {"/\xC3\x89t\xC3\xA9", "/\xC3\xA9t\xC3\xA9"},  // Unicode lower-casing
                                         {"/broken\xC3", "/broken\xC3"},
                                         {"//", ""},
                                         {"/A///b//", "/a/b"},
                                         {"/\xC4\xB0x", "/ix"},                  // a capital dotted I becomes one byte
                                         {"/\xC1\x81", "/a"},                    // an overlong "A" is read as one
                                         {"/\xEF\xBC\xA1/\xE1\xB8\x80", "/\xEF\xBD\x81/\xE1\xB8\x81"},  // full-width, Latin extended
                                         {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},
                                         {"/\xC3(", "/\xC3("},
                                         {"/\xE2\x82", "/\xE2\x82"}}) {
    EXPECT_EQ(NormalizeUri(c.in), c.want) << c.in;
  }
  // Only the first '?' splits; the second one belongs to the query.
  auto [u1, p1, q1] = NormalizeAndParseURL("/a?b=1?c");
  EXPECT_EQ(u1, "/a?b=1?c");
  EXPECT_EQ(p1, "/a");
  EXPECT_EQ(q1, "b=1?c");
  auto [u2, p2, q2] = NormalizeAndParseURL("/plain");
  EXPECT_EQ(p2, "/plain");
  EXPECT_EQ(q2, "");
  // The target is not parsed as a URL: scheme, host and port stay in the path part.
  auto [u3, p3, q3] = NormalizeAndParseURL("http://[::1]:8080/x?y");
  EXPECT_EQ(p3, "http://[::1]:8080/x");
  // A target given up splits as a lent one does.
  for (const char* target : {"/a?b=1?c", "/plain", "", "?", "/a-target-longer-than-the-inline-buffer?q=1"}) {
    std::string given(target);
    // The view covers the literal, not the string being moved, so the two calls do not depend on
    // each other. Short and long targets are both tried because a move treats inline and heap text
    // differently, and path and query must be copied out before the target is moved.
    EXPECT_EQ(NormalizeAndParseURL(std::move(given)), NormalizeAndParseURL(std::string_view(target))) << target;
  }
}

TEST(CanonicalTest, QueryUnescapeKeepsWhatItCannotDecode) {
  struct Case {
    const char* in;
    const char* want;
  };
  // In "%%41" the first '%' is not followed by two hex digits and stays, then "%41" decodes to
  // 'A'. In "%zz+%2b" the decoded plus stays a plus, since each input character is handled once.
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"plain-text_123", "plain-text_123"},
                                         {"ab+c", "ab c"},
                                         {"+", " "},
                                         {"lead%41", "leadA"},
                                         {"%41%42", "AB"},
                                         {"%%41", "%A"},
                                         {"%4", "%4"},
                                         {"x%", "x%"},
                                         {"%zz+%2b", "%zz +"}}) {
    EXPECT_EQ(QueryUnescape(c.in), c.want) << c.in;
  }
}

TEST(CanonicalTest, QueryDecoding) {
  // One query with every case: a repeated key, a plus, a key without '=', an empty pair, a broken
  // escape, a semicolon and escaped equals signs.
  auto q = ParseQueryParams("a=1&a=2&b=x+y&c&&d=%41%4&e;f=1&g=%zz&%3D=%3d");
  EXPECT_EQ(q["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q["b"], (std::vector<std::string>{"x y"}));
  EXPECT_EQ(q["c"], (std::vector<std::string>{""}));
  EXPECT_EQ(q["d"], (std::vector<std::string>{"A%4"}));  // a broken escape stays as written
  EXPECT_EQ(q["g"], (std::vector<std::string>{"%zz"}));
  EXPECT_EQ(q["="], (std::vector<std::string>{"="}));
  // count is used here because operator[] would add the missing key. The whole pair "e;f=1" is
  // dropped.
  EXPECT_FALSE(q.count("e;f"));
  // The empty pair between the two '&' adds no entry under an empty name.
  EXPECT_FALSE(q.count(""));
}

// Env is global, so it is reset both before and after each test; a setting made in one cannot
// reach the next.
class NormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetEnvSettingsForTest(); }
  void TearDown() override { ResetEnvSettingsForTest(); }
  // A valid GET request without headers. A test that wants an application identified must add at
  // least one, because that step is skipped while the canonical map is empty.
  static NormalizedMsgPtr Request() {
    auto r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->ValidHTTPReq = true;
    r->HTTPReq.Method = "GET";
    r->HTTPReq.Uri = "/a";
    return r;
  }
};

TEST_F(NormalizeTest, HostAttribution) {
  Env.HostAttributionOrder = {"X-Forwarded-Host"};
  auto r = Request();
  r->HTTPReq.Headers = {{"x-forwarded-host", {"a.example, b.example"}}, {"Host", {"internal:8080"}}};
  NormalizeHttpInfo(*r);
  // The list in the forwarded header is cut to its first host, and the port of the old Host is
  // kept in the saved copy.
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Host"], (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["X-Qz-Original-Host"], (std::vector<std::string>{"internal:8080"}));
  EXPECT_EQ(r->HTTPReq.Headers["Host"], (std::vector<std::string>{"internal:8080"}));  // raw map untouched
}

// A configured header name is folded as the record's keys are, also one
// that is not a plain token (here with letters beyond ASCII, which keep
// the whole name as written): the configured name finds the header.
TEST_F(NormalizeTest, ConfiguredHeaderNameMatchesTheRecordsKey) {
  const std::string name = "x-h\xC3\xB4te-origine";  // "x-hôte-origine"
  ::dorrik::testing::ScopedEnv env;
  // The blanks around the name have to be trimmed for the comparison below to hold.
  env.Set("HOST_ATTIBUTION_ORDER", " " + name + " ");
  // Env changes only when the variables are read again, so this has to follow the Set.
  ReadEnvVariables();
  ASSERT_EQ(Env.HostAttributionOrder.size(), 1u);
  EXPECT_EQ(Env.HostAttributionOrder[0], CanonicalHeaderName(name));
  auto r = Request();
  r->HTTPReq.Headers = {{name, {"a.example"}}, {"Host", {"internal:8080"}}};
  NormalizeHttpInfo(*r);
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Host"], (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["X-Qz-Original-Host"], (std::vector<std::string>{"internal:8080"}));
}

TEST_F(NormalizeTest, CanonicalMapKeepsAdapterEntries) {
  auto r = Request();
  // Set before the raw headers are folded in: neither "host" nor "HOST" may replace it, while
  // "accept" is still added.
  r->HTTPReq.CannonicalHeaders["Host"] = {"from-adapter"};
  r->HTTPReq.Headers = {{"host", {"h1"}}, {"HOST", {"h2"}}, {"accept", {"*/*"}}};
  PopulateReqCanonicalHeaders(*r);
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Host"], (std::vector<std::string>{"from-adapter"}));
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders["Accept"], (std::vector<std::string>{"*/*"}));
}

// Names of every length and kind land under their canonical form: a name
// longer than any header a gateway sends, one that is not a token, and two
// raw spellings of one name (the first in the raw map's order wins).
TEST_F(NormalizeTest, CanonicalMapOfLongOddAndRepeatedNames) {
  auto r = Request();
  // 304 characters, too long for the 128-byte stack buffer, so this name takes the allocating
  // path. The "edge" name below is 2 + 126 = 128 characters and just fits.
  const std::string long_name = "x-" + std::string(300, 'a') + "-b";
  const std::string long_canonical = "X-A" + std::string(299, 'a') + "-B";
  r->HTTPReq.Headers = {{long_name, {"l"}},
                        {"bad name", {"s"}},
                        {"User-AGENT", {"u1"}},
                        {"user-agent", {"u2", "u3"}},
                        {"x-" + std::string(126, 'c'), {"edge"}}};
  PopulateReqCanonicalHeaders(*r);
  auto& canon = r->HTTPReq.CannonicalHeaders;
  // Five raw names give four entries, because the two spellings of User-Agent fall together.
  EXPECT_EQ(canon.size(), 4u);
  EXPECT_EQ(canon[long_canonical], (std::vector<std::string>{"l"}));
  EXPECT_EQ(canon["bad name"], (std::vector<std::string>{"s"}));
  EXPECT_EQ(canon["User-Agent"], (std::vector<std::string>{"u1"}));
  EXPECT_EQ(canon["X-C" + std::string(125, 'c')], (std::vector<std::string>{"edge"}));
  EXPECT_EQ(r->HTTPReq.Headers.size(), 5u);  // the raw map is read only
}

TEST_F(NormalizeTest, TruncationAtThePayloadCap) {
  struct Case {
    size_t size;
    bool marker;
    bool truncated;
  };
  // The default cap is 131072 bytes: a body of exactly that size stays and one byte more is cut.
  // With the marker header even 5 bytes are replaced, and an empty body without it is left alone.
  for (auto c : std::vector<Case>{{131072, false, false}, {131073, false, true}, {5, true, true}, {0, false, false}}) {
    auto r = Request();
    r->HTTPReq.Body = std::string(c.size, 'x');
    // Set by hand since the record keeps the length apart from the body; the note checked below is
    // made from this number.
    r->HTTPReq.BodyLength = static_cast<int64_t>(c.size);
    if (c.marker) {
      r->HTTPReq.Headers["x-qz-req-truncated-body"] = {"1"};
    }
    // The counter is shared by the whole process, so only its increase is compared.
    auto before = Get(TrafficStats.ReqBodyTrunacted);
    NormalizeHttpInfo(*r);
    EXPECT_FALSE(r->HTTPReq.CannonicalHeaders.count("X-Qz-Req-Truncated-Body"));
    EXPECT_FALSE(r->HTTPReq.Headers.count("x-qz-req-truncated-body"));
    if (c.truncated) {
      EXPECT_EQ(r->HTTPReq.Body, "[TRUNCATED]") << c.size;
      EXPECT_EQ(r->HTTPReq.BodyLength, 11);
      EXPECT_TRUE(r->ModuleSuggestions.RequestBodyPartial);
      // The note holds the length before the cut, for example "131073", not the 11 of the
      // replacement text.
      EXPECT_EQ(r->HTTPReq.SessionMetaData["TruncatedReqbody"], (std::vector<std::string>{std::to_string(c.size)}));
      EXPECT_EQ(Get(TrafficStats.ReqBodyTrunacted), before + 1);
    } else {
      EXPECT_EQ(r->HTTPReq.Body.size(), c.size);
      EXPECT_FALSE(r->ModuleSuggestions.RequestBodyPartial);
    }
  }
}

TEST_F(NormalizeTest, LoggingModeClientAddressAndApp) {
  auto r = Request();
  // The request has no body, so a Content-Length of 12 must lead to the missing-body note.
  r->HTTPReq.Headers = {{"X-Qz-Logging-Level", {"metadata"}}, {"X-Forwarded-For", {" 10.0.0.1, 10.0.0.2"}},
                        {"Content-Length", {"12"}}};
  NormalizeHttpInfo(*r);
  EXPECT_EQ(r->HTTPReq.LogType, SensorLoggingModeType::Metadata);
  EXPECT_FALSE(r->HTTPReq.CannonicalHeaders.count("X-Qz-Logging-Level"));
  // The logging header is consumed from the canonical map only.
  EXPECT_TRUE(r->HTTPReq.Headers.count("X-Qz-Logging-Level"));
  // The address is cut at the comma but not trimmed, hence the leading blank.
  EXPECT_EQ(r->DownstreamL3L4.SourceIP, " 10.0.0.1");
  EXPECT_EQ(r->HTTPReq.SessionMetaData["MissingExpectedReqBody"], (std::vector<std::string>{"true"}));
  EXPECT_EQ(r->IdentifiedApp, "Unknown");  // the default application without a matching rule

  NormalizeHooks hooks;
  hooks.RulesFilterDetectAppAndAction = [](const NormalizedMsgInfo&) {
    // The name ends in the suffix that marks an MCP application, which is what IsMCPApp is tested
    // on.
    return std::pair<std::string, ModuleAction>("shop_default_mcp_server_group", ModuleAction::Log);
  };
  SetNormalizeHooks(hooks);
  auto r2 = Request();
  // The header is needed: with an empty canonical map the rules hook would not be called.
  r2->HTTPReq.Headers = {{"Host", {"x"}}};
  NormalizeHttpInfo(*r2);
  EXPECT_EQ(r2->AppAction, ModuleAction::Log);
  EXPECT_TRUE(r2->IsMCPApp);
  // The hooks outlive the test, so they are cleared for whatever runs next.
  SetNormalizeHooks({});

  auto resp = NewNormalizedMsgInfo(PSrcInfo_PSourceType::RESPONSE_LOG);
  resp->ValidHTTPResp = true;
  // This record has neither a URI nor request headers, so both the rules and the default name are
  // passed over.
  NormalizeHttpInfo(*resp);
  EXPECT_EQ(resp->IdentifiedApp, "");  // a response-only record gets no application here
  ASSERT_TRUE(resp->HTTPResp.SessionMetaData.count("resp_arrival_time"));
}

TEST(MessageTimeTest, GoTimeText) {
  setenv("TZ", "UTC", 1);
  // A changed TZ counts for local time once tzset has read it.
  tzset();
  msgHeader h;
  // A fraction of 120000000 ns prints as ".12": trailing zeros are dropped.
  h.MessageTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000120000000LL));
  EXPECT_EQ(MessageTimeText(h), "2023-11-14 22:13:20.12 +0000 UTC");
  h.MessageMonotonic = std::chrono::steady_clock::now();
  // The reading counts from process start, which lies before now, so its sign is a plus. Unlike
  // the fraction of the date, its nine decimals are written in full.
  std::regex re(R"(^2023-11-14 22:13:20\.12 \+0000 UTC m=\+\d+\.\d{9}$)");
  EXPECT_TRUE(std::regex_match(MessageTimeText(h), re)) << MessageTimeText(h);
}

// Zones east and west of Greenwich, half-hour offsets, summer time, a whole
// second, a single nanosecond and an instant before 1970.
TEST(MessageTimeTest, ZonesAndFractions) {
  struct Case {
    const char* tz;
    long long ns;
    const char* want;
  };
  const char* saved = getenv("TZ");
  // Copied at once, because a later setenv may invalidate the pointer getenv returned.
  std::string saved_tz = saved ? saved : "";
  // The same instant, 22:13:20 UTC, reads 03:43:20 the next day at +0530 and 18:43:20 at -0330.
  // The instant -1 ns must round down to the second before 1970 with a fraction of 999999999. The
  // last zone uses the POSIX form, whose sign is reversed: -3 means three hours east, +0300. Its
  // 40-letter name exceeds the 32 characters of room and takes the path that splices it in.
  for (const auto& c : std::vector<Case>{
           {"Asia/Kolkata", 1700000000000000000LL, "2023-11-15 03:43:20 +0530 IST"},
           {"America/St_Johns", 1700000000000000001LL, "2023-11-14 18:43:20.000000001 -0330 NST"},
           {"America/New_York", -1LL, "1969-12-31 18:59:59.999999999 -0500 EST"},
           {"America/New_York", 1690000000999999999LL, "2023-07-22 00:26:40.999999999 -0400 EDT"},
           // A zone named at more length than any in the zone data.
           {"<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN>-3", 1700000000500000000LL,
            "2023-11-15 01:13:20.5 +0300 ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN"},
       }) {
    setenv("TZ", c.tz, 1);
    tzset();
    msgHeader h;
    h.MessageTime = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.ns));
    EXPECT_EQ(MessageTimeText(h), c.want) << c.tz << " " << c.ns;
  }
  // A variable that was not set is removed again instead of being left as an empty text.
  if (saved) setenv("TZ", saved_tz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

// The monotonic reading: sign, whole seconds without padding, nine digits.
TEST(MessageTimeTest, MonotonicReading) {
  setenv("TZ", "UTC", 1);
  tzset();
  msgHeader h;
  h.MessageTime = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Thirty years of 365 days are 946080000 seconds, so the reading is negative with nine digits
  // starting with 9, as the pattern expects.
  h.MessageMonotonic = std::chrono::steady_clock::now() - std::chrono::hours(24 * 365 * 30);
  std::regex before(R"(^2023-11-14 22:13:20 \+0000 UTC m=-9\d{8}\.\d{9}$)");
  EXPECT_TRUE(std::regex_match(MessageTimeText(h), before)) << MessageTimeText(h);
  // The reading follows a zone name too long for the text's own buffer.
  setenv("TZ", "<ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN>0", 1);
  tzset();
  // The 40-letter name is written outside the buffer, so this checks that the reading still comes
  // after it.
  std::regex long_zone(R"(^2023-11-14 22:13:20 \+0000 ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMN m=-9\d{8}\.\d{9}$)");
  EXPECT_TRUE(std::regex_match(MessageTimeText(h), long_zone)) << MessageTimeText(h);
  // Leaves the process in UTC and not in the made-up zone.
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace dorrik
