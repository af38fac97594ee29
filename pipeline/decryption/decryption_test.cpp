/*
 * Tests the settings rules, the URL building and the whole decryption path against a fake service.
 * The plain tests call the functions with tables of cases. The fixture's tests point the module at
 * the fake through On(), script its answers, and then check the record, the counters, the log
 * lines and what the service saw. Since the module's settings, pool, cache and counters are
 * process-wide, the fixture clears counters and samples before each test and resets the module
 * after it; a further initDecryption inside a test starts with a new pool and an empty cache.
 */
#include "pipeline/decryption/decryption.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "core/guard/debug_samples.h"
#include "core/json/base64.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"
#include "tests/support/fake_decryption.h"

namespace dorrik {
namespace {

using Answer = testing::FakeDecryptionService::Answer;
using namespace std::chrono_literals;

// The id and secret come back in RecordFlowCountersAndTheRequestSent, which checks that the
// service received them.
DecryptionSettings On(const std::string& url, const std::string& timeout_ms = "2000") {
  DecryptionSettings s;
  s.enabled = "true";
  s.server_url = url;
  s.client_id = "cid";
  s.client_secret = "csecret";
  s.timeout_ms = timeout_ms;
  return s;
}

// Settings from texts; null: not set.
DecryptionSettings Settings(const char* enabled, const char* url = nullptr, const char* timeout = nullptr,
                            const char* response = nullptr, const char* ttl = nullptr,
                            const char* max_conns = nullptr) {
  // Null becomes an unset optional, which the module treats differently from a text it cannot use:
  // an unset response_enabled stays true, while "TRUE" turns it off.
  auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
  DecryptionSettings s;
  s.enabled = opt(enabled);
  s.server_url = opt(url);
  s.timeout_ms = opt(timeout);
  s.response_enabled = opt(response);
  s.cache_ttl_sec = opt(ttl);
  s.max_conns_per_host = opt(max_conns);
  return s;
}

// A request record for "shop.example/orders" with `body`.
NormalizedMsgInfo Record(const std::string& body, const std::string& host = "shop.example") {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  r.HTTPReq.Method = "POST";
  r.HTTPReq.Uri = "/orders";
  r.HTTPReq.Body = body;
  r.HTTPReq.BodyLength = static_cast<int64_t>(body.size());
  // An empty host leaves the header out altogether, which gives the record an empty API URL.
  if (!host.empty()) r.HTTPReq.CannonicalHeaders["Host"] = {host};
  return r;
}

// The argument is pasted in as it is, so it has to be JSON text already, such as ["plain"] with
// its quotes.
std::string Ok(const std::string& payload_json) {
  return R"({"statusCode":"000","statusDesc":"ok","decryptedPayload":)" + payload_json + "}";
}

// GoogleTest makes a new fixture object for each test, so the fake's request and connection counts
// start over while the module's own state has to be reset by hand.
class DecryptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::Error);
    DecryptionStats.Clear();
    guard::ClearDebugSamples();
  }
  // Runs before the members are destroyed, so the module lets go of its pool while the fake
  // service still exists.
  void TearDown() override { initDecryption({}); }
  testing::FakeDecryptionService fake;
};

