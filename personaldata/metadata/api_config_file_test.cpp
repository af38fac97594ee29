/*
 * Runs the API configuration reader on real files in a temporary directory and checks both tables
 * and the error log. The fixture writes the JSON, builds a policy object pointing at the directory
 * and captures the log, so a test mostly supplies list elements and reads the result. The cases
 * cover item fields, module masks, bad sampling values, names that do not register, and missing or
 * malformed files.
 */
#include "personaldata/metadata/api_config_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/config/config_test_util.h"
#include "core/settings/test_support.h"
#include "core/stats/config_load_flags.h"

namespace dorrik::metadata {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, cleared load flags and a fresh log capture. Read writes a
// file and reads it back; ReadOnly reads whatever is there, which lets a test leave the file out
// or write broken text itself.
class APIConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("dorrik-apicfg-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "api_config");
    // The flags outlive a single test, so a count left by an earlier one would spoil the exact
    // check on APIConfigFailed.
    CurrentConfigLoadFlags().Clear();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // reader opens it. Each call replaces the former content.
  void WriteFile(const std::string& text) { std::ofstream(dir_ / "api_config" / "api-config.json") << text; }
  // The file's "api-config" list holds `elements`.
  APIConfigResult Read(const std::string& elements, APIConfigOptions options = {}) {
    WriteFile(R"({"api-config":[)" + elements + "]}");
    return ReadOnly(options);
  }
  APIConfigResult ReadOnly(APIConfigOptions options = {}) {
    // Only the local directory is set, with the trailing "/" the reader needs. The other two parts
    // take their defaults and lead to the file WriteFile writes.
    auto app = testing::PolicyObject("shop", R"({"localpolicydir":")" + dir_.string() + R"(/"})");
    return metadata::smartDetectionReadAPIConfig(*app, options);
  }

  fs::path dir_;
  // The reader reports at error level, its plain progress messages included, so this level catches
  // all the texts checked here.
  testing::LogCapture logs_{log::Level::Error};
};

// Five elements give three entries: the two "GET /health" share one, the nameless element and the
// bare 17 are skipped, and "*" is added.
TEST_F(APIConfigFileTest, ReadsTheItemsAndAddsTheDefault) {
  auto r = Read(R"({"api-name":"GET /users/{id}","apiid":7,"services":"waf","complete-message":"yes",
                    "auth-status":"Auth","debug-delay":5.8,"debug-req-delay":-3,"debug-resp-delay":"9",
                    "sampling-schedule":{"time":"1700000000","period":"60"}},
                   {"api-name":"GET /health","complete-message":"Yes","auth-status":"auth"},
                   {"api-name":"GET /health","apiid":8},
                   {"apiid":9}, 17)");
  EXPECT_TRUE(logs_.Has("API config file:" + dir_.string() + "/api_config/api-config.json"));
  const APIConfigItemType& users = r.apiConfig.at("GET /users/{id}");
  EXPECT_TRUE(users.SendCompleteMsg);
  EXPECT_TRUE(users.IsAuth);
  EXPECT_EQ(users.APIID, 7u);
  // The default mask 0x1ffbe2 with bit 2 for "waf"; bit 3 for "openapispec" stays clear.
  EXPECT_EQ(users.ModuleRunList, 0x1ffbe6u);
  EXPECT_EQ(users.DebugDelayTimeMilli, 5u);
  EXPECT_EQ(users.DebugReqDelayTimeMilli, 0u);   // negative: no wrap-around
  EXPECT_EQ(users.DebugRespDelayTimeMilli, 0u);  // not a number
  EXPECT_EQ(users.Sampling.TimeStamp, 1700000000u);
  EXPECT_EQ(users.Sampling.Period, 60u);
  // A later element of the same name replaces an earlier one.
  const APIConfigItemType& health = r.apiConfig.at("GET /health");
  EXPECT_EQ(health.APIID, 8u);
  // The later element replaces the whole item and is not merged into it. It has neither member, so
  // both flags are false whatever the earlier element said.
  EXPECT_FALSE(health.SendCompleteMsg);
  EXPECT_FALSE(health.IsAuth);

