// The ControlParam row on records: learning from controlling responses,
// the per-API and global checks, their alerts, and the held alerts decided
// when the hold ends.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json/serialize.hpp>

#include "core/config/global_config.h"
#include "core/config/json_time.h"
#include "core/config/per_app_config.h"
#include "core/stats/stats_records.h"
#include "identity/controlparam/control_param_alerts.h"
#include "identity/controlparam/control_param_cache.h"
#include "identity/controlparam/control_param_handler.h"
#include "identity/controlparam/control_param_policy.h"
#include "identity/controlparam/learned_values.h"
#include "identity/session/session_cache.h"
#include "identity/testing/policy_fixture.h"
#include "pipeline/modules/registry.h"
#include "record/normalized_msg_info.h"
#include "record/param/model_stats.h"

namespace dorrik {
namespace {

using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;
// This is 2023-11-14 22:13:20 UTC. The time texts expected further down are derived from it, so
// changing it means changing them too.
const Time kT0{seconds(1700000000)};

// A snapshot is fixed at the size it had when taken, while the store goes on growing behind it.
// The three snapshots cover size 0, 10 and 3000.
TEST(LearnedValuesTest, OrderIndexAndFrozenCopies) {
  auto store = LearnedValueStore::Create();
  LearnedList empty = store->Snapshot();
  std::vector<std::string> want;
  LearnedList at10;
  for (int i = 0; i < 3000; ++i) {  // several segments and index growths
    std::string v = "v" + std::to_string(i);
    ASSERT_FALSE(store->Contains(v));
    store->Append(v);
    want.push_back(v);
    // Taken after "v9" was appended, so it holds v0 to v9, ten values; "v10" arrives one step
    // later and must stay invisible to it.
    if (i == 9) at10 = store->Snapshot();
  }
  EXPECT_TRUE(empty.empty());
  // The store does hold "v0" by now. The lookup has to respect the snapshot's own size and not
  // just ask the shared index.
  EXPECT_FALSE(empty.Contains("v0"));
  LearnedList all = store->Snapshot();
  EXPECT_EQ(all.Values(), want);
  EXPECT_TRUE(all.Contains("v2999"));
  EXPECT_FALSE(all.Contains("v3000"));
  // A copy sees only what was there when it was taken.
  ASSERT_EQ(at10.size(), 10u);
  EXPECT_TRUE(at10.Contains("v9"));
  EXPECT_FALSE(at10.Contains("v10"));
  EXPECT_EQ(at10[9], "v9");
}

// The lock is needed only to take a snapshot. Lookups run after it is released, while the writer
// may be growing the same store, so an append must never disturb what an older snapshot reads.
TEST(LearnedValuesTest, ReadersRunBesideTheWriter) {
  auto store = LearnedValueStore::Create();
  std::shared_mutex mu;  // the session's lock
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 5000; ++i) {
      // The lock is taken anew for each append, which lets readers take snapshots of many
      // different sizes in between.
      std::unique_lock g(mu);
      store->Append("k" + std::to_string(i));
    }
    done = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        // Declared outside the locked block so that it outlives the lock and the lookups below
        // really run unlocked.
        LearnedList l;
        {
          std::shared_lock g(mu);
          l = store->Snapshot();
        }
        // Before the first append there is no last value, and size() - 1 would wrap around.
        if (l.empty()) continue;
        EXPECT_TRUE(l.Contains("k0"));
        // A snapshot of n values must contain k(n-1) but not k(n), even if the writer has appended
        // k(n) since. With n = 7, "k6" is found and "k7" is not.
        EXPECT_TRUE(l.Contains("k" + std::to_string(l.size() - 1)));
        EXPECT_FALSE(l.Contains("k" + std::to_string(l.size())));
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
}

// A policy with "GET /accounts/{id}" controlled by "GET /accounts" (and
// "GET /other"), and "GET /profile/{id}" tied to the token's "sub" claim
// or the "uid" cookie.
constexpr const char* kFile = R"({
  "max_samples": "3",
  "controlled-params-v1": [{
    "GET /accounts/{id}": [{"Request.Path.id": {"relationship_id": "r1", "controlling-params-v1": [
      {"GET /accounts": [{"param": "Response.Body.accounts.#.id", "relationship": "equalset"}]},
      {"GET /other": [{"param": "Response.Body.id"}]}]}}],
    "GET /profile/{id}": [{"Request.Path.id": {"relationship_id": "g1", "controlling-params-v1": [
      {"GET /profile/{id}": [{"param": "Request.Header.Authorization.sub", "relationship": "global"},
                             {"param": "Request.Header.Cookie.uid", "relationship": "global"}]}]}}]
  }]})";

