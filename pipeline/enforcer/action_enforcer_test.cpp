/*
 * Runs the enforcer's load, per-record vote, expiry and statistics against real CSV files in a
 * temporary directory. Each test writes list files, has the policy update build an object from
 * them, and hands that object to the data handler in a policy slot. The vote, the alerts, the
 * module's counters and the entries' own counts are then compared with worked expectations. One
 * object carries state from record to record (learned snippets, pending hit counts), so the order
 * of the handler calls within a test matters. Two tests run the handler on several threads to
 * check that a new snippet is taken once and that no count is lost.
 */
#include "pipeline/enforcer/action_enforcer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config_test_util.h"
#include "core/config/global_config.h"
#include "core/stats/stats_records.h"
#include "record/normalized_msg_info.h"

namespace dorrik {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh list directory and reset module state. The usual order is Write, then
// Load, then records through the handler: Policy names just the list files that exist when it is
// called, so a file written after Load has no effect until the next Load.
class ActionEnforcerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration, the module's counters and its options belong to the process, so they are
    // put back here before each test. Without the Clear, exact expectations such as four blocked
    // addresses would include what earlier tests counted.
    InitGlobalConfig();
    UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{}})"));
    ActionEnforcerStats.Clear();
    actionEnforcerInit({});
    // The process id and test name keep test processes that run side by side out of each other's
    // files.
    dir_ = fs::temp_directory_path() / ("enforcer_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "lists");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a list file whole. The temporary stream closes at the end of the statement, so the
  // text is on disk before a following Load reads it; binary mode keeps the line ends exactly as
  // given.
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / "lists" / name, std::ios::binary) << text;
  }
  // The application's policy object naming the four lists that exist.
  std::shared_ptr<SystemPolicyObject> Policy(const std::string& extra = "") {
    std::string lists;
    for (const char* l : {"ipv4-blocklist", "ipv4-whitelist", "user-blocklist", "user-whitelist"}) {
      // A list without a file is left out of the policy, so a test can load any subset, even none.
      // One that exists adds, for example,
      // "user-blocklist":{"dir":"lists/","filename":"user-blocklist.csv"}.
      if (!fs::exists(dir_ / "lists" / (std::string(l) + ".csv"))) continue;
      if (!lists.empty()) lists += ",";
      lists += std::string("\"") + l + R"(":{"dir":"lists/","filename":")" + l + R"(.csv"})";
    }
    // Extra settings are raw JSON members placed beside the lists; the comma is added only when a
    // list precedes them, or the JSON would not parse.
    if (!extra.empty()) lists += (lists.empty() ? "" : ",") + extra;
    return testing::PolicyObject("shop", R"({"localpolicydir":")" + dir_.string() + R"(/","action_enforcer":{)" +
                                             lists + "}}");
  }
  // Builds a new object from the files as they are now and returns it without putting it in force:
  // the registry's table stays as it was, and records reach the object through Slot.
  ActionEnforcerObj Load(const std::string& extra = "") {
    PolicyUpdateResult r = actionEnforcerPolicyUpdate(*Policy(extra), {});
    EXPECT_TRUE(r.ok);
    return *std::any_cast<ActionEnforcerObj>(&r.obj.PolicyObj);
  }
  // The slot shares the object instead of copying it, so snippets and counts that the handler
  // records show up in the test's own pointer. The std::any inside matches on the exact type, so
  // the value stored must be an ActionEnforcerObj.
  static ModulePolicyObjType Slot(const ActionEnforcerObj& obj) {
    ModulePolicyObjType m;
    m.PolicyObj = obj;
    return m;
  }

  fs::path dir_;
};

// An empty user, the default, leaves the decision to the address lists alone.
NormalizedMsgInfo Rec(std::string ip, std::string user = "") {
  NormalizedMsgInfo r;
  r.ValidHTTPReq = true;
  r.DownstreamL3L4.SourceIP = std::move(ip);
  r.UserId = std::move(user);
  return r;
}