// The table pairs raw texts with the values they must lead to. "1.5" and "7x" are not whole
// numbers and keep the defaults 5000 and 100, "+60" is accepted as 60, and "-5" is taken for the
// time-out although sizes must be above zero.
TEST(DecryptionSettingsTest, RulesDefaultsAndTheInitLine) {
  struct Case {
    const char* name;
    DecryptionSettings s;
    bool enabled;
    int64_t timeout;
    bool response;
    int64_t ttl;
    int64_t max_conns;
  } cases[] = {
      {"defaults", {}, false, 5000, true, 300, 100},
      {"Yes is off", Settings("Yes", "http://x"), false, 5000, true, 300, 100},
      {"negative timeout is taken, zero sizes are not", Settings("true", "http://x", "-5", "TRUE", "0", "0"), true,
       -5, false, 300, 100},
      {"numbers must be whole", Settings("true", "http://x", "1.5", nullptr, "+60", "7x"), true, 5000, true, 60,
       100},
      {"enabled without a URL switches off", Settings("true"), false, 5000, true, 300, 100},
  };
  // No case depends on the one before it, because initDecryption starts from the defaults each
  // time.
  for (const auto& c : cases) {
    initDecryption(c.s);
    const auto& cfg = DecryptionConfig();
    EXPECT_EQ(cfg.Enabled, c.enabled) << c.name;
    EXPECT_EQ(cfg.TimeoutMs, c.timeout) << c.name;
    EXPECT_EQ(cfg.ResponseEnabled, c.response) << c.name;
    EXPECT_EQ(cfg.CacheTTL.count(), c.ttl) << c.name;
    EXPECT_EQ(cfg.MaxConnsPerHost, c.max_conns) << c.name;
  }

  testing::LogCapture logs(log::Level::Error);
  DecryptionSettings s = Settings("true");
  s.client_id = "the-id";
  s.client_secret = "the-secret";
  initDecryption(s);
  // Enabled:true is right here although the URL is missing: the line is logged before the module
  // switches itself off. The defaults of 300 and 90 seconds appear as 5m0s and 1m30s.
  EXPECT_TRUE(logs.Has(
      "Decryption module initialized - Enabled:true ServerURL: TimeoutMs:5000 IncludeEncryptedPayload:false "
      "ResponseEnabled:true CacheTTL:5m0s MaxIdleConns:100 MaxIdleConnsPerHost:50 IdleConnTimeout:1m30s "
      "DisableKeepAlives:false MaxConnsPerHost:100 DisableCompression:false"));
  EXPECT_TRUE(logs.Has("Decryption enabled but server URL not configured"));
  // Goes through all captured lines, so a secret added to some other message at start would be
  // caught as well.
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find("the-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("the-id"), std::string::npos) << l;
  }
  EXPECT_FALSE(DecryptionEnabled());
  // This test has no fixture and so no TearDown; it puts the defaults back itself.
  initDecryption({});
}

// Covers the order RawUri, Uri, Url and the ways to end up with nothing. "/p%20q?x=1" loses its
// query and is decoded to "/p q", while "/p%zz" cannot be decoded and leaves the result empty.
TEST(DecryptionApiUrlTest, BuiltFromSchemeHostAndUri) {
  struct Case {
    const char* name;
    std::string scheme, host, raw_uri, uri, url;
    bool valid_req;
    std::string want;
  } cases[] = {
      {"empty scheme is https", "", "shop", "/a", "/b", "", true, "https://shop/a"},
      {"scheme kept", "http", "shop", "", "/b", "", true, "http://shop/b"},
      {"slash put in front", "", "shop", "a/b", "", "", true, "https://shop/a/b"},
      {"path of the URL", "", "shop", "", "", "/p%20q?x=1", true, "https://shop/p q"},
      {"URL that does not parse", "", "shop", "", "", "/p%zz", true, ""},
      {"no host", "", "", "/a", "", "", true, ""},
      {"no request", "", "shop", "/a", "", "", false, ""},
  };
  for (const auto& c : cases) {
    NormalizedMsgInfo r;
    r.ValidHTTPReq = c.valid_req;
    r.HTTPReq.Scheme = c.scheme;
    // The second value shows that the first Host alone is used.
    if (!c.host.empty()) r.HTTPReq.CannonicalHeaders["Host"] = {c.host, "second"};
    r.HTTPReq.RawUri = c.raw_uri;
    r.HTTPReq.Uri = c.uri;
    r.HTTPReq.Url = c.url;
    EXPECT_EQ(buildAPIURLFromMessage(r), c.want) << c.name;
  }
}