class ControlParamTest : public testing::IdentityPolicyTest {
 protected:
  // The order counts. The module rows must exist before Load puts a policy table into one, and
  // Load must set `version_` before NewSession copies it into the session. The statistics are
  // cleared because they are shared by all tests of the process and the tests compare exact
  // counts.
  void SetUp() override {
    IdentityPolicyTest::SetUp();
    InitGlobalConfig();
    if (!ModuleRow(ModulesID::ControlParam)) initModulesInfra();
    ControlParamStats.Clear();
    Settings(false, false, 0);
    HoldTime("2000");
    Load(kFile);
    session_ = NewSession();
  }
  // Policy table, application settings, global settings and sessions all live outside the fixture,
  // so each is put back to an empty or initial state for the next test.
  void TearDown() override {
    ModuleRow(ModulesID::ControlParam)->setPolicyTable(std::make_shared<AppPolicyObjType>());
    PublishPerAppConfigTable(std::make_shared<const PerAppConfigTable>());
    InitGlobalConfig();
    Sessions().Clear();
    IdentityPolicyTest::TearDown();
  }
  // Publishes a whole new table, so every call has to give all three settings; nothing carries
  // over from the call before.
  void Settings(bool discard, bool ignore_missing, int64_t skip) {
    PerAppGlobalConfigurablesType app;
    app.Config["controlling-param-cache-discard-old"] = discard;
    app.Config["controlling-param-ignore-missing-cache"] = ignore_missing;
    app.Config["session-unhealthy-skip-count"] = skip;
    auto table = std::make_shared<PerAppConfigTable>();
    (*table)["shop"] = std::make_shared<const PerAppGlobalConfigurablesType>(std::move(app));
    PublishPerAppConfigTable(table);
  }
  // With "0" a per-API finding becomes an alert during Run. With the "2000" of SetUp it is held on
  // the record until the debounce handler is called, so a test that reads AlertInfo right after
  // Run sets "0" first.
  void HoldTime(const std::string& ms) {
    UpdateGlobalPolicy(*dorrik::testing::PolicyObject(
        "global", R"({"globalconfig": {"alert-hold-time-msec": ")" + ms + R"("}})"));
  }
  void Load(const std::string& file) {
    Write("control-params/control-params.json", file);
    PolicyUpdateResult r = controlParamPolicyUpdate(*App(R"({"localpolicydir": ")" + Dir() + R"("})"), {}, {});
    ASSERT_TRUE(r.ok);
    policy_ = r.obj;
    version_ = std::any_cast<uint32_t>(r.obj.Info.Version);
    auto table = std::make_shared<AppPolicyObjType>();
    (*table)["shop"] = policy_;
    // The policy is kept in two places because it is read by two routes: Run hands `policy_` to
    // the data handler directly, while the debounce handler looks the application up in the
    // module's table. Emptying the table therefore affects only the second.
    ModuleRow(ModulesID::ControlParam)->setPolicyTable(table);
  }
  // Version 0 stands for the version of the loaded policy. The module ignores sessions of any
  // other version, so pass a different number only to test that. Each call uses a new key, so
  // earlier sessions stay in the cache beside the new one.
  SessionPtr NewSession(uint32_t version = 0) {
    NewSessionFacts f;
    f.ControlParamsModuleVersion = version ? version : version_;
    return Sessions().Create("key-" + std::to_string(++keys_), f);
  }
  // Builds a record that passes the module's entry conditions: a session, a valid request and
  // response, and status 200. A test then spoils the one thing it is about. `session_` is read at
  // the time of the call, so replace it before building the record.
  NormalizedMsgInfo Base(std::string api, Time start) {
    NormalizedMsgInfo rec;
    rec.Id = "rec-" + std::to_string(++ids_);
    rec.IdentifiedApp = "shop";
    rec.APIString = std::move(api);
    rec.SessionCache = session_;
    rec.SessionKey = session_->SessionKey;
    rec.SessionStats.StartTime = start;
    rec.Msg_header.MessageTime = start;
    rec.ValidHTTPReq = rec.ValidHTTPResp = true;
    rec.HTTPResp.ResponseCode = 200;
    return rec;
  }
  // A 2xx response of "GET /accounts" whose accounts have these ids.
  NormalizedMsgInfo Accounts(const std::vector<std::string>& ids, Time start = kT0) {
    NormalizedMsgInfo rec = Base("GET /accounts", start);
    rec.HTTPResp.Body = R"({"accounts":[)";
    // The comma goes before every element but the first: {"a", "b"} gives {"id":"a"},{"id":"b"}.
    // Ids are inserted as they are, so they must not need JSON escaping.
    for (size_t i = 0; i < ids.size(); ++i) rec.HTTPResp.Body += (i ? ",{\"id\":\"" : "{\"id\":\"") + ids[i] + "\"}";
    rec.HTTPResp.Body += "]}";
    return rec;
  }
  // The default start is ten seconds after that of Accounts, so values learned by default count as
  // known before this request began.
  NormalizedMsgInfo Account(const std::string& id, Time start = kT0 + seconds(10)) {
    NormalizedMsgInfo rec = Base("GET /accounts/{id}", start);
    rec.PathParams["id"] = id;
    return rec;
  }
  // Runs learning and checking in one call, just as for live records. The record is changed in
  // place: alerts, held findings and notes are read from it afterwards.
  ModuleAction Run(NormalizedMsgInfo& rec) {
    return controlParamDataHandler(nullptr, nullptr, rec, nullptr, policy_).action;
  }
  std::vector<std::string> Learned(const std::string& api = "GET /accounts",
                                   const std::string& path = "Response.Body.accounts.#.id") {
    ControllingLookup l = controlParamLookupControlling(*session_, api, path);
    return l.values.Values();
  }
  // Gives the latest note under the key. An absent key and an empty text both come back as "", so
  // an expected "" means only that nothing was noted.
  static std::string Meta(const NormalizedMsgInfo& rec, const std::string& key) {
    auto it = rec.HTTPReq.SessionMetaData.find(key);
    return it == rec.HTTPReq.SessionMetaData.end() || it->second.empty() ? "" : it->second.back();
  }

