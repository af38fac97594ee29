/*
 * Runs the handler and its single steps on hand-built records, with rule caches made by a real
 * policy update, and checks the rewritten record, the counters, the per-rule hits and the trace
 * lines. Config does two jobs: it returns the policy object and, through piiPolicyUpdate, fills
 * the application's caches, so it has to run before a record is handled. Caches, counters and
 * per-application settings are process-wide, which is why the fixture resets them around each
 * test. The last two tests share one application between threads, first with steady caches and
 * then with caches being cleared.
 */
#include "personaldata/pii/pii_datapath.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "personaldata/pii/pii_anonymize.h"
#include "personaldata/pii/pii_cache.h"
#include "personaldata/pii/pii_policy.h"

namespace dorrik {
namespace {

using Headers = StringListMap;

constexpr const char* kUsers = R"({"users":[{"email":"one@x.io"},{"email":"two@x.io"},{"email":"six@x.io"}]})";
constexpr const char* kUsersMasked = R"({"users":[{"email":"####x.io"},{"email":"####x.io"},{"email":"####x.io"}]})";

// The application "shop" with EMAIL masked by four '#' and static rules for
// POST /users in every location; its per-application settings published.
class PIIDataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitGlobalConfig();
    piiResetCachesForTest();
    // Tests compare counters with exact values, so counts left by an earlier test would break
    // them.
    PIIGlobalStats.Clear();
    MetaDataStats.Clear();
    // Empty settings still leave "redaction" on for "shop"; an application with no entry in the
    // table counts as off.
    Publish("shop", "{}");
  }
  // The registry and the settings table outlive the fixture, so applications added by a test are
  // removed here.
  void TearDown() override {
    piiResetCachesForTest();
    PublishPerAppConfigTable(std::make_shared<PerAppConfigTable>());
  }

  static void Publish(const std::string& app, const std::string& globalconfig) {
    // Starts from a copy of the current table, so publishing "plain" keeps the entry for "shop";
    // the published table itself is not modified.
    auto table = std::make_shared<PerAppConfigTable>(*GetPerAppConfigTable());
    auto obj = testing::PolicyObject(app, "{\"globalconfig\": " + globalconfig + "}");
    (*table)[app] = std::make_shared<const PerAppGlobalConfigurablesType>(ReadGetPerAppGlobalPolicy(*obj));
    PublishPerAppConfigTable(std::move(table));
  }