TEST_F(DecryptionTest, AnswersOfTheService) {
  initDecryption(On(fake.Url()));
  struct Case {
    const char* name;
    Answer answer;
    bool ok;
    std::string want;  // the plain body, or the error
  } cases[] = {
      {"one text", {200, Ok(R"(["plain"])")}, true, "plain"},
      {"one object", {200, Ok(R"([{"b":1,"a":"x<y"}])")}, true, R"([{"a":"x\u003cy","b":1}])"},
      {"two texts", {200, Ok(R"(["a","b"])")}, true, R"(["a","b"])"},
      {"empty list", {200, Ok("[]")}, true, "[]"},
      {"no list", {200, R"({"statusCode":"000"})"}, true, "[]"},
      {"other code", {200, R"({"statusCode":"123","statusDesc":"bad key"})"}, false,
       "decryption failed: statusCode=123, statusDesc=bad key"},
      {"not JSON", {200, "busy"}, false, "failed to decode response: "},
      {"wrong member type", {200, R"({"statusCode":0})"}, false, "failed to decode response: "},
      {"400", {400, "no"}, false, "decryption API bad request: no"},
      {"401", {401, "no"}, false, "decryption API unauthorized: no"},
      {"403", {403, "no"}, false, "decryption API forbidden: no"},
      {"405", {405, "no"}, false, "decryption API method not allowed: no"},
      {"415", {415, "no"}, false, "decryption API unsupported media type: no"},
      {"429", {429, "no"}, false, "decryption API too many requests: no"},
      {"500", {500, "no"}, false, "decryption API internal server error: no"},
      {"503", {503, "busy"}, false, "decryption API returned status 503: busy"},
  };
  for (const auto& c : cases) {
    fake.SetDefault(c.answer);
    std::string out, err;
    // An empty API URL keeps the cache out of play, so each case really reaches the service.
    bool ok = decryptPayloadAPI("enc", "", out, err);
    EXPECT_EQ(ok, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.name;
    } else {
      // Compares just the beginning, since the rest of a decoding error is worded by the JSON
      // library.
      EXPECT_EQ(err.substr(0, c.want.size()), c.want) << c.name << ": " << err;
    }
  }
  // Every failure left its kind's first sample.
  auto samples = guard::GetDebugSamples();
  ASSERT_TRUE(samples.contains("decryption_http_error"));
  ASSERT_TRUE(samples.contains("decryption_response_error"));
  std::string raw;
  // Samples are kept as base64 text and must be decoded before they can be read as JSON.
  ASSERT_TRUE(DecodeBase64Bounded(samples["decryption_http_error"], 1 << 20, raw, nullptr));
  auto sample = boost::json::parse(raw).as_object();
  // 400 is the first HTTP failure in the table; the later ones, 401 to 503, did not replace its
  // sample.
  EXPECT_EQ(sample.at("httpStatus").to_number<int>(), 400);
  EXPECT_EQ(sample.at("responseBody").as_string(), "no");
  EXPECT_EQ(sample.at("encryptedPayload").as_string(), "enc");
  // One connection for all of them.
  EXPECT_EQ(fake.Connections(), 1u);
}

