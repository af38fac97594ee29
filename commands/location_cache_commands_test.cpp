/*
 * Checks the reply of the location dump for bad arguments, for one API and for the counts over all
 * APIs of an application. The tests call DumpLocationCache directly, without the command table,
 * after filling the process-wide caches through Set. Replies are compared as parsed JSON, so the
 * order of object members does not matter, while the order within lists does.
 */
#include "commands/location_cache_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "personaldata/metadata/location_cache.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

// Builds a learned location; the defaults describe one that is neither inside a token nor a
// cookie.
MetaDataType Loc(MetaDataLocation where, std::string sub, std::string jwt_key = "", bool cookie = false) {
  MetaDataType m;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.JWTKey = std::move(jwt_key);
  m.IsCookie = cookie;
  return m;
}

// The caches outlive a test, so "shopApp" is cleared on both sides of each one. Other applications
// are not touched here: a test that fills one has to clear it itself.
class DumpLocationCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  static void Clear() {
    for (std::string_view name : kLocationCacheNames) LocationCacheNamed(name)->ClearApp("shopApp");
  }
};

TEST_F(DumpLocationCacheTest, ArgumentErrors) {
  const struct {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {R"({"apiid":"5"})", 400, "app name is required"},
      {R"({"app":"","apiid":"5"})", 400, "app name is required"},
      {R"({"app":7})", 400, "app name is required"},
      {"not json", 400, "app name is required"},
      {R"({"app":"a","apiid":"0"})", 400, "invalid apiid"},
      {R"({"app":"a","apiid":"16000001"})", 400, "invalid apiid"},
      {R"({"app":"a","apiid":"x"})", 400, "invalid apiid"},
      {R"({"app":"a","apiid":"-1"})", 400, "invalid apiid"},
  };
  // The body is added to each message because the loop alone would not tell which case failed.
  for (const auto& c : cases) {
    const LocationCacheReply r = DumpLocationCache(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.json).at("message").as_string(), c.message) << c.body;
  }
}

// Two different locations set for the same API are both kept, in the order they were set. Only the
// one with a token key shows "jwt_key", and "is_cookie" is present either way.
TEST_F(DumpLocationCacheTest, OneApiListsEveryCache) {
  LocationCacheNamed("user_id")->Set("shopApp", 7, Loc(MetaDataLocation::RequestQuery, "uid"));
  LocationCacheNamed("user_id")->Set("shopApp", 7, Loc(MetaDataLocation::RequestHeader, "Authorization", "sub"));
  LocationCacheNamed("session_key")->Set("shopApp", 7, Loc(MetaDataLocation::RequestHeader, "Cookie.sid", "", true));
  const LocationCacheReply r = DumpLocationCache(R"({"app":"shopApp","apiid":"7"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.json),
            json::parse(R"({"app":"shopApp","apiid":7,"auth_session_key":[],
              "session_key":[{"loc":1,"sub_location":"Cookie.sid","is_cookie":true}],
              "user_id":[{"loc":3,"sub_location":"uid","is_cookie":false},
                         {"loc":1,"sub_location":"Authorization","is_cookie":false,"jwt_key":"sub"}],
              "user_role":[]})"));
  // The largest id with nothing learned: four empty lists.
  EXPECT_EQ(json::parse(DumpLocationCache(R"({"app":"shopApp","apiid":"16000000"})").json),
            json::parse(R"({"app":"shopApp","apiid":16000000,"auth_session_key":[],"session_key":[],
              "user_id":[],"user_role":[]})"));
}

TEST_F(DumpLocationCacheTest, WithoutApiidCountsPerApi) {
  LocationCacheNamed("user_id")->Set("shopApp", 7, Loc(MetaDataLocation::RequestQuery, "uid"));
  LocationCacheNamed("user_id")->Set("shopApp", 7, Loc(MetaDataLocation::RequestHeader, "X-User-Id"));
  LocationCacheNamed("user_role")->Set("shopApp", 7, Loc(MetaDataLocation::RequestHeader, "X-Role"));
  LocationCacheNamed("session_key")->Set("shopApp", 9, Loc(MetaDataLocation::RequestHeader, "X-Session"));
  // The same API id under another application must not enter the counts: five entries are set, and
  // the expected total is 4.
  LocationCacheNamed("user_id")->Set("otherApp", 7, Loc(MetaDataLocation::RequestQuery, "uid"));
  // A missing, an empty and a numeric "apiid" all have to select the counts.
  for (const std::string body : {R"({"app":"shopApp"})", R"({"app":"shopApp","apiid":""})",
                                 R"({"app":"shopApp","apiid":7})"}) {
    const LocationCacheReply r = DumpLocationCache(body);
    ASSERT_EQ(r.status, 200) << body;
    EXPECT_EQ(json::parse(r.json),
              json::parse(R"({"app":"shopApp","apis":{"7":{"user_id":2,"user_role":1},"9":{"session_key":1}},
                "total_apis_cached":2,"total_entries":4})"))
        << body;
  }
  // The fixture clears only "shopApp", so this entry is removed by hand.
  LocationCacheNamed("user_id")->ClearApp("otherApp");
  // An unknown application is no error: it gets status 200 with an empty object and zero totals.
  EXPECT_EQ(json::parse(DumpLocationCache(R"({"app":"none"})").json),
            json::parse(R"({"app":"none","apis":{},"total_apis_cached":0,"total_entries":0})"));
}

}  // namespace
}  // namespace dorrik::commands
