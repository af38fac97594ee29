/*
 * Runs the user lookup against records built in memory, with the real location caches and
 * configuration behind it. The fixture prepares one request-only record for application "shop" and
 * API id 7, and clears the shared caches and configuration around each test. Tests fill the
 * configured locations and the message parts, call the lookup, and then check the result, the
 * record's metadata through Meta, the learned locations through Learned, and the change in the
 * counters. Counters are compared with a value read beforehand, because they run on across tests.
 */
#include "personaldata/metadata/user_info.h"

#include <gtest/gtest.h>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/config/per_app_config.h"
#include "core/json/base64.h"
#include "core/stats/stats_records.h"
#include "personaldata/metadata/location_cache.h"
#include "personaldata/metadata/token_parse.h"

namespace dorrik {
namespace {

// Raw URL Base64 carries no padding, which is the form the parts of a JWT take.
std::string B64(std::string_view s) {
  std::string out;
  AppendBase64RawURL(out, s);
  return out;
}

// Redact is set on each location built here, so an entry in the redaction list can serve as
// evidence that the location was read.
MetaDataType Loc(MetaDataLocation where, std::string sub, MetaDataTokenType type = MetaDataTokenType::MetaDataTokenRaw,
                 std::string jwt_key = "") {
  MetaDataType m;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.Type = type;
  m.JWTKey = std::move(jwt_key);
  m.Redact = true;
  return m;
}

const MetaDataType kQueryUid = Loc(MetaDataLocation::RequestQuery, "uid");
const MetaDataType kHeaderUser = Loc(MetaDataLocation::RequestHeader, "X-User-Id");
// It has the same header name as kHeaderUser, so only Loc tells the two apart.
const MetaDataType kRespHeaderUser = Loc(MetaDataLocation::ResponseHeader, "X-User-Id");

// Holds the record and session configuration that a test adjusts before it calls the lookup.
class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration is built afresh before the policy is applied, so nothing set by an earlier
    // test shows through.
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"hash-tokens":"no"}})"));
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(
        ReadGetPerAppGlobalPolicy(*testing::PolicyObject("shop", R"({"globalconfig":{}})")));
    PublishPerAppConfigTable(table);
    // The caches outlive a test. A location left over for "shop" would answer first and hide the
    // configured ones.
    for (std::string_view name : kLocationCacheNames) LocationCacheNamed(name)->ClearApp("shop");
    rec_.Id = "r1";
    rec_.IdentifiedApp = "shop";
    // Learned reads the caches with this same id and application name, so they must change
    // together.
    rec_.APIID = 7;
    rec_.APIString = "GET /shop/users/{id}";
    // Only the request half is valid at the start; a test that needs a response sets ValidHTTPResp
    // itself.
    rec_.ValidHTTPReq = true;
  }
  // Puts the shared state back to empty caches, an empty application table and an empty policy for
  // whatever runs next.
  void TearDown() override {
    for (std::string_view name : kLocationCacheNames) LocationCacheNamed(name)->ClearApp("shop");
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({})"));
  }
  // The record's metadata sits on the request half when there is one, even for a value found in
  // the response, and otherwise on the response half. A key that was not noted gives an empty
  // list.
  std::vector<std::string> Meta(const std::string& key) const {
    const auto& m = rec_.ValidHTTPReq ? rec_.HTTPReq.SessionMetaData : rec_.HTTPResp.SessionMetaData;
    auto it = m.find(key);
    return it == m.end() ? std::vector<std::string>{} : it->second.ToVector();
  }
  // Sub-locations in cache order. A missing list and an empty one look the same to the caller.
  static std::vector<std::string> Learned(std::string_view key) {
    std::vector<std::string> out;
    if (auto list = LocationCacheNamed(key)->Get("shop", 7))
      for (const auto& m : *list) out.push_back(m.SubLocation);
    return out;
  }
  NormalizedMsgInfo rec_;
  SessionPerAppConfigType cfg_;
};