TEST_F(DecryptionTest, RecordFlowCountersAndTheRequestSent) {
  auto s = On(fake.Url());
  s.include_encrypted_payload = "true";
  initDecryption(s);
  // Ties the answer to the payload "secret", whereas SetDefault sets the answer for payloads
  // without one of their own.
  fake.SetAnswer("secret", {200, Ok(R"(["plain"])")});
  auto r = Record("secret");
  // Gives the late fill something to do: finding "a" in QueryParams below proves that it ran.
  r.HTTPReq.Query = "a=1";
  decryptionDataHandler(r);
  EXPECT_EQ(r.HTTPReq.Body, "plain");
  EXPECT_EQ(r.HTTPReq.BodyLength, 5);
  EXPECT_EQ(r.HTTPReq.SessionMetaData["ENCRYPTED_REQ_BODY"], std::vector<std::string>{"secret"});
  EXPECT_EQ(r.QueryParams["a"], std::vector<std::string>{"1"});  // the late fill ran
  auto seen = fake.SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].apiUrl, "https://shop.example/orders");
  EXPECT_EQ(seen[0].apiPayload, "secret");
  EXPECT_EQ(seen[0].clientId, "cid");
  EXPECT_EQ(seen[0].clientSecret, "csecret");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(Get(DecryptionStats.DecryptionAttempts), 1u);
  EXPECT_EQ(Get(DecryptionStats.DecryptionSuccess), 1u);

  // A payload that is not UTF-8 reaches the service with replacement
  // characters.
  auto bad = Record(std::string("a\xff", 2));
  decryptionDataHandler(bad);
  // The byte 0xFF is replaced by U+FFFD, whose UTF-8 form is these three bytes.
  EXPECT_EQ(fake.SeenRequests().back().apiPayload, "a\xef\xbf\xbd");

  struct Case {
    const char* name;
    std::function<void(NormalizedMsgInfo&)> shape;
    uint64_t calls;  // made to the service
    bool truncated;
  } cases[] = {
      {"truncated response skips both halves",
       [](NormalizedMsgInfo& m) {
         m.ValidHTTPResp = true;
         m.HTTPResp.Body = "[TRUNCATED]xyz";
       },
       0, true},
      {"partial request", [](NormalizedMsgInfo& m) { m.ModuleSuggestions.RequestBodyPartial = true; }, 0, true},
      {"GET with a response body, responses off",
       [](NormalizedMsgInfo& m) {
         m.HTTPReq.Body.clear();
         m.ValidHTTPResp = true;
         m.HTTPResp.Body = "enc";
       },
       0, false},
  };
  // Responses are off for the whole table, which is what the last case needs; the other two are
  // stopped earlier by the truncation check.
  auto off = On(fake.Url());
  off.response_enabled = "false";
  initDecryption(off);
  for (const auto& c : cases) {
    DecryptionStats.Clear();
    // The fake keeps counting through the test, so each case compares against the number before
    // it.
    const uint64_t before = fake.Requests();
    // Begins with an intact request body, which shape then cuts, marks or removes. In the first
    // case that body is fine and still must not be sent.
    auto m = Record("secret");
    m.HTTPReq.Query = "q=2";
    c.shape(m);
    decryptionDataHandler(m);
    EXPECT_EQ(fake.Requests() - before, c.calls) << c.name;
    EXPECT_EQ(Get(DecryptionStats.DecryptionSkippedTruncated), c.truncated ? 1u : 0u) << c.name;
    // Zero in all three cases: the handler counts an attempt only once it has found a body to
    // send.
    EXPECT_EQ(Get(DecryptionStats.DecryptionAttempts), 0u) << c.name;
    EXPECT_EQ(m.QueryParams["q"], std::vector<std::string>{"2"}) << c.name;  // late fill all the same
  }

  initDecryption({});
  auto plain = Record("x");
  decryptionDataHandler(plain);
  EXPECT_EQ(Get(DecryptionStats.DecryptionSkippedDisabled), 1u);
  EXPECT_TRUE(plain.QueryParams.empty());  // off: the normalizer did the fill
}

// Both first records have the same host and URI and so the same API URL. The first one asks the
// service and caches the "999"; the second fails from the cache although its body differs, leaving
// the request count at 1.
TEST_F(DecryptionTest, NotMatchedIsCachedPerApiUrl) {
  testing::LogCapture logs(log::Level::Error);
  initDecryption(On(fake.Url()));
  fake.SetDefault({200, R"({"statusCode":"999","statusDesc":"unknown api"})"});
  auto r1 = Record("e1");
  decryptionDataHandler(r1);
  EXPECT_TRUE(r1.ModuleSuggestions.RequestBodyPartial);
  EXPECT_EQ(r1.HTTPReq.Body, "e1");
  EXPECT_TRUE(logs.Has("Decryption failed for request body: URL not matched by decryption server: statusCode=999, "
                       "statusDesc=unknown api"));
  auto r2 = Record("e2");
  decryptionDataHandler(r2);
  EXPECT_TRUE(logs.Has("Decryption failed for request body: URL not matched by decryption server (cached)"));
  EXPECT_EQ(fake.Requests(), 1u);
  // The cached failure counts too, so two records give 2 although a single request was made.
  EXPECT_EQ(Get(DecryptionStats.DecryptionAPIError), 2u);
  EXPECT_EQ(Get(DecryptionStats.DecryptionFailed), 2u);
  EXPECT_EQ(Get(DecryptionStats.DecryptionSuccess), 0u);

  // Without a Host the URL is empty: called each time, never cached.
  auto n1 = Record("e3", "");
  auto n2 = Record("e4", "");
  decryptionDataHandler(n1);
  decryptionDataHandler(n2);
  // One request from the first pair plus one for each record without a Host.
  EXPECT_EQ(fake.Requests(), 3u);
  EXPECT_EQ(fake.SeenRequests().back().apiUrl, "");
}