// The claims text is what gets searched for the user id, and the name decides the token's place in
// the search, since tokens are tried in key order.
void AddToken(NormalizedMsgInfo& r, const std::string& name, const std::string& claims, const std::string& snippet) {
  auto t = std::make_shared<TokenDataType>();
  t->TokenParsed = claims;
  t->JWTEncodedSnippets = snippet;
  r.TokenData[name] = t;
}

TEST_F(ActionEnforcerTest, WidestNetworkDecides) {
  Write("ipv4-blocklist.csv", "1700000000,7,10.0.0.0/8\n0,1,2001:db8::/32\n0,2,10.0.0.1\n0,3,192.0.2.9/24\n");
  Write("ipv4-whitelist.csv", "0,9,10.1.0.0/16\n0,10,198.51.100.0/24\n");
  ActionEnforcerObj obj = Load();
  struct Case {
    const char* ip;
    ModuleAction want;
  } cases[] = {
      {"10.1.2.3", ModuleAction::SkipAndBlock},      // the /8 block, not the /16 allow
      {"198.51.100.4", ModuleAction::Skip},          // allow list
      {"2001:db8::5", ModuleAction::SkipAndBlock},   // IPv6 blocks apply
      {"::ffff:10.9.9.9", ModuleAction::SkipAndBlock},
      {"192.0.2.200", ModuleAction::SkipAndBlock},   // host bits in the file: keyed canonically
      {"11.0.0.1", ModuleAction::Ignore},
      {"", ModuleAction::Ignore},
      {"not-an-ip", ModuleAction::Ignore},
  };
  for (const auto& c : cases) {
    NormalizedMsgInfo r = Rec(c.ip);
    EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, c.want) << c.ip;
  }
  EXPECT_EQ(Get(ActionEnforcerStats.IPBlocked), 4u);
  EXPECT_EQ(Get(ActionEnforcerStats.IPWhitelisted), 1u);

  // The dump folds the pending hits into the entries but does not zero them, so the statistics
  // taken after it still report the full counts.
  auto dump = ActionEnforcerContextsJson(*obj);
  EXPECT_EQ(dump.at("IPContextMap").at("10.0.0.0/8").at("Context"), 7);
  EXPECT_EQ(dump.at("IPContextMap").at("192.0.2.0/24").at("Key"), "192.0.2.9/24");  // as written
  EXPECT_FALSE(dump.at("IPContextMap").as_object().contains("10.0.0.1/32"));

  ActionEnforcerAppStats stats;
  FillClearActionEnforcerStats(stats, *obj);
  ASSERT_TRUE(stats.IPStats);
  EXPECT_FALSE(stats.UserStats);
  EXPECT_EQ(stats.IPStats->at("10.0.0.0/8").BlockCount, 2u);
  EXPECT_EQ(stats.IPStats->at("198.51.100.0/24").WhitelistCount, 1u);
  ActionEnforcerAppStats again;
  FillClearActionEnforcerStats(again, *obj);
  EXPECT_EQ(again.IPStats->at("10.0.0.0/8").BlockCount, 0u);  // read and zeroed
}