  // The policy object of `app`, from its anonymizer members `extra` (JSON
  // members, each followed by a comma) and the fixed entity info.
  static std::shared_ptr<const PIIConfigType> Config(const std::string& extra = R"("headersredacted":"x-secret",)",
                                                     const std::string& app = "shop") {
    // All six rules use the one EMAIL mask. Two of them cover the request body: "users.#.email"
    // fits the JSON body, while "email" is there for the form body in BodyKinds and finds nothing
    // at the top level of the JSON one.
    const std::string anonymizer = "{" + extra + R"("entity-info":{
        "entity-1":{"name":"EMAIL","mask-value":"#","mask-characters":"4","objective":"anonymized"},
        "static-entity-1":{"action":"apply","endpoint":"POST /users","location":"Request.body",
                           "param-name":"users.#.email","pii-type":"EMAIL"},
        "static-entity-2":{"action":"apply","endpoint":"POST /users","location":"Request.header",
                           "param-name":"x-user-email","pii-type":"EMAIL"},
        "static-entity-3":{"action":"apply","endpoint":"POST /users","location":"Request.query",
                           "param-name":"email","pii-type":"EMAIL"},
        "static-entity-4":{"action":"apply","endpoint":"POST /users","location":"Request.body",
                           "param-name":"email","pii-type":"EMAIL"},
        "static-entity-5":{"action":"apply","endpoint":"POST /users","location":"Response.body",
                           "param-name":"token","pii-type":"EMAIL"},
        "static-entity-6":{"action":"apply","endpoint":"POST /users","location":"Response.header",
                           "param-name":"X-Resp-Email","pii-type":"EMAIL"}}})";
    auto obj = testing::PolicyObject(app, R"({"localpolicydir":"/nonexistent-pii-test/","anonymizer":)" +
                                              anonymizer + "}");
    // Besides building the object this installs the application's static rules, so a second Config
    // for the same application changes what later records meet.
    auto r = piiPolicyUpdate(*obj, {}, PIIOptions{});
    return PolicyObjAs<PIIConfigType>(r.obj.PolicyObj);
  }

  // A request to POST /users?email=a@b.c with a JSON body of three users.
  static NormalizedMsgPtr Request(const std::string& app = "shop") {
    NormalizedMsgPtr r = NewNormalizedMsgInfo(PSrcInfo_PSourceType::REQUEST_LOG);
    r->IdentifiedApp = app;
    r->APIString = "POST /users";
    // Without this the body is passed over and counted as skipped, as the "not complete" case
    // shows.
    r->SendCompleteMsg = true;
    r->ValidHTTPReq = true;
    r->HTTPReq.Method = "POST";
    r->HTTPReq.Query = "email=a@b.c";
    // The names are in canonical case while the policy spells them in lower case, so each match
    // also exercises the case folding. X-Secret has two values to show that both are blanked.
    r->HTTPReq.CannonicalHeaders = {{"Content-Type", {"application/json"}},
                                    {"X-Secret", {"s3cr3t", "again"}},
                                    {"X-User-Email", {"user@x.io"}}};
    // Needed along with the Content-Type header: the preparation reads this kind only when the
    // header has a value.
    r->HTTPReq.ContentType = ContentIdentifierType::ContentJSON;
    r->HTTPReq.Body = kUsers;
    return r;
  }
  // The same with a response half carrying a token and its own headers.
  static NormalizedMsgPtr Both(const std::string& app = "shop") {
    NormalizedMsgPtr r = Request(app);
    r->Src_info.Source = PSrcInfo_PSourceType::MERGED_LOG;
    r->ValidHTTPResp = true;
    r->HTTPResp.ResponseCode = 200;
    r->HTTPResp.CannonicalHeaders = {{"Content-Type", {"application/json"}},
                                     {"X-Secret", {"resp-secret"}},
                                     {"X-Resp-Email", {"resp@x.io"}}};
    r->HTTPResp.ContentType = ContentIdentifierType::ContentJSON;
    // The token has eight characters, of which the mask leaves the last four: "####efgh".
    r->HTTPResp.Body = R"({"token":"abcdefgh"})";
    return r;
  }

  // Hits counted for one rule under POST /users; `half` is 0 for the request and 1 for the
  // response. The path is spelled as the statistics store it: "email.#" for a query rule and
  // "X-User-Email", in the record's case, for a header.
  static uint64_t Hits(const std::string& path, int half = 0, const std::string& app = "shop") {
    // Fetched on each call because clearing the caches puts a new statistics map in place of the
    // old one.
    auto stats = PIIGetCacheStatic(app).piiCacheStats;
    std::shared_lock g(stats->Lock);
    auto it = stats->CacheStats.find("POST /users");
    // An API or a rule that was never hit reads as zero, and find adds no entry to the map being
    // checked.
    if (it == stats->CacheStats.end()) return 0;
    auto e = it->second[half].EntityStatMap.find(path);
    return e == it->second[half].EntityStatMap.end() ? 0 : e->second.HitCount.load();
  }
  bool Logged(std::string_view text) const {
    for (const std::string& l : logs_.Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Every trace line is formed, so that its arguments are exercised too.
  testing::LogCapture logs_{log::Level::Trace};
};

TEST_F(PIIDataPathTest, WithoutPolicyObjectTheRecordIsUntouched) {
  NormalizedMsgPtr r = Both();
  // With this entry present, the zero counter at the end shows that the handler returned before
  // looking at alerts.
  r->AlertInfo.emplace_back();
  const ModuleReturn ret = piiDataHandlerWrapper(*r, nullptr);
  EXPECT_FALSE(ret.err);
  EXPECT_EQ(ret.action, ModuleAction::Log);
  EXPECT_EQ(r->HTTPReq.Body, kUsers);
  EXPECT_EQ(r->HTTPReq.Query, "email=a@b.c");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"s3cr3t", "again"}));
  // Zero is the value a new record starts with; any run with a policy object would have left 5
  // here.
  EXPECT_EQ(r->PII.ReqState, 0);
  EXPECT_EQ(r->PII.RespState, 0);
  EXPECT_FALSE(r->PII.ValidData[0].isValidBody);
  EXPECT_EQ(Get(MetaDataStats.AlertInfoPresentAtPII), 0u);
}