  ModulePolicyObjType policy_;
  uint32_t version_ = 0;
  SessionPtr session_;
  int keys_ = 0, ids_ = 0;
};

TEST_F(ControlParamTest, LearningKeepsDistinctLowerCaseValuesUpToTheCap) {
  auto first = Accounts({"A1", "b2"});
  EXPECT_EQ(Run(first), ModuleAction::Log);
  auto again = Accounts({"a1", "c3", "d4", "e5"});
  Run(again);
  // The cap is 3. "A1" and "b2" fill two places in lower case, "a1" is then a duplicate, "c3"
  // takes the last place, and "d4" and "e5" find none.
  EXPECT_EQ(Learned(), (std::vector<std::string>{"a1", "b2", "c3"}));
  EXPECT_EQ(Get(ControlParamStats.DuplicateParamValues), 1u);
  // Two values went over the cap, but the count is 1: it rises once for the response and not once
  // for each value.
  EXPECT_EQ(Get(ControlParamStats.TooManyParamValues), 1u);
  EXPECT_EQ(Get(ControlParamStats.CacheUpdates), 2u);
  // Nothing new: nothing stored.
  auto same = Accounts({"b2"});
  Run(same);
  EXPECT_EQ(Get(ControlParamStats.CacheUpdates), 2u);
  // "GET /accounts" controls nothing of its own; "GET /accounts/{id}" teaches nothing.
  auto controlled = Account("a1");
  Run(controlled);
  EXPECT_EQ(Get(ControlParamStats.NoConfig), 1u);
  // Empty and excluded values are not values; a 404 teaches nothing.
  auto invalid = Accounts({"null", ""});
  Run(invalid);
  // Both values were refused, so the path is noted as having invalid values, which is a different
  // note from the one for a path that is absent.
  EXPECT_EQ(Meta(invalid, "controlling_param_invalid_values"), "Response.Body.accounts.#.id");
  auto missing = Accounts({"z9"});
  missing.HTTPResp.ResponseCode = 404;
  Run(missing);
  EXPECT_EQ(Learned(), (std::vector<std::string>{"a1", "b2", "c3"}));
}