TEST_F(ActionEnforcerTest, ThreatActorsAndSnippets) {
  Write("user-whitelist.csv", "0,1,alice,[192.0.2.7; 198.51.100.3/32]\n0,2,nobody-known\n0,3,carol,x,extra\n");
  Write("user-blocklist.csv", "0,4,mallory,[203.0.113.1]\n");
  ActionEnforcerObj obj = Load(R"("policyruleid":"123")");

  // Known address, first snippet: a new JWT blocks and alerts.
  NormalizedMsgInfo r = Rec("192.0.2.7", "alice");
  // Token "a" is tried first, but its claims name bob, so the search goes on to "b" and yields
  // "snip-1", not "other". Adding "b" first shows that insertion order does not count.
  AddToken(r, "b", R"({"sub":"alice"})", "snip-1");
  AddToken(r, "a", R"({"sub":"bob"})", "other");
  EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, ModuleAction::Block);
  ASSERT_EQ(r.AlertInfo.size(), 1u);
  EXPECT_EQ(r.AlertInfo[0].Rule, 27);
  EXPECT_EQ(r.AlertInfo[0].SubCategory, 20);
  EXPECT_EQ(r.AlertInfo[0].PolicyRuleID, 123u);
  EXPECT_EQ(r.AlertInfo[0].Data,
            R"({"NewThreatActorIP":{"details":"New threat actor IP 192.0.2.7 seen for user alice",)"
            R"("name":"New threat actor IP or JWT","new_ip_address":"192.0.2.7","severity":"Info",)"
            R"("summary":"New threat actor IP or JWT seen","user_id":"alice","user_id_jwt_encoded":"snip-1"}})");
  // The same snippet again: the list's own vote.
  NormalizedMsgInfo r2 = Rec("198.51.100.3", "alice");
  AddToken(r2, "t", R"({"sub":"alice"})", "snip-1");
  EXPECT_EQ(actionEnforcerDataHandler(r2, Slot(obj)).action, ModuleAction::Skip);
  EXPECT_TRUE(r2.AlertInfo.empty());
  // The snippet from the metadata when no token gives one.
  NormalizedMsgInfo r3 = Rec("192.0.2.7", "alice");
  // The user's learned snippet is "snip-1" by now, so "snip-2" counts as a change and replaces it,
  // although the address is a known one.
  r3.HTTPReq.SessionMetaData["user_id_jwt_encoded"] = {"snip-2"};
  EXPECT_EQ(actionEnforcerDataHandler(r3, Slot(obj)).action, ModuleAction::Block);

  struct Case {
    const char* name;
    const char* ip;
    const char* user;
    ModuleAction want;
    const char* alert_snippet;  // nullptr: no alert
  } cases[] = {
      {"new address of an allowed user", "10.0.0.1", "alice", ModuleAction::Block, ""},
      {"user without addresses", "192.0.2.7", "nobody-known", ModuleAction::Block, ""},
      {"five fields keep no address", "192.0.2.7", "carol", ModuleAction::Block, ""},
      {"known address of a blocked user", "203.0.113.1", "mallory", ModuleAction::SkipAndBlock, nullptr},
      {"unlisted user", "10.0.0.1", "eve", ModuleAction::Ignore, nullptr},
      {"user ids are case-sensitive", "192.0.2.7", "Alice", ModuleAction::Ignore, nullptr},
      {"no user", "192.0.2.7", "", ModuleAction::Ignore, nullptr},
  };
  // None of these records carries a JWT. An empty snippet is not a change, so mallory gets the
  // plain list vote, and alice's "snip-2" survives her record here and is still there for the
  // reload below.
  for (const auto& c : cases) {
    NormalizedMsgInfo rec = Rec(c.ip, c.user);
    EXPECT_EQ(actionEnforcerDataHandler(rec, Slot(obj)).action, c.want) << c.name;
    if (!c.alert_snippet) {
      EXPECT_TRUE(rec.AlertInfo.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(rec.AlertInfo.size(), 1u) << c.name;
    auto data = boost::json::parse(rec.AlertInfo[0].Data);
    EXPECT_EQ(data.at("NewThreatActorIP").at("user_id_jwt_encoded"), c.alert_snippet) << c.name;
  }
  // Three records came from an unknown address: those of alice, nobody-known and carol. The alert
  // count adds the two JWT changes before them, which makes five.
  EXPECT_EQ(Get(ActionEnforcerStats.NewThreatActorIP), 3u);
  EXPECT_EQ(Get(ActionEnforcerStats.NewThreatActorAlert), 5u);

  // A reload keeps the learned snippet and takes the addresses from the file.
  Write("user-whitelist.csv", "0,1,alice,[10.0.0.1]\n");
  // The update takes learned snippets from the object in force for the application, so the old
  // object must be in the registry's table before the reload.
  initModulesInfra();
  auto table = std::make_shared<AppPolicyObjType>();
  (*table)["shop"] = Slot(obj);
  ModuleRow(ModulesID::ActionEnforcer)->setPolicyTable(table);
  ActionEnforcerObj fresh = Load();
  EXPECT_NE(fresh, obj);
  EXPECT_EQ(fresh->UserContextMap.at("alice").JWTEncodedSnippets, "snip-2");
  EXPECT_EQ(fresh->UserContextMap.at("alice").UserIP, std::vector<std::string>{"10.0.0.1"});
  // The update returns the new object without installing it; the old one stays in force until the
  // table is replaced.
  EXPECT_EQ(ActionEnforcerObjForApp("shop"), obj);
  // The table outlives the test; left set, a later Load for "shop" could pick up the snippet
  // learned here.
  ModuleRow(ModulesID::ActionEnforcer)->setPolicyTable(nullptr);
}

// Records of one user that bring the same new snippet at once: the first
// takes it as new (Block, alert), the others see it known (the list's vote).
TEST_F(ActionEnforcerTest, ConcurrentNewSnippetIsNewOnce) {
  Write("user-whitelist.csv", "0,1,alice,[192.0.2.7]\n");
  ActionEnforcerObj obj = Load();
  const ModulePolicyObjType slot = Slot(obj);
  constexpr int kThreads = 8;
  // Each thread builds its record first and then waits for the others, so that the handler calls
  // overlap as much as possible.
  std::latch start(kThreads);
  std::atomic<int> blocked{0}, skipped{0}, alerts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      NormalizedMsgInfo r = Rec("192.0.2.7", "alice");
      AddToken(r, "t", R"({"sub":"alice"})", "snip-new");
      start.arrive_and_wait();
      const ModuleAction a = actionEnforcerDataHandler(r, slot).action;
      if (a == ModuleAction::Block) ++blocked;
      if (a == ModuleAction::Skip) ++skipped;
      alerts += static_cast<int>(r.AlertInfo.size());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(blocked.load(), 1);
  EXPECT_EQ(alerts.load(), 1);
  EXPECT_EQ(skipped.load(), kThreads - 1);
  ActionEnforcerAppStats s;
  FillClearActionEnforcerStats(s, *obj);
  // All eight records count on the allow entry, including the one voted Block: the entry's count
  // follows the list it is on, not the final vote.
  EXPECT_EQ(s.UserStats->at("alice").WhitelistCount, static_cast<uint64_t>(kThreads));
  EXPECT_EQ(obj->UserContextMap.at("alice").JWTEncodedSnippets, "snip-new");
}

// An address that does not parse matches nothing, not even the same text in the list, and an
// element that does not match does not end the search.
TEST_F(ActionEnforcerTest, IsIPInList) {
  struct Case {
    const char* addr;
    std::vector<std::string> list;
    bool want;
  } cases[] = {
      {"1.2.3.4", {"1.2.3.4/32"}, true},
      {"1.2.3.4", {"1.2.3.0/24"}, false},
      {"1.2.3.4", {"::ffff:1.2.3.4"}, true},
      {"2001:db8::1", {"2001:db8::1/128"}, true},
      {"1.2.3.4", {}, false},
      {"bad", {"bad"}, false},
      {"1.2.3.4", {"x", " 1.2.3.4", "1.2.3.4"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPInList(c.addr, c.list), c.want) << c.addr;
}

TEST_F(ActionEnforcerTest, CsvRows) {
  UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"action-enforcer-max-user-ips":"1"}})"));
  Write("ok.csv",
        "\"1700000000\",7,\"user, with comma\",\"[192.0.2.7; 198.51.100.3]\"\n"
        "\n"
        "x,99999999999999999999999,\"two\nlines\"\n"
        "99999999999999999999,-1,u3,a,b\n"
        "1,2\n");
  auto rows = actionLoadCSVFileContent((dir_ / "lists" / "ok.csv").string(), GlobalConfigForThread().ActionEnforceMaxUserIPs);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);  // the two-field row is skipped
  EXPECT_EQ((*rows)[0].TimeStamp, 1700000000);
  EXPECT_EQ((*rows)[0].Key, "user, with comma");
  EXPECT_EQ((*rows)[0].UserIP, std::vector<std::string>{"192.0.2.7"});
  // A number that cannot be read becomes 0, and one too large stops at the type's maximum. A
  // negative context becomes 0, as the third row shows. The row itself is kept in each case.
  EXPECT_EQ((*rows)[1].TimeStamp, 0);
  EXPECT_EQ((*rows)[1].Context, UINT64_MAX);
  EXPECT_EQ((*rows)[1].Key, "two\nlines");
  EXPECT_EQ((*rows)[2].TimeStamp, INT64_MAX);
  EXPECT_EQ((*rows)[2].Context, 0u);
  EXPECT_TRUE((*rows)[2].UserIP.empty());  // five fields: no address list

  Write("bad.csv", "0,1,good\n0,1,\"broken\"quote\n");
  // Text after a closing quote rejects the whole file, including the good row before it, so a
  // damaged list is not applied in part.
  EXPECT_FALSE(actionLoadCSVFileContent((dir_ / "lists" / "bad.csv").string(), 5));
  EXPECT_FALSE(actionLoadCSVFileContent((dir_ / "lists" / "missing.csv").string(), 5));
}