TEST_F(PIIDataPathTest, BothHalvesAnonymizedAndRedacted) {
  auto cfg = Config();
  NormalizedMsgPtr r = Both();
  r->AlertInfo.emplace_back();
  const ModuleReturn ret = piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_FALSE(ret.err);
  EXPECT_EQ(ret.action, ModuleAction::Log);

  EXPECT_EQ(r->HTTPReq.Body, kUsersMasked);
  // The address has five characters, so masking four leaves only the "c".
  EXPECT_EQ(r->HTTPReq.Query, "email=####c");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"[REDACTED]", "[REDACTED]"}));
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"####@x.io"});
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders.at("X-Secret"), std::vector<std::string>{"[REDACTED]"});
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders.at("X-Resp-Email"), std::vector<std::string>{"####@x.io"});
  EXPECT_EQ(r->HTTPResp.Body, R"({"token":"####efgh"})");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("Content-Type"), std::vector<std::string>{"application/json"});

  // The preparation finds something to treat in both halves and returns 4, but piiCheck drops that
  // and reports nothing pending.
  EXPECT_EQ(r->PII.ReqState, 5);
  EXPECT_EQ(r->PII.RespState, 5);
  for (int h : {0, 1}) {
    SCOPED_TRACE(h);
    EXPECT_TRUE(r->PII.ValidData[h].isValidBody);
    EXPECT_TRUE(r->PII.ValidData[h].isValidHeader);
    EXPECT_EQ(r->PII.PIIBodyAnonymize[h], &piiAnonymizeJsonBodyFields);
    // A transform is set only for form bodies; JSON is handled without one.
    EXPECT_EQ(r->PII.PIITransformBody[h], nullptr);
  }
  EXPECT_TRUE(r->PII.ValidData[0].isValidQuery);
  EXPECT_FALSE(r->PII.ValidData[1].isValidQuery);

  // Hits count masked values, not records: one rule matched three array elements.
  EXPECT_EQ(Hits("users.#.email"), 3u);
  EXPECT_EQ(Hits("email.#"), 1u);
  EXPECT_EQ(Hits("X-User-Email"), 1u);
  EXPECT_EQ(Hits("token", 1), 1u);
  EXPECT_EQ(Hits("X-Resp-Email", 1), 1u);
  // Counted once per body, so the two halves give 2 although four body values were masked.
  EXPECT_EQ(Get(PIIGlobalStats.PIIJSONBodyAnonymizations), 2u);
  EXPECT_EQ(Get(PIIGlobalStats.PIIQueryFieldAnonymizations), 1u);
  EXPECT_EQ(Get(MetaDataStats.AlertInfoPresentAtPII), 1u);
}

TEST_F(PIIDataPathTest, HeaderRedactionFollowsTheApplicationSettingAndTheRules) {
  // Redaction off for the application: the named header stays.
  Publish("plain", R"({"redaction":"no"})");
  // Only the "redaction" setting sets this application apart; its rules and its policy are the
  // same as for "shop".
  auto plain = Config(R"("headersredacted":"x-secret",)", "plain");
  NormalizedMsgPtr r = Both("plain");
  piiDataHandlerWrapper(*r, plain.get());
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"s3cr3t", "again"}));
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders.at("X-Secret"), std::vector<std::string>{"resp-secret"});
  // Rule-based masking does not depend on the redaction setting, so this header is still treated.
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"####@x.io"});

  // An application without per-application settings counts as off too.
  auto unknown = Config(R"("headersredacted":"x-secret",)", "nosettings");
  // Config gave this application rules, but nothing was published for it, so the settings table
  // has no entry to read "redaction" from.
  r = Both("nosettings");
  piiDataHandlerWrapper(*r, unknown.get());
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"s3cr3t", "again"}));

  // A header both redacted and named by a rule is masked from the marker;
  // both lists of headers count.
  auto cfg = Config(R"("headersredacted":"x-secret","headerstoredact":"x-user-email",)");
  r = Both();
  piiDataHandlerWrapper(*r, cfg.get());
  // The marker was written first and then masked like any other value: the first four of its ten
  // characters, "[RED", become "####".
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"####ACTED]"});
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"[REDACTED]", "[REDACTED]"}));
}