TEST_F(DecryptionTest, CacheDropsStaleEntriesPastItsBound) {
  initDecryption(On(fake.Url()));
  // Passing an old time makes the entries stale without waiting: 400 seconds is beyond the default
  // TTL of 300.
  const auto old = std::chrono::steady_clock::now() - 400s;
  // The last of these additions still finds 9999 entries, one below the bound, so nothing is
  // dropped while filling.
  for (size_t i = 0; i < kURLCachePruneAbove; ++i) addURLToCache("https://h" + std::to_string(i) + "/", old);
  EXPECT_EQ(URLCacheSize(), kURLCachePruneAbove);
  EXPECT_FALSE(isURLInCache("https://h1/"));  // older than the TTL
  addURLToCache("https://fresh/");
  // The new URL met 10000 entries, all of them stale; they were dropped first and it was then
  // added alone.
  EXPECT_EQ(URLCacheSize(), 1u);
  EXPECT_TRUE(isURLInCache("https://fresh/"));
}

TEST_F(DecryptionTest, TimeOuts) {
  testing::LogCapture logs(log::Level::Error);
  // The limit of 100 ms is well below the 600 ms the fake waits before it answers.
  initDecryption(On(fake.Url(), "100"));
  fake.SetDefault({200, Ok(R"(["late"])"), 600ms});
  auto r = Record("slow");
  decryptionDataHandler(r);
  EXPECT_TRUE(logs.Has("Decryption failed for request body: decryption timeout"));
  EXPECT_EQ(Get(DecryptionStats.DecryptionTimeout), 1u);
  // Time-outs and API errors are counted apart, so this one must stay at zero.
  EXPECT_EQ(Get(DecryptionStats.DecryptionAPIError), 0u);
  EXPECT_EQ(r.HTTPReq.Body, "slow");

  // A time-out of 0 fails every call at once, without calling.
  initDecryption(On(fake.Url(), "0"));
  const uint64_t before = fake.Requests();
  std::string out, err;
  EXPECT_FALSE(decryptPayloadAPI("x", "", out, err));
  EXPECT_EQ(err, "decryption timeout");
  // The deadline equals the start time, so the call gives up before it asks for a connection.
  EXPECT_EQ(fake.Requests(), before);
}

TEST_F(DecryptionTest, ConcurrentCallersShareFewConnections) {
  auto s = On(fake.Url());
  // Eight threads compete for three connections, so some calls have to wait in Acquire and must
  // still succeed within the 2000 ms.
  s.max_conns_per_host = "3";
  initDecryption(s);
  fake.SetRecording(false);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::string out, err;
        // No answer is set in this test: it relies on the fake giving the payload "p" back as the
        // plain text.
        if (decryptPayloadAPI("p", "", out, err) && out == "p") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 25 calls; any call that failed or got another text would lower the sum.
  EXPECT_EQ(ok.load(), 200);
  EXPECT_LE(fake.Connections(), 3u);

  // Keep-alives off: a connection per call.
  auto closing = On(fake.Url());
  closing.disable_keep_alives = "true";
  // Starting again also drops the pool with its open connections, so none of them can serve the
  // calls below.
  initDecryption(closing);
  const uint64_t before = fake.Connections();
  for (int i = 0; i < 3; ++i) {
    std::string out, err;
    EXPECT_TRUE(decryptPayloadAPI("p", "", out, err)) << err;
  }
  // The difference leaves out connections opened by the first part of the test: three calls, three
  // new connections.
  EXPECT_EQ(fake.Connections() - before, 3u);
}

}  // namespace
}  // namespace dorrik