// "u1" comes first in configured order and is the result; "h1" only teaches its location.
TEST_F(UserInfoTest, ConfiguredRequestLocationsInOrderAllLearned) {
  cfg_.ReqMetadataConfig["*"]["user_id"] = {kQueryUid, kHeaderUser};
  rec_.QueryParams = {{"uid", {"u1"}}};
  rec_.HTTPReq.CannonicalHeaders = {{"X-User-Id", {"h1"}}};
  const uint64_t miss = Get(AuthLocationCacheStats.UserInfoMiss);
  const uint64_t from_query = Get(MetaDataStats.InfoFromReqQuery);
  const uint64_t from_header = Get(MetaDataStats.InfoFromReqHeader);

  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.value, "u1");
  ASSERT_TRUE(r.location);
  EXPECT_EQ(r.location->SubLocation, "uid");
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Request.Query.uid"}));
  // Both locations yielded a value: both learned, both listed.
  EXPECT_EQ(Learned("user_id"), (std::vector<std::string>{"uid", "X-User-Id"}));
  // Entries are keyed by a prefix for the kind of location and the sub-location: "3." for this
  // query parameter, "1." for the header below.
  EXPECT_EQ(rec_.MetaDataRedactionList.count("3.uid"), 1u);
  EXPECT_EQ(rec_.MetaDataRedactionList.count("1.X-User-Id"), 1u);
  // A miss is counted although both values were found: the cache was still empty when the lookup
  // began.
  EXPECT_EQ(Get(AuthLocationCacheStats.UserInfoMiss), miss + 1);
  EXPECT_EQ(Get(MetaDataStats.InfoFromReqQuery), from_query + 1);
  EXPECT_EQ(Get(MetaDataStats.InfoFromReqHeader), from_header + 1);
}

TEST_F(UserInfoTest, LearnedLocationAnswersFirstAndLearnsNothing) {
  cfg_.ReqMetadataConfig["*"]["user_id"] = {kQueryUid};
  // The header is learned but not configured, so "h1" can come only from the learned walk.
  LocationCacheNamed("user_id")->Set("shop", 7, kHeaderUser);
  rec_.QueryParams = {{"uid", {"u1"}}};
  rec_.HTTPReq.CannonicalHeaders = {{"X-User-Id", {"h1"}}};
  const uint64_t hit = Get(AuthLocationCacheStats.UserInfoHit);

  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(r.value, "h1");
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Request.Header.X-User-Id"}));
  EXPECT_EQ(Learned("user_id"), (std::vector<std::string>{"X-User-Id"}));
  EXPECT_EQ(Get(AuthLocationCacheStats.UserInfoHit), hit + 1);
  // The configured query parameter was never read.
  EXPECT_EQ(rec_.MetaDataRedactionList.count("3.uid"), 0u);

  // A learned location of the other side is passed over; a learned
  // location that yields nothing falls back to the configured ones.
  rec_.HTTPReq.CannonicalHeaders.clear();
  // The first lookup noted a source too; clearing it leaves only the second one's to be checked.
  rec_.HTTPReq.SessionMetaData.clear();
  // The cache now holds the request header, which is gone, and a response header, which the
  // request pass skips. That leaves the configured query parameter.
  LocationCacheNamed("user_id")->Set("shop", 7, kRespHeaderUser);
  const MetaDataUserInfoResult again = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(again.value, "u1");
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Request.Query.uid"}));
}

TEST_F(UserInfoTest, InvalidUserIdFallsBackToTheResponse) {
  cfg_.ReqMetadataConfig["*"]["user_id"] = {kQueryUid};
  cfg_.RespMetadataConfig["*"]["user_id"] = {kRespHeaderUser};
  rec_.ValidHTTPResp = true;
  // The value is read and learned, then refused by the validator, which sends the lookup on to the
  // response header.
  rec_.QueryParams = {{"uid", {"NULL"}}};
  rec_.HTTPResp.CannonicalHeaders = {{"X-User-Id", {"u9"}}};
  const uint64_t invalid = Get(MetaDataStats.InvalidUserId);

  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(r.value, "u9");
  EXPECT_EQ(r.location->Loc, MetaDataLocation::ResponseHeader);
  // One refusal: "NULL" from the request. "u9" passes and is not counted.
  EXPECT_EQ(Get(MetaDataStats.InvalidUserId), invalid + 1);
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Response.Header.X-User-Id"}));

  // Without a response half the answer is "Not found".
  rec_ = NormalizedMsgInfo{};
  // Besides filling the new record, SetUp empties the caches, where the first lookup learned its
  // locations. The response location is still configured but is not tried, since ValidHTTPResp is
  // false.
  SetUp();
  rec_.QueryParams = {{"uid", {"null"}}};
  const MetaDataUserInfoResult none = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(none.error, "Not found");
  EXPECT_EQ(none.value, "");
  EXPECT_FALSE(none.location);
  EXPECT_TRUE(Meta("user_id_source").empty());
}

// With no validator, "null" stands as a role. Each key learns into its own cache, so the one for
// "user_id" stays empty.
TEST_F(UserInfoTest, UserRoleTakesAnyValue) {
  cfg_.ReqMetadataConfig["*"]["user_role"] = {Loc(MetaDataLocation::RequestHeader, "X-Role")};
  rec_.HTTPReq.CannonicalHeaders = {{"X-Role", {"null"}}};
  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_role", cfg_, nullptr);
  EXPECT_EQ(r.value, "null");
  EXPECT_EQ(Meta("user_role_source"), (std::vector<std::string>{"Request.Header.X-Role"}));
  EXPECT_EQ(Learned("user_role"), (std::vector<std::string>{"X-Role"}));
  EXPECT_TRUE(Learned("user_id").empty());
}