// The record's metadata redaction list is applied first, for an enabled
// and a disabled policy alike, and never without a policy object; a header
// it lists is left to it by the header anonymizer.
TEST_F(PIIDataPathTest, MetadataRedactionListComesFirst) {
  // Lists two request headers for redaction: Authorization, which no rule names, and X-User-Email,
  // which a static rule also covers. The second one shows which step wins.
  auto listed = [](NormalizedMsgPtr r) {
    r->HTTPReq.CannonicalHeaders["Authorization"] = {"Bearer abc.def"};
    for (const char* header : {"Authorization", "X-User-Email"}) {
      MetaDataRedactionInfoType e;
      e.Meta.Redact = true;
      e.Meta.Loc = MetaDataLocation::RequestHeader;
      e.Meta.SubLocation = header;
      // The scheme shows up in the marker, as "[Type:bearer]".
      e.DetectedType.Scheme = MetaDataTokenSchemeType::bearer;
      r->MetaDataRedactionList[std::string("1.") + header] = e;
    }
    return r;
  };
  auto cfg = Config();
  NormalizedMsgPtr r = listed(Request());
  piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("Authorization"), std::vector<std::string>{"[REDACTED][Type:bearer]"});
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"[REDACTED][Type:bearer]"});
  EXPECT_EQ(Get(PIIGlobalStats.PIIRedactionSkip), 2u);  // both listed headers
  // The header anonymizer passed over the listed header. Had it applied its rule, the marker would
  // start with "####" and this count would be 1.
  EXPECT_EQ(Hits("X-User-Email"), 0u);
  EXPECT_EQ(r->HTTPReq.Body, kUsersMasked);

  // The metadata list is applied before the handler tests Enabled, so turning the policy off stops
  // the masking of the body but not this redaction.
  auto disabled = Config(R"("enabled":"no",)");
  r = listed(Request());
  piiDataHandlerWrapper(*r, disabled.get());
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("Authorization"), std::vector<std::string>{"[REDACTED][Type:bearer]"});
  EXPECT_EQ(r->HTTPReq.Body, kUsers);

  r = listed(Request());
  // Without a policy object the handler returns before the list is applied.
  piiDataHandlerWrapper(*r, nullptr);
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("Authorization"), std::vector<std::string>{"Bearer abc.def"});
}

TEST_F(PIIDataPathTest, DisabledPolicyOnlySetsTheStates) {
  // The policy names x-secret although it is disabled. The handler calls the header redaction
  // before it tests Enabled, so the unchanged X-Secret below shows that the disabled policy object
  // marks no such header for redaction.
  auto cfg = Config(R"("enabled":"no","headersredacted":"x-secret",)");
  ASSERT_FALSE(cfg->Enabled);
  NormalizedMsgPtr r = Both();
  EXPECT_EQ(piiDataHandlerWrapper(*r, cfg.get()).action, ModuleAction::Log);
  EXPECT_EQ(r->HTTPReq.Body, kUsers);
  EXPECT_EQ(r->HTTPReq.Query, "email=a@b.c");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"s3cr3t", "again"}));
  // Set directly by the disabled branch. The halves were never prepared, which is why the flag and
  // the body function below still have their initial values.
  EXPECT_EQ(r->PII.ReqState, 5);
  EXPECT_EQ(r->PII.RespState, 5);
  EXPECT_FALSE(r->PII.ValidData[0].isValidHeader);
  EXPECT_EQ(r->PII.PIIBodyAnonymize[0], nullptr);
}

TEST_F(PIIDataPathTest, DynamicCachePreparesButChangesNoValue) {
  auto cfg = Config(R"("dynamic-cache":"yes","headersredacted":"x-secret",)");
  ASSERT_TRUE(cfg->DynamicCache);
  NormalizedMsgPtr r = Request();
  // Makes the body unsupported, so the counter checked below proves that the preparation ran
  // although no value was masked.
  r->HTTPReq.CannonicalHeaders.erase("Content-Type");
  piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_EQ(r->HTTPReq.Body, kUsers);
  EXPECT_EQ(r->HTTPReq.Query, "email=a@b.c");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"user@x.io"});
  // The header redaction and the preparation's flags and counters still run.
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"[REDACTED]", "[REDACTED]"}));
  EXPECT_TRUE(r->PII.ValidData[0].isValidQuery);
  EXPECT_TRUE(r->PII.ValidData[0].isValidHeader);
  EXPECT_EQ(Get(PIIGlobalStats.PIIUnsupportedContentBypass), 1u);
  EXPECT_EQ(r->PII.ReqState, 5);
  // The static rules are installed, but piiCheck returns before it looks them up.
  EXPECT_EQ(Hits("users.#.email"), 0u);
}