  ASSERT_EQ(r.apiConfig.size(), 3u);
  const APIConfigItemType& star = r.apiConfig.at("*");
  EXPECT_TRUE(star.SendCompleteMsg);
  EXPECT_EQ(star.ModuleRunList, 0x1ffbeeu);
  EXPECT_EQ(star.APIID, 0u);

  // A path with a {parameter} goes to the second set, a plain one to the first, where the repeated
  // "/health" is held once.
  EXPECT_EQ(r.mpathLookup.at("GET").Path, (StringSet{"/health"}));
  EXPECT_EQ(r.mpathLookup.at("GET").ParameterizedPath, (StringSet{"/users/{id}"}));
  EXPECT_TRUE(logs_.Has("Local policy dir not present in policy, assuming default") == false);
  EXPECT_TRUE(logs_.Has("api config policy dir not present in policy, assuming default"));
}

// Bit 2 adds 4 and bit 3 adds 8 to the default 0x1ffbe2, so both together give 0x1ffbee. An absent
// member also gives 0x1ffbee, but an empty text gives the bare default.
TEST_F(APIConfigFileTest, RunMasksFromServices) {
  struct Case {
    std::string services;  // the member as JSON, "" for none
    uint64_t want;
    int invalid_logs;
  } cases[] = {
      {R"("waf")", 0x1ffbe6, 0},
      {R"("openapispec")", 0x1ffbea, 0},
      {R"(" waf , openapispec")", 0x1ffbee, 0},
      {R"("")", 0x1ffbe2, 0},
      {"", 0x1ffbee, 0},
      {R"("waf, bogus")", 0x1ffbe6, 1},
      {"3", 0x1ffbee, 0},  // not a text: as absent
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that the count of invalid words is that case's own.
    logs_.Clear();
    std::string element = R"({"api-name":"GET /a")";
    // The case text goes in as raw JSON, quotes included. An empty C++ string leaves the member
    // out, while the case holding two quotes writes an empty text.
    if (!c.services.empty()) element += R"(,"services":)" + c.services;
    auto r = Read(element + "}");
    EXPECT_EQ(r.apiConfig.at("GET /a").ModuleRunList, c.want) << c.services;
    EXPECT_EQ(logs_.Count("smartDetectionReadAPIConfig: Invalid config service name:"), c.invalid_logs) << c.services;
    if (c.invalid_logs) {
      EXPECT_TRUE(logs_.Has("smartDetectionReadAPIConfig: services:waf, bogus"));
      EXPECT_TRUE(
          logs_.Has("smartDetectionReadAPIConfig: Invalid config service name:bogus while looking up services"));
    }
  }

  logs_.Clear();
  // The empty "services" would give 0x1ffbe2 by itself, so the full mask shows that the option
  // overrides it.
  auto r = Read(R"({"api-name":"GET /a","services":""})", {.disableServiceTagging = true});
  EXPECT_EQ(r.apiConfig.at("GET /a").ModuleRunList, 0x1ffbeeu);
  EXPECT_TRUE(logs_.Has("smartDetectionReadAPIConfig: Service tagging support disabled, enabling all services"));
}

// Three ways to fail: a stray letter, a minus sign, and a number above the 64-bit maximum of
// 18446744073709551615. In the second element the time is good, yet the bad period alone drops the
// item.
TEST_F(APIConfigFileTest, BadSamplingDropsTheElement) {
  auto r = Read(R"({"api-name":"GET /a/{id}","sampling-schedule":{"time":"17x"}},
                   {"api-name":"GET /b","sampling-schedule":{"time":"1","period":"-5"}},
                   {"api-name":"GET /c","sampling-schedule":{"time":"99999999999999999999"}})");
  EXPECT_EQ(r.apiConfig.count("GET /a/{id}"), 0u);
  EXPECT_EQ(r.apiConfig.count("GET /b"), 0u);
  EXPECT_EQ(r.apiConfig.count("GET /c"), 0u);
  // The default is added although every element was dropped, because the list itself was there.
  EXPECT_EQ(r.apiConfig.count("*"), 1u);
  // Registered for the path lookup all the same: its records fall back to "*".
  EXPECT_EQ(r.mpathLookup.at("GET").ParameterizedPath.count("/a/{id}"), 1u);
  EXPECT_TRUE(logs_.Has(R"(Couldnt parse epoch string, err:parsing "17x": invalid syntax)"));
  EXPECT_TRUE(logs_.Has(R"(Couldnt parse period string, err:parsing "-5": invalid syntax)"));
  EXPECT_TRUE(logs_.Has(R"(Couldnt parse epoch string, err:parsing "99999999999999999999": value out of range)"));
}