TEST_F(ActionEnforcerTest, Expiry) {
  const int64_t T = 1700000000;
  Write("ipv4-blocklist.csv", std::to_string(T) + ",1,10.0.0.0/8\n0,2,11.0.0.0/8\n");
  Write("ipv4-whitelist.csv", std::to_string(T) + ",3,12.0.0.0/8\n");
  Write("user-blocklist.csv", std::to_string(T) + ",4,mallory\n");
  ActionEnforcerObj obj = Load();
  EXPECT_EQ(obj->BlockingTime, 3600);
  // An entry lives through its last second: at T + 3600 its age equals the period and it stays, at
  // T + 3601 it is expired.
  EXPECT_FALSE(actionIsExpired(T, 3600, T + 3600));
  EXPECT_TRUE(actionIsExpired(T, 3600, T + 3601));
  EXPECT_FALSE(actionIsExpired(0, 3600, T));
  // This is the time stamp that an oversized number in a file turns into. Time stamp plus period
  // would overflow here, so the check must not depend on that sum.
  EXPECT_FALSE(actionIsExpired(INT64_MAX, 3600, T));

  // The current time is passed in, so the result does not depend on the clock or on timer ticks.
  // Nothing is due yet at this second, and the record below must still be blocked.
  actionEnforcerRemoveExpiredIP(*obj, T + 3600);
  actionEnforcerRemoveExpiredUser(*obj, T + 3600);
  NormalizedMsgInfo r = Rec("10.1.1.1");
  EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, ModuleAction::SkipAndBlock);

  actionEnforcerRemoveExpiredIP(*obj, T + 3601);
  actionEnforcerRemoveExpiredUser(*obj, T + 3601);
  NormalizedMsgInfo after = Rec("10.1.1.1");
  // Ignore shows that the expired network is gone from the lookup itself, so the address is
  // treated as unlisted.
  EXPECT_EQ(actionEnforcerDataHandler(after, Slot(obj)).action, ModuleAction::Ignore);
  NormalizedMsgInfo never = Rec("11.1.1.1");
  EXPECT_EQ(actionEnforcerDataHandler(never, Slot(obj)).action, ModuleAction::SkipAndBlock);
  NormalizedMsgInfo allowed = Rec("12.1.1.1");  // whitelisting period 0: never expires
  EXPECT_EQ(actionEnforcerDataHandler(allowed, Slot(obj)).action, ModuleAction::Skip);
  std::shared_lock g(obj->userContextLock);
  EXPECT_FALSE(obj->UserContextMap.contains("mallory"));
}