// The preparation of the request half by body kind, header and message
// mode, and what the anonymization then does with the body.
TEST_F(PIIDataPathTest, BodyKinds) {
  // One row is one request half. `state` is what piiFilterOutMsg returns, and `body_after` is the
  // body once piiCheck has run on a second record with the same content.
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> content_type;  // nothing: no header
    ContentIdentifierType kind;
    std::string body;
    bool complete;
    bool unformatted;
    // Expected:
    PIIEvalState state;
    bool valid_body, valid_query;
    FuncPIIBodyAnonymizerType anonymizer;
    std::string body_after;
    uint64_t unsupported, skipped;
  };
  using C = ContentIdentifierType;
  const Case cases[] = {
      {"json", std::vector<std::string>{"application/json"}, C::ContentJSON, kUsers, true, false, 4, true, true,
       piiAnonymizeJsonBodyFields, kUsersMasked, 0, 0},
      {"form", std::vector<std::string>{"application/x-www-form-urlencoded"}, C::ContentForm,
       "name=x&email=alice@x.io", true, false, 4, true, true, piiAnonymizeFormBodyFields,
       "email=####e@x.io&name=x", 0, 0},
      {"text off", std::vector<std::string>{"text/plain"}, C::ContentUnknown, "email alice@x.io", true, false, 5,
       false, false, nullptr, "email alice@x.io", 0, 0},
      {"text on", std::vector<std::string>{"text/plain"}, C::ContentUnknown, "email alice@x.io", true, true, 2,
       true, true, nullptr, "email alice@x.io", 0, 0},
      {"json without header", std::nullopt, C::ContentJSON, kUsers, true, false, 4, false, true, nullptr, kUsers,
       1, 0},
      {"json with empty header", std::vector<std::string>{}, C::ContentJSON, kUsers, true, false, 4, false, true,
       nullptr, kUsers, 1, 0},
      {"xml", std::vector<std::string>{"application/xml"}, C::ContentXML, "<a>alice@x.io</a>", true, false, 4,
       false, true, nullptr, "<a>alice@x.io</a>", 1, 0},
      {"not complete", std::vector<std::string>{"application/json"}, C::ContentJSON, kUsers, false, false, 4,
       false, true, nullptr, kUsers, 0, 1},
      {"empty body", std::vector<std::string>{"application/json"}, C::ContentJSON, "", true, false, 4, false, true,
       nullptr, "", 0, 0},
  };
  // The rules are installed once for all rows; each row changes only its own copy of the policy
  // object.
  auto plain = Config(R"("headersredacted":"x-secret",)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so the expected counts are those of a single preparation.
    PIIGlobalStats.Clear();
    PIIConfigType cfg = *plain;
    cfg.UnformattedAnonymization = c.unformatted;
    NormalizedMsgPtr r = Request();
    r->SendCompleteMsg = c.complete;
    if (c.content_type) r->HTTPReq.CannonicalHeaders["Content-Type"] = *c.content_type;
    else r->HTTPReq.CannonicalHeaders.erase("Content-Type");
    r->HTTPReq.ContentType = c.kind;
    r->HTTPReq.Body = c.body;

    // Called directly because piiCheck returns 5 whatever the preparation found.
    EXPECT_EQ(piiFilterOutMsg(*r, PIIHTTPMsgReq, cfg), c.state);
    EXPECT_EQ(r->PII.ValidData[0].isValidBody, c.valid_body);
    EXPECT_EQ(r->PII.ValidData[0].isValidQuery, c.valid_query);
    EXPECT_TRUE(r->PII.ValidData[0].isValidHeader);
    EXPECT_EQ(r->PII.PIIBodyAnonymize[0], c.anonymizer);
    EXPECT_EQ(r->PII.PIITransformBody[0],
              c.anonymizer == &piiAnonymizeFormBodyFields ? &piiConvertQueryToJSON : nullptr);
    // Read before piiCheck runs below, since that prepares a half again and would add to the same
    // counters.
    EXPECT_EQ(Get(PIIGlobalStats.PIIUnsupportedContentBypass), c.unsupported);
    EXPECT_EQ(Get(PIIGlobalStats.SkippedBodyAnonymization), c.skipped);

    // The whole half: the body as the case says, the query and the
    // headers anonymized whatever the body.
    NormalizedMsgPtr again = Request();
    again->SendCompleteMsg = c.complete;
    // Takes over the row's Content-Type choice. The first record was prepared but not masked, so
    // its headers still hold their original values.
    again->HTTPReq.CannonicalHeaders = r->HTTPReq.CannonicalHeaders;
    again->HTTPReq.ContentType = c.kind;
    again->HTTPReq.Body = c.body;
    EXPECT_EQ(piiCheck(*again, PIIHTTPMsgReq, cfg), 5);
    EXPECT_EQ(again->HTTPReq.Body, c.body_after);
    EXPECT_EQ(again->HTTPReq.Query, "email=####c");
    EXPECT_EQ(again->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"####@x.io"});
  }
}

