/*
 * Runs the location lookup against one configuration with a list at each of the three levels, so
 * the SubLocation that comes back tells which level answered. It then calls the wildcard match
 * directly for a hit, a method the pattern lacks, an unknown method and an API string without a
 * path. The steps share one record, so later ones depend on the fields that earlier ones left in
 * it.
 */
#include "identity/session/metadata_locations.h"

#include <gtest/gtest.h>

#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "record/route/tree.h"

namespace dorrik {
namespace {

MetaDataType At(std::string sub) {
  MetaDataType m;
  m.Loc = MetaDataLocation::RequestHeader;
  m.SubLocation = std::move(sub);
  return m;
}

TEST(SessionMetaDataLocationsTest, ExactThenWildcardThenDefault) {
  SessionPerAppConfigType cfg;
  auto tree = std::make_shared<route::node>();
  // The match skips an endpoint without a handler, so the route gets an empty one.
  ASSERT_NE(tree->InsertRoute(route::mGET, "/users/*", [] {}), nullptr);
  cfg.WildCardTreeConfig = tree;
  cfg.ReqMetadataConfig["GET /users/me"]["user_id"] = {At("exact")};
  cfg.ReqMetadataConfig["GET /users/me"]["user_role"] = {};
  cfg.ReqMetadataConfig["GET /users/*"]["user_id"] = {At("wild")};
  cfg.ReqMetadataConfig["*"]["user_id"] = {At("default")};
  cfg.ReqMetadataConfig["*"]["user_role"] = {At("default-role")};

  NormalizedMsgInfo rec;
  rec.HTTPReq.Method = "GET";
  auto first = [&](std::string api, std::string name, bool exact_only) {
    rec.APIString = std::move(api);
    const auto& list = sessionGetMetaDataLocations(rec, name, cfg.ReqMetadataConfig, exact_only, cfg);
    return list.empty() ? std::string("-") : list.front().SubLocation;
  };
  EXPECT_EQ(first("GET /users/me", "user_id", false), "exact");
  EXPECT_EQ(first("GET /users/me", "user_role", false), "default-role");  // an empty list counts as none
  EXPECT_EQ(first("GET /users/42", "user_id", false), "wild");
  // exact_only turns off just the "*" step, not the wildcard one.
  EXPECT_EQ(first("GET /users/42", "user_id", true), "wild");
  EXPECT_EQ(first("GET /orders", "user_id", false), "default");
  EXPECT_EQ(first("GET /orders", "user_id", true), "-");
  EXPECT_EQ(first("GET /orders", "session_key", false), "-");
  // The record still carries "GET /orders" from the last lookup, which the pattern does not cover.
  EXPECT_EQ(_metaDataGetWildCardMatch(rec, cfg), "");
  rec.APIString = "GET /users/42";
  EXPECT_EQ(_metaDataGetWildCardMatch(rec, cfg), "GET /users/*");
  rec.HTTPReq.Method = "POST";  // the tree has the pattern for GET only
  EXPECT_EQ(_metaDataGetWildCardMatch(rec, cfg), "");

  testing::LogCapture log(log::Level::Error);
  const uint64_t unknown = Get(APIInferencerStats.UnknownMethod);
  rec.APIString = "FETCH /users/42";
  EXPECT_EQ(_metaDataGetWildCardMatch(rec, cfg), "");
  EXPECT_TRUE(log.Has("Unknown method in API lookup:FETCH"));
  EXPECT_EQ(Get(APIInferencerStats.UnknownMethod), unknown + 1);
  // Without a blank the match returns before it looks at the method, so nothing is logged or
  // counted; the lookup then falls through to "*".
  rec.APIString = "GET";
  EXPECT_EQ(_metaDataGetWildCardMatch(rec, cfg), "");
  EXPECT_EQ(first("GET", "user_id", false), "default");
}

}  // namespace
}  // namespace dorrik