// Entry counts are gathered per thread and folded in by the readers:
// records on several threads while dumps and statistics read and zero
// them lose no count and count none twice.
TEST_F(ActionEnforcerTest, EntryCountsStayExactUnderConcurrentRecords) {
  Write("ipv4-blocklist.csv", "0,1,10.0.0.0/8\n");
  Write("ipv4-whitelist.csv", "0,2,198.51.100.0/24\n");
  Write("user-blocklist.csv", "0,3,mallory,[192.0.2.1]\n");
  ActionEnforcerObj obj = Load();
  const ModulePolicyObjType slot = Slot(obj);
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;  // per thread, a third of each kind
  uint64_t block_ip = 0, allow_ip = 0, block_user = 0;
  // Takes the counts out of the object and adds them to the totals. The totals are plain integers,
  // so the main thread touches them only after the reader thread has been joined.
  auto take = [&] {
    ActionEnforcerAppStats s;
    FillClearActionEnforcerStats(s, *obj);
    block_ip += s.IPStats->at("10.0.0.0/8").BlockCount;
    allow_ip += s.IPStats->at("198.51.100.0/24").WhitelistCount;
    block_user += s.UserStats->at("mallory").BlockCount;
  };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      take();
      (void)ActionEnforcerContextsJson(*obj);  // folds without zeroing
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      // The handler may change a record, so each thread has its own. Mallory's address is a known
      // one and no JWT is present, so her records raise no alerts and just count as blocks.
      NormalizedMsgInfo recs[] = {Rec("10.2.3.4"), Rec("198.51.100.7"), Rec("192.0.2.1", "mallory")};
      for (int i = 0; i < kRecords; ++i) (void)actionEnforcerDataHandler(recs[i % 3], slot);
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  reader.join();
  // Each thread sends 1000 records of each kind, so four threads give 4000 per entry.
  const uint64_t each = kThreads * kRecords / 3;
  // The dump shows what the statistics have not taken yet.
  const boost::json::object dump = ActionEnforcerContextsJson(*obj);
  const auto& ip = dump.at("IPContextMap").at("10.0.0.0/8").as_object();
  // The JSON leaves out zero counters, so a missing member means that the statistics have already
  // taken everything.
  const uint64_t pending = ip.contains("BlockCount") ? ip.at("BlockCount").to_number<uint64_t>() : 0;
  EXPECT_EQ(pending, each - block_ip);
  take();
  EXPECT_EQ(block_ip, each);
  EXPECT_EQ(allow_ip, each);
  EXPECT_EQ(block_user, each);
}