// Storing an item does not depend on its name fitting the path lookup. "GET" has no path and the
// third name has a bad pattern; both are logged, and both keep their items.
TEST_F(APIConfigFileTest, StarElementAndNamesThatDoNotRegister) {
  auto r = Read(R"({"api-name":"*","apiid":3,"services":"waf"},
                   {"api-name":"GET"},
                   {"api-name":"GET /x/{id:[0-9]**}"},
                   {"api-name":"GET\t /y  "})");
  ASSERT_EQ(r.apiConfig.count("*"), 1u);
  EXPECT_EQ(r.apiConfig.at("*").APIID, 3u);  // stored as given, no default added
  EXPECT_EQ(r.apiConfig.at("*").ModuleRunList, 0x1ffbe6u);
  EXPECT_EQ(r.apiConfig.count("GET"), 1u);  // its item is still stored
  EXPECT_EQ(r.apiConfig.count("GET /x/{id:[0-9]**}"), 1u);
  EXPECT_TRUE(logs_.Has("Method/Uri missing GET"));
  EXPECT_TRUE(logs_.Has("addAPIPathLookup: Invalid wildcard based API string/x/{id:[0-9]**} error:invalid regexp pattern"));
  EXPECT_EQ(Get(CurrentConfigLoadFlags().APIConfigFailed), 1u);
  // The JSON parser turns \t into a real tab. The blanks around the path are gone from the lookup,
  // and the two names that failed left nothing in it.
  EXPECT_EQ(r.mpathLookup.at("GET").Path, (StringSet{"/y"}));
  EXPECT_TRUE(r.mpathLookup.at("GET").ParameterizedPath.empty());
}

TEST_F(APIConfigFileTest, WithoutTheFileOrItsListBothTablesStayEmpty) {
  // SetUp made only the directory, so there is no file to find. That case logs the missing list
  // but no failure to open.
  auto r = ReadOnly();
  EXPECT_TRUE(r.apiConfig.empty());
  EXPECT_TRUE(r.mpathLookup.empty());
  EXPECT_TRUE(logs_.Has("smartdetection: api config not present"));
  EXPECT_FALSE(logs_.Has("Couldnt open api config file:"));

  // Cut-off JSON, a list member that is an object, and a top-level array all end the same way, as
  // a file without the list.
  for (std::string text : {"{\"api-config\": [", R"({"api-config":{}})", "[]"}) {
    logs_.Clear();
    WriteFile(text);
    r = ReadOnly();
    EXPECT_TRUE(r.apiConfig.empty()) << text;
    EXPECT_TRUE(logs_.Has("smartdetection: api config not present")) << text;
  }

  // The defaults of the three keys.
  logs_.Clear();
  // The result is ignored and only the log is checked, since this path lies outside the test's
  // directory.
  metadata::smartDetectionReadAPIConfig(*testing::PolicyObject("shop", "{}"), {});
  EXPECT_TRUE(logs_.Has("Local policy dir not present in policy, assuming default"));
  EXPECT_TRUE(logs_.Has("API config file:/policies/active/api_config/api-config.json"));

  logs_.Clear();
  // The dotted setting names are reached through nested objects in the policy.
  auto app = testing::PolicyObject(
      "shop", R"({"localpolicydir":")" + dir_.string() +
                  R"(/","remotepolicycomponenturls":{"api-config":{"dirname":"other/","filename":"apis.json"}}})");
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "apis.json") << R"({"api-config":[{"api-name":"POST /o","apiid":4}]})";
  r = metadata::smartDetectionReadAPIConfig(*app, {});
  // The default location still holds the loop's last text, which has no list, so this item can
  // only come from the configured directory and file name.
  EXPECT_EQ(r.apiConfig.at("POST /o").APIID, 4u);
}

}  // namespace
}  // namespace dorrik::metadata