TEST_F(UserInfoTest, ResponseOnlyRecordReadsTheResponseSide) {
  cfg_.ReqMetadataConfig["*"]["user_id"] = {kQueryUid};
  cfg_.RespMetadataConfig["*"]["user_id"] = {Loc(MetaDataLocation::ResponseBody, "user.id")};
  rec_.ValidHTTPReq = false;
  rec_.ValidHTTPResp = true;
  // Present but not to be used: the request pass is skipped while ValidHTTPReq is false.
  rec_.QueryParams = {{"uid", {"u1"}}};
  rec_.HTTPResp.Body = R"({"user":{"id":"b7"}})";
  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(r.value, "b7");
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Response.Body.user.id"}));
}

TEST_F(UserInfoTest, JwtClaimFromTheTokenParsedForTheSessionKey) {
  // The text {"sub":"alice" is 14 bytes long. Base64 turns 3 bytes into 4 characters, so it takes
  // 5 groups, or 20 characters, the length the snippet check below expects.
  const std::string payload = R"({"sub":"alice","x":1})";
  const std::string jwt = B64(R"({"alg":"HS256"})") + "." + B64(payload) + ".c2ln";
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Bearer " + jwt}}};
  // The session key extraction parsed the token first.
  const MetaDataType session = Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::jwt);
  // Without this first parse the claim would not be at hand, and the location would be read and
  // learned in the ordinary way.
  ASSERT_FALSE(metaDataParseGetAndCacheToken(rec_, "Bearer " + jwt, "session_key", session).error);
  cfg_.ReqMetadataConfig["*"]["user_id"] = {
      Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::jwt, "sub")};
  const uint64_t from_cache = Get(MetaDataStats.InfoFromTokenCache);

  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(r.value, "alice");
  EXPECT_EQ(Get(MetaDataStats.InfoFromTokenCache), from_cache + 1);
  // The snippet is made from the saved token: the payload's first 20
  // characters hold "sub":"alice".
  EXPECT_EQ(r.snippet, B64(payload).substr(0, 20));
  EXPECT_EQ(Meta("user_id_jwt_encoded"), (std::vector<std::string>{r.snippet}));
  EXPECT_EQ(Meta("user_id_source"), (std::vector<std::string>{"Request.Header.Authorization.sub"}));
  // A claim answered from a saved token teaches the cache nothing.
  EXPECT_TRUE(Learned("user_id").empty());
}

TEST_F(UserInfoTest, UnparsedAndExcludedValuesArePassedOver) {
  cfg_.paramsExcludeValuesCfg = {{"anonymous", {}}};
  cfg_.ReqMetadataConfig["*"]["user_id"] = {
      Loc(MetaDataLocation::RequestHeader, "Authorization", MetaDataTokenType::jwt, "sub"), kQueryUid, kHeaderUser};
  // The three configured locations fail or succeed in turn: the token does not parse, "Anonymous"
  // is an excluded value whatever its case, and the header gives "h1".
  rec_.HTTPReq.CannonicalHeaders = {{"Authorization", {"Bearer not-a-jwt"}}, {"X-User-Id", {"h1"}}};
  rec_.QueryParams = {{"uid", {"Anonymous"}}};
  const MetaDataUserInfoResult r = metaDataGetUserInfo(rec_, "user_id", cfg_, IsValidUserId);
  EXPECT_EQ(r.value, "h1");
  EXPECT_EQ(Learned("user_id"), (std::vector<std::string>{"X-User-Id"}));
  // Only the header got as far as a successful parse, so it alone is listed.
  EXPECT_EQ(rec_.MetaDataRedactionList.size(), 1u);
  // Keys without a cache of their own find nothing.
  cfg_.ReqMetadataConfig["*"]["tenant"] = {kHeaderUser};
  EXPECT_EQ(metaDataGetUserInfo(rec_, "tenant", cfg_, nullptr).error, "Not found");
}

// The comparison is on the whole text, not on a number: "0" is refused while "00" is valid.
TEST_F(UserInfoTest, IsValidUserId) {
  const struct {
    std::string value;
    bool valid;
  } defaults[] = {{"", false},   {"0", false},         {"-1", false},   {"NULL", false}, {"Nil", false},
                  {"na", false}, {"undefined", false}, {"EMPTY", false}, {"alice", true}, {"00", true}};
  for (const auto& c : defaults) EXPECT_EQ(IsValidUserId(c.value), c.valid) << c.value;
  // The global list replaces the built-in words.
  UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"invalid-userids":["guest"]}})"));
  EXPECT_FALSE(IsValidUserId("Guest"));
  // This word was refused only through the built-in list, which the policy has replaced.
  EXPECT_TRUE(IsValidUserId("null"));
}

}  // namespace
}  // namespace dorrik