TEST_F(ActionEnforcerTest, PolicyNumbersAndSwitches) {
  ActionEnforcerObj obj = Load(R"("blocking-period":"soon","whitelisting-period":"60","policyruleid":"-4")");
  // A period that is not a number and a negative rule id fall back to the defaults, while the
  // valid period beside them is applied.
  EXPECT_EQ(obj->BlockingTime, 3600);
  EXPECT_EQ(obj->WhitelistingTime, 60);
  EXPECT_EQ(obj->PolicyRuleID, 960000u);

  Write("ipv4-blocklist.csv", "0,1,10.0.0.0/8\n");
  obj = Load();
  UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"action-enforcer-enabled":"no"}})"));
  NormalizedMsgInfo r = Rec("10.0.0.1");
  EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, ModuleAction::Ignore);
  // The switch is case-sensitive: "no" turns the module off, "No" does not. This also turns it
  // back on, so that the Ignore votes below come from the empty slot and the environment option,
  // not from this setting.
  UpdateGlobalPolicy(*testing::PolicyObject("global", R"({"globalconfig":{"action-enforcer-enabled":"No"}})"));
  EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, ModuleAction::SkipAndBlock);

  EXPECT_EQ(actionEnforcerDataHandler(r, ModulePolicyObjType{}).action, ModuleAction::Ignore);
  actionEnforcerInit({.DisabledByEnvironment = true});
  EXPECT_EQ(actionEnforcerDataHandler(r, Slot(obj)).action, ModuleAction::Ignore);
  // With the environment option set, the update still succeeds and returns an object, but it stays
  // empty although the blocklist file exists.
  ActionEnforcerObj off = Load();
  EXPECT_TRUE(off->IPContextMap.empty());
  actionEnforcerInit({});
}

}  // namespace
}  // namespace dorrik
