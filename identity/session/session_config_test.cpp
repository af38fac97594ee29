#include "identity/session/session_config.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "core/config/config_test_util.h"
#include "core/config/deep_parse.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

// A metadata library that records what the update asked of it.
struct FakeMetaData {
  std::vector<std::string> calls;
  std::map<std::string, size_t> sizes{{"auth_session_key", 3}, {"session_key", 2}, {"user_id", 1}, {"user_role", 0}};

  LocationCacheServices Cache(const std::string& name) {
    LocationCacheServices c;
    c.ClearApp = [this, name](std::string_view app) {
      calls.push_back("ClearApp " + name + " " + std::string(app));
      sizes[name] = 0;
    };
    c.Size = [this, name] { return sizes[name]; };
    return c;
  }
  MetaDataServices Services() {
    MetaDataServices s;
    s.smartDetectionReadAPIConfig = [this](const SystemPolicyObject& app) {
      calls.push_back("ReadAPIConfig " + app.AppName);
      APIConfigResult r;
      r.mpathLookup["GET"].Path.insert("/users");
      APIConfigItemType item;
      item.APIID = 7;
      r.apiConfig["GET /users"] = item;
      r.apiConfig["*"] = DefaultAPIConfigItem();
      return r;
    };
    s.smartDetectionUpdateHeadersToPopulate = [this](const SystemPolicyObject&) {
      calls.push_back("Headers");
      IncludeHeadersResult r;
      r.RequestIncludeHeaders["x-user"] = {};
      return r;
    };
    s.smartDetectionUpdateMetaDataConfig = [this](const SystemPolicyObject&) {
      calls.push_back("MetaDataConfig");
      MetaDataConfigResult r;
      MetaDataType loc;
      loc.Loc = MetaDataLocation::RequestHeader;
      loc.SubLocation = "Authorization";
      r.ReqMetadataConfig["*"]["session_key"].push_back(loc);
      return r;
    };
    s.authSessionKeyCache = Cache("auth_session_key");
    s.sessionKeyCache = Cache("session_key");
    s.userIdCache = Cache("user_id");
    s.userRoleCache = Cache("user_role");
    return s;
  }
};

class SessionPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override { SetMetaDataServices({}); }
  std::shared_ptr<const SessionPerAppConfigType> Update(const std::string& app_json) {
    auto app = testing::PolicyObject("shop", app_json);
    PolicyUpdateResult r = sessionPolicyUpdate(*app, {});
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.obj.Info.Version.has_value());
    EXPECT_TRUE(r.obj.Info.CheckSum.empty());
    return PolicyObjAs<SessionPerAppConfigType>(r.obj.PolicyObj);
  }
  testing::LogCapture logs_{log::Level::Trace};
};

TEST_F(SessionPolicyTest, BuildsTheObjectAndForgetsLearnedLocations) {
  FakeMetaData meta;
  SetMetaDataServices(meta.Services());
  const uint64_t invalidations = Get(AuthLocationCacheStats.PolicyInvalidation);
  auto cfg = Update(R"({"models": {"param-exclude-values": ["Guest", 5, "NONE"]}})");
  ASSERT_NE(cfg, nullptr);
  EXPECT_EQ(meta.calls, (std::vector<std::string>{"ReadAPIConfig shop", "Headers", "MetaDataConfig",
                                                  "ClearApp auth_session_key shop", "ClearApp session_key shop",
                                                  "ClearApp user_id shop", "ClearApp user_role shop"}));
  EXPECT_EQ(Get(AuthLocationCacheStats.PolicyInvalidation), invalidations + 1);
  EXPECT_TRUE(logs_.Has("Clearing auth location cache for app: shop auth session key size: 3 session key size: 2"));
  EXPECT_TRUE(logs_.Has("Clearing user info location cache for app: shop user_id size: 1 user_role size: 0"));
  EXPECT_TRUE(logs_.Has("After clearing auth location cache size: 0 session key size: 0"));
  EXPECT_TRUE(logs_.Has("After clearing user info location cache for app: shop user_id size: 0 user_role size: 0"));

  ASSERT_NE(cfg->apiConfig, nullptr);
  EXPECT_EQ(cfg->apiConfig->at("GET /users").APIID, 7u);
  EXPECT_EQ(cfg->mpathLookup.at("GET").Path.count("/users"), 1u);
  EXPECT_EQ(cfg->RequestIncludeHeaders.count("x-user"), 1u);
  EXPECT_EQ(cfg->ReqMetadataConfig.at("*").at("session_key").at(0).SubLocation, "Authorization");
  std::vector<std::string> excluded;
  for (const auto& [v, _] : cfg->paramsExcludeValuesCfg) excluded.push_back(v);
  EXPECT_EQ(excluded, (std::vector<std::string>{"empty", "guest", "na", "nil", "none", "null"}));

  boost::json::object o = SessionPerAppConfigToJson(*cfg);
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"MpathLookup", "APIConfig", "RequestIncludeHeaders",
                                            "ResponseIncludeHeaders", "ReqMetadataConfig", "RespMetadataConfig",
                                            "WildCardTreeConfig", "DeepParseEnabledCfg", "ParamsExcludeValuesCfg"}));
  EXPECT_EQ(boost::json::serialize(o["MpathLookup"]), R"({"GET":{"Path":["/users"]}})");
}

TEST_F(SessionPolicyTest, RecordsTheDeepParseSwitchOfTheGlobalUpdate) {
  SetDeepParseEnabled(true);
  EXPECT_TRUE(Update("{}")->deepParseEnabledCfg);
  SetDeepParseEnabled(false);
  EXPECT_FALSE(Update("{}")->deepParseEnabledCfg);
}

TEST_F(SessionPolicyTest, WithoutTheMetadataLibraryTheResultsAreEmpty) {
  auto cfg = Update("{}");
  ASSERT_NE(cfg, nullptr);
  ASSERT_NE(cfg->apiConfig, nullptr);
  EXPECT_TRUE(cfg->apiConfig->empty());
  EXPECT_TRUE(cfg->ReqMetadataConfig.empty());
  EXPECT_EQ(cfg->paramsExcludeValuesCfg.size(), 4u);
  EXPECT_TRUE(logs_.Has("No model config, for getting excluded param values"));
  EXPECT_TRUE(logs_.Has("Clearing auth location cache for app: shop auth session key size: 0 session key size: 0"));
}

}  // namespace
}  // namespace dorrik