TEST_F(PIIDataPathTest, RecordWithoutCompleteMessageSkipsBothBodies) {
  auto cfg = Config();
  NormalizedMsgPtr r = Both();
  r->SendCompleteMsg = false;
  piiDataHandlerWrapper(*r, cfg.get());
  // One for each half, since each is prepared separately.
  EXPECT_EQ(Get(PIIGlobalStats.SkippedBodyAnonymization), 2u);
  EXPECT_EQ(r->HTTPReq.Body, kUsers);
  EXPECT_EQ(r->HTTPResp.Body, R"({"token":"abcdefgh"})");
  EXPECT_FALSE(r->PII.ValidData[0].isValidBody);
  EXPECT_FALSE(r->PII.ValidData[1].isValidBody);
  // Only the bodies depend on the complete message; the query is masked as usual.
  EXPECT_EQ(r->HTTPReq.Query, "email=####c");
  EXPECT_EQ(r->PII.ReqState, 5);
  EXPECT_EQ(r->PII.RespState, 5);
}

TEST_F(PIIDataPathTest, APIKeyMissingFromTheCache) {
  auto cfg = Config();
  NormalizedMsgPtr r = Both();
  // The cache holds POST /users alone, so the lookup runs on a filled table and misses.
  r->APIString = "GET /elsewhere";
  piiDataHandlerWrapper(*r, cfg.get());
  // The two blanks before the key are part of the logged text, so the search string needs both.
  EXPECT_TRUE(Logged("msg=PII:No static cache found for  GET /elsewhere"));
  // An application without static rules: nothing to look up, the same line.
  NormalizedMsgPtr bare = Both();
  // The cache is chosen by the record's application, not by the policy object, so the one made for
  // "shop" can be passed here and its rules still do not apply.
  bare->IdentifiedApp = "no-static-rules";
  bare->APIString = "GET /bare";
  piiDataHandlerWrapper(*bare, cfg.get());
  // With an empty table the key is built only for the trace line, which is logged because the
  // fixture captures at Trace level.
  EXPECT_TRUE(Logged("msg=PII:No static cache found for  GET /bare"));
  EXPECT_EQ(bare->HTTPReq.Body, kUsers);
  EXPECT_EQ(bare->HTTPReq.Query, "email=a@b.c");
  EXPECT_EQ(r->HTTPReq.Body, kUsers);
  EXPECT_EQ(r->HTTPReq.Query, "email=a@b.c");
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-User-Email"), std::vector<std::string>{"user@x.io"});
  // The header redaction is the policy's, not the cache's.
  EXPECT_EQ(r->HTTPReq.CannonicalHeaders.at("X-Secret"), (std::vector<std::string>{"[REDACTED]", "[REDACTED]"}));
  // The flags are still set.
  EXPECT_TRUE(r->PII.ValidData[0].isValidBody);
  // A missing entry ends the masking early but does not change the reported state.
  EXPECT_EQ(r->PII.ReqState, 5);
}