TEST_F(ControlParamTest, TheSessionDumpShowsWhatWasLearned) {
  auto learn = Accounts({"42", "43"});
  Run(learn);
  auto timeless = Base("GET /other", kT0);
  // Without a start time the entry is still created, and its time is shown as year one. The body
  // has no "id", so the entry also shows how a parameter with no values is dumped: null, not an
  // empty list.
  timeless.SessionStats.StartTime.reset();
  timeless.HTTPResp.Body = "{}";
  Run(timeless);
  boost::json::object dump = SessionCacheToJson(*session_);
  EXPECT_EQ(boost::json::serialize(dump["ControlParams"]),
            R"({"GET /accounts":{"ControllingParam":{"Response.Body.accounts.#.id":{"Param":{"Value":["42","43"],)"
            R"("DataType":0},"UpdatedSessionStartTime":")" + JsonTime(kT0) + R"("}},"State":0},)"
            R"("GET /other":{"ControllingParam":{"Response.Body.id":{"Param":{"Value":null,"DataType":0},)"
            R"("UpdatedSessionStartTime":"0001-01-01T00:00:00Z"}},"State":0}})");
  EXPECT_EQ(ControlParamTimeText(SessionTime{}), "0001-01-01 00:00:00 +0000 UTC");
  // Trailing zeros of the fraction are dropped, so 120 ms is written as ".12".
  EXPECT_EQ(ControlParamTimeText(kT0 + std::chrono::milliseconds(120)), "2023-11-14 22:13:20.12 +0000 UTC");
}

// With discarding on, each response that carries the parameter replaces the list instead of adding
// to it. {"a", "b"} followed by {"c", "c"} leaves one "c", since duplicates within a response are
// still removed.
TEST_F(ControlParamTest, DiscardingOldValuesAndAnAbsentParameter) {
  Settings(true, false, 0);
  auto first = Accounts({"a", "b"});
  Run(first);
  auto second = Accounts({"c", "c"}, kT0 + seconds(5));
  Run(second);
  EXPECT_EQ(Learned(), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Get(ControlParamStats.CacheUpdateDiscardsOldValues), 2u);
  // A response without the parameter keeps the list and renews its time.
  auto absent = Base("GET /accounts", kT0 + seconds(7));
  absent.HTTPResp.Body = R"({"other":1})";
  Run(absent);
  EXPECT_EQ(Meta(absent, "controlling_param_doesnt_exist"), "Response.Body.accounts.#.id");
  ControllingLookup l = controlParamLookupControlling(*session_, "GET /accounts", "Response.Body.accounts.#.id");
  EXPECT_EQ(l.values.Values(), (std::vector<std::string>{"c"}));
  // The time moves from 5 to 7 seconds although no value changed. A check compares this time with
  // the request's start, so the renewal can turn a later finding into an out-of-order one.
  EXPECT_EQ(l.updated, kT0 + seconds(7));
}

