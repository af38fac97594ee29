/*
 * Drives the session commands by name through the command table and compares their JSON replies
 * with the state of the cache. The cache, its counters and the stress switch are shared by the
 * whole process, so the fixture resets them around each test; the exact counter values checked
 * here rely on that. Sessions are created directly in the cache, and the commands then read or
 * clear them.
 */
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "commands/rest_service.h"
#include "commands/testing/call_command.h"
#include "core/config/global_config.h"
#include "core/stats/stats_records.h"
#include "identity/session/session_cache.h"

namespace dorrik::commands {
namespace {

namespace json = boost::json;

class SessionCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    RegisterBuiltinCommands();
    RegisterSessionCommands();
  }
  void SetUp() override {
    InitGlobalConfig();
    Sessions().Clear();
    SessionGlobalStats.Clear();
  }
  void TearDown() override {
    Sessions().Clear();
    // A test that leaves memory stress on must not change how sessions expire in the next one.
    SetMemoryStress(false);
  }
  static json::value Call(const std::string& name, const std::string& body = {}) {
    http::Response rs = CallCommandForTest("POST", "/" + name, body);
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_EQ(rs.status, 200) << name;
    return json::parse(rs.body);
  }
  static SessionPtr Add(const std::string& key) { return Sessions().Create(key, NewSessionFacts{}); }
};

TEST_F(SessionCommandsTest, CalcSessionKey) {
  EXPECT_EQ(json::serialize(Call("dp-calc-session-key", R"({"api":"sid-abc"})")),
            R"({"session_key":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"})");
  // Exactly "sid-" keeps nothing; shorter texts keep their prefix.
  EXPECT_EQ(Call("dp-calc-session-key", R"({"api":"sid-"})").at("session_key"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The prefix makes no difference to the key, because it is removed before hashing.
  EXPECT_EQ(Call("dp-calc-session-key", R"({"api":"abc"})"), Call("dp-calc-session-key", R"({"api":"sid-abc"})"));
}

TEST_F(SessionCommandsTest, SessionCacheShow) {
  struct Case {
    const char* body;
    const char* reply;
  };
  // This key equals the prefix without its dash, so it can show that only a full sid- is stripped.
  Add("sid");
  const Case cases[] = {
      {R"({"api":"sid-"})", R"({"sessionCache":"Too much data to dump, use key to narrow down"})"},
      {"", R"({"sessionCache":"Too much data to dump, use key to narrow down"})"},
      {R"({"api":"nope"})", R"({"sessionCache":"Not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(json::serialize(Call("dp-sessioncacheshow", c.body)), c.reply);
  }
  // "sid" is shorter than the prefix: looked up as it is.
  json::object found = Call("dp-sessioncacheshow", R"({"api":"sid"})").as_object();
  EXPECT_EQ(found.at("sessionKey"), "sid");

  // The child key leads to the same entry as sid, hence sessionKey is child while cachesessionKey
  // stays sid.
  Sessions().Duplicate("sid", "child");
  json::object o = Call("dp-sessioncacheshow", R"({"api":"sid-child"})").as_object();
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  // The parsed object keeps the order of the reply, so this checks the sorted output as well as
  // the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"cachesessionKey", "childsessionKey", "parentsessionKey", "sessionCache",
                                            "sessionKey"}));
  EXPECT_EQ(o.at("sessionKey"), "child");
  EXPECT_EQ(o.at("cachesessionKey"), "sid");
  EXPECT_EQ(o.at("parentsessionKey"), "sid");
  EXPECT_EQ(o.at("childsessionKey"), "child");
  EXPECT_TRUE(o.at("sessionCache").as_object().contains("CreatedTime"));
  // The show does not touch.
  EXPECT_EQ(Sessions().Current()->list->Stats.Touched.load(), 0u);
}

TEST_F(SessionCommandsTest, DumpSessionCounts) {
  // Twelve is more than the default of 10, so a dump of everything can be told from a default one.
  for (int i = 0; i < 12; ++i) Add("k" + std::to_string(i));
  struct Case {
    const char* body;
    size_t entries;
  };
  const Case cases[] = {
      {R"({"count":"2"})", 2}, {R"({"count":"x"})", 10}, {"", 10}, {"not json", 10},
      {R"({"count":"all"})", 12}, {R"({"count":3})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    json::object o = Call("dp-dumpsession", c.body).as_object();
    EXPECT_EQ(o.size(), c.entries);
  }
  json::object two = Call("dp-dumpsession", R"({"count":"2"})").as_object();
  ASSERT_TRUE(two.contains("Session-0-1"));
  ASSERT_TRUE(two.contains("Session-0-2"));
  const json::object& e = two.at("Session-0-1").as_object();
  EXPECT_EQ(e.at("SessionKey"), "k0");
  EXPECT_EQ(e.at("ParentSessionKey"), "k0");
  EXPECT_EQ(e.at("ChildSessionKey"), "");
  EXPECT_TRUE(e.at("Cache").is_object());
}

TEST_F(SessionCommandsTest, MemoryStressAndClear) {
  EXPECT_EQ(json::serialize(Call("dp-testsetmemorystress")), R"({"message":"memoryStressSwitched on"})");
  EXPECT_TRUE(MemoryStress());
  EXPECT_EQ(Get(SessionGlobalStats.MemStressSet), 1u);
  EXPECT_EQ(json::serialize(Call("dp-testresetmemorystress")), R"({"message":"memoryStressSwitched off"})");
  EXPECT_FALSE(MemoryStress());
  EXPECT_EQ(Get(SessionGlobalStats.MemStressReset), 1u);

  // After the switch, an entry idle longer than the aggressive limit goes at
  // the next walk.
  Call("dp-testsetmemorystress");
  SessionPtr s = Add("idle");
  {
    // The lock covers the field change and is released at the end of the block, before the walk
    // below goes over the entry.
    std::lock_guard g(s->Mu);
    // At 121 seconds idle the entry is past the limit of 120 but far below 3600, so its removal
    // shows that the stress switch took effect.
    s->LastActivityTime -= std::chrono::seconds(121);
  }
  Sessions().WalkForTimeOut({3600, 120, MemoryStress()});
  EXPECT_EQ(sessionLookupCache("idle", true), nullptr);

  Add("a");
  Add("b");
  // A pointer held across the clear shows that the cache only gives up its own reference.
  SessionPtr held = sessionLookupCache("a", false);
  EXPECT_EQ(json::serialize(Call("dp-sessioncacheclear")), R"({"message":"Cache Cleared"})");
  EXPECT_EQ(Sessions().Size(), 0u);
  EXPECT_EQ(sessionLookupCache("a", true), nullptr);
  std::string stats;
  SessionGlobalStats.AppendJson(stats);
  EXPECT_EQ(stats, "{}");
  EXPECT_EQ(held->SessionKey, "a");  // a record keeps its entry
}

TEST_F(SessionCommandsTest, SessionListAndStats) {
  Add("a");
  sessionLookupCache("a", false);
  json::object list = Call("dp-sessionlist").as_object();
  const json::object& l = list.at("session_list").as_object();
  EXPECT_EQ(l.at("HashArray").as_array().size(), 16u);
  EXPECT_EQ(l.at("MapType"), 1);
  // One creation and one touching lookup; counters still at zero are left out.
  EXPECT_EQ(json::serialize(Call("dp-sessionliststats")), R"({"session_list_stats":{"Added":1,"Touched":1}})");
}

}  // namespace
}  // namespace dorrik::commands