TEST_F(PIIDataPathTest, TwoValuesOfOneQueryRuleCountTwice) {
  auto cfg = Config();
  NormalizedMsgPtr r = Request();
  r->HTTPReq.Query = "email=a@b.c&page=2&email=zz@y.org";
  piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_EQ(r->HTTPReq.Query, "email=####c,####.org&page=2");
  EXPECT_EQ(Hits("email.#"), 2u);
}

// A merged record: the request half's state came with the merge; the
// handler works each half from its own content.
TEST_F(PIIDataPathTest, MergedRecordKeepsEachHalfsFlags) {
  auto cfg = Config();
  NormalizedMsgPtr r = Both();
  // The response is text: its half gets no body anonymizer, while the
  // request half keeps its JSON one.
  r->HTTPResp.CannonicalHeaders["Content-Type"] = {"text/html"};
  // Changed along with the header: the kind is tested first, so a kind still set to JSON would
  // send the text to the JSON anonymizer.
  r->HTTPResp.ContentType = ContentIdentifierType::ContentUnknown;
  r->HTTPResp.Body = "<p>resp@x.io</p>";
  // Differs from the 5 expected at the end, so the check shows that the carried state was
  // replaced.
  r->PII.ReqState = 4;  // as carried from the request half
  piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_TRUE(r->PII.ValidData[0].isValidBody);
  EXPECT_TRUE(r->PII.ValidData[0].isValidQuery);
  EXPECT_EQ(r->PII.PIIBodyAnonymize[0], &piiAnonymizeJsonBodyFields);
  // Unformatted text is not enabled in this policy, so the half is prepared without a body to
  // treat.
  EXPECT_FALSE(r->PII.ValidData[1].isValidBody);
  EXPECT_FALSE(r->PII.ValidData[1].isValidQuery);
  EXPECT_EQ(r->PII.PIIBodyAnonymize[1], nullptr);
  EXPECT_EQ(r->HTTPReq.Body, kUsersMasked);
  EXPECT_EQ(r->HTTPResp.Body, "<p>resp@x.io</p>");
  EXPECT_EQ(r->HTTPResp.CannonicalHeaders.at("X-Resp-Email"), std::vector<std::string>{"####@x.io"});
  EXPECT_EQ(r->PII.ReqState, 5);
  EXPECT_EQ(r->PII.RespState, 5);
}

TEST_F(PIIDataPathTest, HeaderCheck) {
  // Names all three headers that Request sets. This is a copy of the policy object, so a member
  // can be changed further down.
  PIIConfigType cfg = *Config(R"("headersredacted":"x-secret x-user-email content-type",)");
  NormalizedMsgPtr r = Request();
  // Every header is redacted: none is left to the anonymizer.
  EXPECT_FALSE(piiCheckHeader(*r, PIIHTTPMsgReq, cfg));
  // One header outside the list is enough, even though no static rule names Accept: the check
  // looks at the policy's list and not at the rules.
  r->HTTPReq.CannonicalHeaders["Accept"] = {"*/*"};
  EXPECT_TRUE(piiCheckHeader(*r, PIIHTTPMsgReq, cfg));
  EXPECT_FALSE(piiCheckHeader(*r, PIIHTTPMsgResp, cfg));  // no response headers
  // The value 2 is neither half and is refused before any headers are read.
  EXPECT_FALSE(piiCheckHeader(*r, 2, cfg));
  cfg.HeaderAnonymization = false;
  EXPECT_FALSE(piiCheckHeader(*r, PIIHTTPMsgReq, cfg));
}