TEST_F(ControlParamTest, AnUnparsableBodyBypassesTheCacheUntilItLearnsAgain) {
  HoldTime("0");
  auto first = Accounts({"42"});
  Run(first);
  auto broken = Accounts({"43"}, kT0 + seconds(1));
  // The body text itself is well-formed; the replaced validator alone makes it count as
  // unparsable.
  broken.HTTPResp.ValidateContent = [](std::string_view) { return false; };
  Run(broken);
  EXPECT_EQ(Meta(broken, "controlling_unparsable"), "Response.Body.accounts.#.id");
  EXPECT_EQ(Get(ControlParamStats.Bypasses), 1u);
  auto during = Account("99");
  // "99" was never learned, but the list may be incomplete after the broken response, so no
  // finding is made. Learning from a readable response ends this state, and the same request then
  // raises an alert because the list holds only 42 and 43.
  Run(during);
  EXPECT_TRUE(during.AlertInfo.empty());
  EXPECT_EQ(Get(ControlParamStats.ValidateBypasses), 1u);
  auto later = Accounts({"43"}, kT0 + seconds(2));
  Run(later);
  auto after = Account("99");
  Run(after);
  EXPECT_EQ(after.AlertInfo.size(), 1u);
}

TEST_F(ControlParamTest, SessionsTheModuleLeavesAlone) {
  auto rec = Accounts({"42"});
  // Without a session there is nowhere to learn into and nothing to check against, so the module
  // answers Ignore instead of the policy's action.
  rec.SessionCache = nullptr;
  EXPECT_EQ(Run(rec), ModuleAction::Ignore);
  // A session of another policy version: nothing learned, nothing checked.
  session_ = NewSession(version_ + 1);
  auto old = Accounts({"42"});
  EXPECT_EQ(Run(old), ModuleAction::Ignore);
  EXPECT_EQ(Meta(old, "control_param_cfg_changed"), "true");
  EXPECT_EQ(Get(ControlParamStats.ControlParamSessionIgnoreCfgChanged), 1u);
  EXPECT_TRUE(Learned().empty());
  // Below the hit threshold the per-API check is skipped; the global one runs.
  session_ = NewSession();
  Settings(false, false, 5);
  // 2 hits are below the threshold of 5. The note on the skipped record carries the hit count, not
  // the threshold.
  session_->Stats.Hit = 2;
  auto skipped = Account("99");
  auto profile = Base("GET /profile/{id}", kT0);
  profile.PathParams["id"] = "7";
  profile.HTTPReq.CannonicalHeaders["Cookie"] = {"uid=8"};
  Run(skipped);
  Run(profile);
  EXPECT_EQ(Meta(skipped, "cntrl_prm_unheathly_skip"), "2");
  EXPECT_TRUE(skipped.AlertInfo.empty());
  EXPECT_TRUE(skipped.AlertDebounceCollection.empty());
  // The alert is there at once although the hold time is still 2000, because global findings are
  // not held.
  EXPECT_EQ(profile.AlertInfo.size(), 1u);
  // The profile record is counted too: its per-API check is skipped in the same way, while its
  // global check goes on to raise the alert.
  EXPECT_EQ(Get(ControlParamStats.ValidationSkippedUnhealthySession), 2u);
}

// A controlled value passes when one of its relationships accepts it. Only if none does is there
// an alert, a single one that lists each failed relationship with its own flag.
TEST_F(ControlParamTest, PerAPIFindings) {
  HoldTime("0");
  auto learn = Accounts({"42"});
  Run(learn);
  struct Case {
    const char* name;
    std::string id;
    bool learned_other;  // "GET /other" taught "99"
    bool ignore_missing;
    std::string data;  // "" for no alert
  };
  // The expected texts are compared whole, so member order matters. ExpectedValue is null where
  // nothing was learned. In the last case the finding for "GET /other" is dropped although missing
  // caches are not ignored, because "null" is an excluded value; the mismatch with the learned 42
  // still stands.
  const Case cases[] = {
      {"a learned value", "42", false, false, ""},
      {"the second relationship matches", "99", true, false, ""},
      {"both fail", "99", false, false,
       R"({"ControlledParam":{"Name":"Request.Path.id","ActualValue":["99"],"RelationshipId":"r1"},)"
       R"("ControllingParams":[{"Name":"Response.Body.accounts.#.id","API":"GET /accounts","ExpectedValue":["42"],)"
       R"("Flags":"ParamMismatch"},{"Name":"Response.Body.id","API":"GET /other","ExpectedValue":null,)"
       R"("Flags":"MissingControllingAPICache"}]})"},
      {"missing caches ignored", "99", false, true,
       R"({"ControlledParam":{"Name":"Request.Path.id","ActualValue":["99"],"RelationshipId":"r1"},)"
       R"("ControllingParams":[{"Name":"Response.Body.accounts.#.id","API":"GET /accounts","ExpectedValue":["42"],)"
       R"("Flags":"ParamMismatch"}]})"},
      {"an excluded value without a cache is no value", "null", false, false,
       R"({"ControlledParam":{"Name":"Request.Path.id","ActualValue":["null"],"RelationshipId":"r1"},)"
       R"("ControllingParams":[{"Name":"Response.Body.accounts.#.id","API":"GET /accounts","ExpectedValue":["42"],)"
       R"("Flags":"ParamMismatch"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings(false, c.ignore_missing, 0);
    if (c.learned_other) {
      auto other = Base("GET /other", kT0);
      other.HTTPResp.Body = R"({"id":"99"})";
      Run(other);
    }
    auto rec = Account(c.id);
    // The action is the policy's own, Log, whether or not there was a finding; the outcome shows
    // only in the alerts.
    EXPECT_EQ(Run(rec), ModuleAction::Log);
    if (c.data.empty()) {
      EXPECT_TRUE(rec.AlertInfo.empty());
    } else {
      ASSERT_EQ(rec.AlertInfo.size(), 1u);
      const AlertInfoType& a = rec.AlertInfo[0];
      EXPECT_EQ(a.Data, c.data);
      EXPECT_EQ(a.Rule, kRuleSmartAlert);
      EXPECT_EQ(a.SubCategory, alert_sub::SmartAlert_Control_Param);
      EXPECT_EQ(a.PolicyRuleID, kControlParamDefaultRuleId);
      EXPECT_EQ(a.RelationshipId, "r1");
      EXPECT_FALSE(Meta(rec, "req_arrival_time").empty());
    }
    // Undoes what the second case taught, so that the cases after it again find no cache for "GET
    // /other".
    session_->ControlParams.erase("GET /other");
  }
  // Three of the five cases raised an alert, and each raised the failure count of r1 by one.
  EXPECT_EQ(ParamModelGetStats(ControlParamModelStats, "shop").ParamStats["r1"].Failed.load(), 3u);
  // The whole request missing its parameter is counted, not alerted.
  auto bare = Base("GET /accounts/{id}", kT0 + seconds(10));
  Run(bare);
  EXPECT_TRUE(bare.AlertInfo.empty());
  EXPECT_EQ(Get(ControlParamStats.MissingControlledParam), 2u);  // once per relationship
}

TEST_F(ControlParamTest, ValuesLearnedAfterTheRequestStartedAreOutOfOrder) {
  HoldTime("0");
  Settings(false, true, 0);  // "GET /other" taught nothing and says nothing
  auto late = Accounts({"42"}, kT0 + seconds(20));
  Run(late);
  // The values were learned at 20 seconds and the request also started at 20. An equal time is
  // treated as not known before the request, so the mismatch of 99 against 42 is recorded as out
  // of order and not raised.
  auto rec = Account("99", kT0 + seconds(20));  // same start: not before
  Run(rec);
  EXPECT_TRUE(rec.AlertInfo.empty());
  EXPECT_EQ(Meta(rec, "debounce_ooo_controlling"), "GET /accounts");
  // The time noted is that of the controlling values: 22:13:20 plus 20 seconds.
  EXPECT_EQ(Meta(rec, "debounce_ooo_controlling_ts"), "2023-11-14 22:13:40 +0000 UTC");
  EXPECT_EQ(Get(ControlParamStats.MissingControllingParamCacheOOO), 1u);
  // Without a start time the times are not compared.
  auto timeless = Account("99");
  timeless.SessionStats.StartTime.reset();
  Run(timeless);
  EXPECT_EQ(timeless.AlertInfo.size(), 1u);
}

TEST_F(ControlParamTest, HeldFindingsAreDecidedWhenTheHoldEnds) {
  Settings(false, true, 0);
  auto learn = Accounts({"42"});
  Run(learn);
  // Runs a request whose value 99 was not learned and returns it with its finding held. The
  // session is the one in `session_` at the time of the call, so the session must have learned 42
  // beforehand, or with missing caches ignored there would be no finding to hold.
  auto held = [&] {
    auto rec = Account("99");
    Run(rec);
    EXPECT_TRUE(rec.AlertInfo.empty());
    EXPECT_EQ(rec.AlertDebounceCollection[kControlParamDefaultRuleId].size(), 1u);
    return rec;
  };
  // No change during the hold: the alert comes after it.
  auto rec = held();
  EXPECT_EQ(Get(ControlParamStats.AlertHeld), 1u);
  // The pending list can be empty because the handler does not replay held alerts; it checks the
  // record again against the session as it is now.
  ControlParamAlertDebounceHandler(rec, kControlParamDefaultRuleId, {});
  ASSERT_EQ(rec.AlertInfo.size(), 1u);
  EXPECT_EQ(Meta(rec, "alerts_held"), "2600000");
  EXPECT_FALSE(Meta(rec, "req_arrival_time").empty());
  EXPECT_TRUE(rec.AlertDebounceCollection.empty());

  // A controlling response that started after the request arrives during
  // the hold: out of order, no alert.
  auto ooo = held();
  // 99 is now among the learned values, yet the note says out of order: the time of the list, 30
  // seconds, is judged against the request's start at 10 seconds before the values are compared.
  auto late = Accounts({"99"}, kT0 + seconds(30));
  Run(late);
  ControlParamAlertDebounceHandler(ooo, kControlParamDefaultRuleId, {});
  EXPECT_TRUE(ooo.AlertInfo.empty());
  // The hold is noted even when it ends without an alert, whereas the arrival time is noted only
  // together with one.
  EXPECT_EQ(Meta(ooo, "alerts_held"), "2600000");
  EXPECT_EQ(Meta(ooo, "debounce_ooo_controlling"), "GET /accounts");
  EXPECT_EQ(Meta(ooo, "req_arrival_time"), "");

  // The session expired, or the policy went away: nothing raised, the rule
  // id stays.
  session_ = NewSession();
  auto fresh = Accounts({"42"});
  Run(fresh);
  auto expired = held();
  // The record still points to its session, but the handler looks the session up in the cache, so
  // removing it there is enough to make the handler give up.
  Sessions().Clear();
  ControlParamAlertDebounceHandler(expired, kControlParamDefaultRuleId, {});
  EXPECT_TRUE(expired.AlertInfo.empty());
  EXPECT_EQ(Get(ControlParamStats.SessionLookupFailedDebounceHandler), 1u);
  EXPECT_EQ(expired.AlertDebounceCollection.size(), 1u);

  session_ = NewSession();
  auto relearn = Accounts({"42"});
  Run(relearn);
  auto orphan = held();
  // Only the module's table is emptied. The finding was held earlier through `policy_`, so the
  // policy disappears exactly between the check and the end of the hold.
  ModuleRow(ModulesID::ControlParam)->setPolicyTable(std::make_shared<AppPolicyObjType>());
  ControlParamAlertDebounceHandler(orphan, kControlParamDefaultRuleId, {});
  EXPECT_TRUE(orphan.AlertInfo.empty());
  EXPECT_EQ(Get(ControlParamStats.DebounceHandlerPolicyMissing), 1u);
  EXPECT_TRUE(Logged("Policy not found for app:shop during debounce"));
  // All four calls are counted, including the two that ended early for want of a session or a
  // policy.
  EXPECT_EQ(Get(ControlParamStats.DebouceHandlerCalled), 4u);
}

// The compared value comes from the same request, so these cases need no learning first. Values
// are compared without regard to case: "User1" accepts "user1". The alert nevertheless shows the
// claim as the token has it. A claim or cookie that is absent makes no finding.
TEST_F(ControlParamTest, GlobalRelationships) {
  struct Case {
    const char* name;
    std::string id;
    std::string claims;  // the Authorization token's, "" for no token
    std::string cookie;  // "" for no Cookie header
    std::string expected;  // the alert's ExpectedValue, "" for no alert
  };
  const Case cases[] = {
      {"a claim that differs keeps its case", "user1", R"({"sub":"User2"})", "", R"(["User2"])"},
      {"a claim that matches", "user1", R"({"sub":"User1"})", "", ""},
      {"a missing claim", "user1", R"({"name":"x"})", "", ""},
      {"a cookie that differs", "7", "", "a=1; UID=8", R"(["8"])"},
      {"no token and no cookie", "7", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Base("GET /profile/{id}", kT0);
    rec.PathParams["id"] = c.id;
    if (!c.claims.empty()) {
      auto t = std::make_shared<TokenDataType>();
      t->Present = true;
      t->TokenParsed = c.claims;
      // The key is the header path without the claim name; "sub" is then looked up inside the
      // parsed claims.
      rec.TokenData["Request.Header.Authorization"] = t;
    }
    // The cookie is sent as "UID" while the policy says "uid", so the case of the name must not
    // matter either.
    if (!c.cookie.empty()) rec.HTTPReq.CannonicalHeaders["Cookie"] = {c.cookie};
    Run(rec);
    if (c.expected.empty()) {
      EXPECT_TRUE(rec.AlertInfo.empty());
      continue;
    }
    ASSERT_EQ(rec.AlertInfo.size(), 1u);  // one alert, though both relationships are walked
    EXPECT_NE(rec.AlertInfo[0].Data.find(R"("ExpectedValue":)" + c.expected), std::string::npos)
        << rec.AlertInfo[0].Data;
    EXPECT_EQ(rec.AlertInfo[0].RelationshipId, "g1");
    EXPECT_TRUE(rec.AlertDebounceCollection.empty());  // never held
  }
  // The two are the differing claim and the differing cookie.
  EXPECT_EQ(Get(ControlParamStats.GlobalRelationAlerts), 2u);
  EXPECT_EQ(Get(ControlParamStats.TokenDataNotFound), 2u);  // the missing claim, on both relationships' walks
  EXPECT_GE(Get(ControlParamStats.TokenCookieDataNotFound), 1u);
}

// A global path needs a fourth part that names the claim or cookie. "Request.Header.Authorization"
// stops at the header, so there is nothing to compare; the policy still loads, and the path is
// only counted when a record is checked.
TEST_F(ControlParamTest, AGlobalPathOfThreePartsIsNeverChecked) {
  Load(R"({"controlled-params-v1": [{"GET /p/{id}": [{"Request.Path.id": {"controlling-params-v1": [
      {"GET /p/{id}": [{"param": "Request.Header.Authorization", "relationship": "global"}]}]}}]}]})");
  // The session is made after Load so that it carries the version of the policy just loaded.
  session_ = NewSession();
  auto rec = Base("GET /p/{id}", kT0);
  rec.PathParams["id"] = "1";
  Run(rec);
  EXPECT_EQ(Get(ControlParamStats.InvalidGlobalParamPath), 1u);
  EXPECT_TRUE(rec.AlertInfo.empty());
}

}  // namespace
}  // namespace dorrik