// Many records of one application anonymized at once: each is rewritten
// whole, every hit is counted, and the samples land in the cache.
TEST_F(PIIDataPathTest, ConcurrentRecordsOfOneApplication) {
  auto cfg = Config();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // The workers only count mismatches here; the main thread asserts once after joining them.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each pass builds its own record, so the threads share only the policy object, the caches
        // and the counters.
        NormalizedMsgPtr r = Both();
        piiDataHandlerWrapper(*r, cfg.get());
        if (r->HTTPReq.Body != kUsersMasked || r->HTTPReq.Query != "email=####c" ||
            r->HTTPResp.Body != R"({"token":"####efgh"})" ||
            r->HTTPReq.CannonicalHeaders.at("X-User-Email") != std::vector<std::string>{"####@x.io"})
          wrong.fetch_add(1);
      }
    });
  }
  // All hits must be in before the exact totals below are compared.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // 8 threads with 50 records each make 400, so 1200 hits are expected for the three addresses and
  // 800 JSON bodies for the two halves.
  constexpr uint64_t kRecords = kThreads * kPerThread;
  EXPECT_EQ(Hits("users.#.email"), 3 * kRecords);
  EXPECT_EQ(Hits("email.#"), kRecords);
  EXPECT_EQ(Hits("X-User-Email"), kRecords);
  EXPECT_EQ(Hits("token", 1), kRecords);
  EXPECT_EQ(Get(PIIGlobalStats.PIIJSONBodyAnonymizations), 2 * kRecords);

  auto cache = PIIGetCacheStatic("shop").piiAPICacheStatic;
  // The samples are written under this cache's write lock, so reading them takes the shared one.
  std::shared_lock g(cache->Lock);
  const PIIEntityPair& pair = cache->ApiTable.at("POST /users");
  const auto& body = *pair[0].BodyAnonyInfo;
  ASSERT_TRUE(body.at("users.#.email").Sample);
  // The sample is the masked text, never the address. All three addresses mask to the same string,
  // so the result does not depend on which thread stored it last.
  EXPECT_EQ(*body.at("users.#.email").Sample, boost::json::value("####x.io"));
  ASSERT_TRUE(pair[0].QueryAnonyInfo->at("email.#").Sample);
  EXPECT_EQ(*pair[0].QueryAnonyInfo->at("email.#").Sample, boost::json::value("####c"));
  // Here the rule is keyed by the lower-case name, while its hits are filed under the record's
  // spelling, "X-User-Email".
  ASSERT_TRUE(pair[0].HeaderAnonyInfo->contains("x-user-email"));
  ASSERT_TRUE(pair[1].BodyAnonyInfo->at("token").Sample);
}

// Clearing the caches while records of the application are anonymized:
// every record still finds the application's rules, so none keeps a value
// in clear, and the samples and statistics start afresh each time.
TEST_F(PIIDataPathTest, ClearingTheCachesNeverLeavesARecordInClear) {
  auto cfg = Config();
  log::SetLevel(log::Level::Info);  // keep the trace lines of a thousand records out
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;
  std::atomic<bool> done{false};
  // `clears` is written by the clearing thread and `wrong` by the workers, so both are atomic.
  std::atomic<int> clears{0}, wrong{0};
  std::thread clearer([&] {
    while (!done.load()) {
      piiClearAllCache("shop");
      clears.fetch_add(1);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        NormalizedMsgPtr r = Both();
        piiDataHandlerWrapper(*r, cfg.get());
        // A record that met an empty rule set would keep its plain body, query and header, and so
        // be counted as wrong.
        if (r->HTTPReq.Body != kUsersMasked || r->HTTPReq.Query != "email=####c" ||
            r->HTTPResp.Body != R"({"token":"####efgh"})" ||
            r->HTTPReq.CannonicalHeaders.at("X-User-Email") != std::vector<std::string>{"####@x.io"})
          wrong.fetch_add(1);
      }
    });
  }
  // The workers are joined before the flag is set, so the clearing goes on until the last record
  // is done.
  for (auto& t : threads) t.join();
  done.store(true);
  clearer.join();
  EXPECT_EQ(wrong.load(), 0);
  // Without at least one clear, the check above would have proved nothing about clearing.
  EXPECT_GT(clears.load(), 0);
  // The last clear left the rules and fresh statistics.
  piiClearAllCache("shop");
  // Hits are compared only now that no other thread is running; during the loop each clear
  // discarded whatever had been counted.
  EXPECT_EQ(Hits("users.#.email"), 0u);
  NormalizedMsgPtr r = Both();
  piiDataHandlerWrapper(*r, cfg.get());
  EXPECT_EQ(r->HTTPReq.Body, kUsersMasked);
  // Exactly one record since the last clear, with three addresses, so the new statistics map
  // started from zero and the rules survived.
  EXPECT_EQ(Hits("users.#.email"), 3u);
}

}  // namespace
}  // namespace dorrik
