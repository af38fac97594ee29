#include "identity/session/session_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "core/config/global_config.h"
#include "core/log/log.h"
#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, starting at the real time so that the
// timed list files entries into sensible buckets.
struct FakeClock {
  std::atomic<SessionTime::rep> t{std::chrono::system_clock::now().time_since_epoch().count()};
  SessionTime Now() const { return SessionTime(SessionTime::duration(t.load())); }
  void Set(SessionTime v) { t = v.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) { Set(Now() + std::chrono::duration_cast<SessionTime::duration>(d)); }
};

class SessionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { SessionGlobalStats.Clear(); }
  SessionPtr Create(std::string_view key, uint32_t cache_timeout = 86400) {
    NewSessionFacts f;
    f.SessionCacheTimeout = cache_timeout;
    return cache_.Create(key, f);
  }
  void Walk(uint32_t inactivity, bool stress = false, uint32_t aggressive = 120) {
    cache_.WalkForTimeOut({inactivity, aggressive, stress});
  }
  bool Has(std::string_view key) { return cache_.Lookup(key, true) != nullptr; }

  FakeClock clock_;
  SessionCache cache_{[this] { return clock_.Now(); }};
};

TEST_F(SessionCacheTest, CreateThenFindTheSameEntry) {
  EXPECT_EQ(cache_.Lookup("k1", false), nullptr);
  NewSessionFacts f;
  f.UserID = "alice";
  f.UserRole = "admin";
  f.ControlParamsModuleVersion = 4;
  f.IdentityParamsModuleVersion = 9;
  f.SessionCacheTimeout = 660;
  SessionPtr s = cache_.Create("k1", f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SessionKey, "k1");
  EXPECT_EQ(*s->ParentSessionKey(), "k1");
  EXPECT_EQ(s->UserID, "alice");
  EXPECT_EQ(s->UserRole, "admin");
  EXPECT_EQ(s->ControlParamsModuleVersion, 4u);
  EXPECT_EQ(s->IdentityParamsModuleVersion, 9u);
  EXPECT_EQ(s->CreatedTime, clock_.Now());
  EXPECT_EQ(s->LastActivityTime, clock_.Now());
  EXPECT_EQ(s->ExpectedClosureTime, clock_.Now() + 660s);
  EXPECT_EQ(s->ListInfo.load(), 5);  // eleven minutes ahead
  EXPECT_EQ(cache_.Lookup("k1", false), s);
  EXPECT_EQ(cache_.Lookup("k1", true), s);
  EXPECT_EQ(Get(SessionGlobalStats.CacheCreated), 1u);
  auto store = cache_.Current();
  EXPECT_EQ(store->list->Stats.Touched.load(), 1u);  // the no-touch look-up did not
  // Creating a key the map holds gives the entry it holds.
  EXPECT_EQ(Create("k1"), s);
  EXPECT_EQ(Get(SessionGlobalStats.CacheCreated), 1u);
  EXPECT_EQ(store->list->BucketSizes()[15], 0u);  // the loser's element is gone
  EXPECT_EQ(cache_.Size(), 1u);
}

TEST_F(SessionCacheTest, IdleLimits) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds idle;
    uint32_t inactivity;
    bool stress;
    bool removed;
  };
  const Case cases[] = {
      {"just under the limit", 3599900ms, 3600, false, false},
      {"at the limit", 3600s, 3600, false, true},
      {"limit 0, under a second", 900ms, 0, false, false},
      {"limit 0, one second", 1s, 0, false, true},
      {"memory stress uses the aggressive limit", 121s, 3600, true, true},
      {"memory stress, under the aggressive limit", 119s, 3600, true, false},
      {"no stress, 121 seconds", 121s, 3600, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_.Clear();
    SessionGlobalStats.Clear();
    Create("k");
    clock_.Advance(c.idle);
    Walk(c.inactivity, c.stress);
    EXPECT_EQ(Has("k"), !c.removed);
    EXPECT_EQ(Get(SessionGlobalStats.CacheTimedout), c.removed ? 1u : 0u);
    EXPECT_EQ(cache_.Current()->list->BucketSizes()[15], c.removed ? 0u : 1u);
  }
}

TEST_F(SessionCacheTest, ALiveEntryEndsOnlyItsOwnBucket) {
  // An idle session in bucket 15, created long ago, behind a live one in
  // bucket 2.
  clock_.Set(std::chrono::system_clock::now() - 4000s);
  Create("old");
  clock_.Set(std::chrono::system_clock::now());
  Create("live", 300);
  ASSERT_EQ(cache_.Current()->list->BucketSizes()[2], 1u);
  Walk(3600);
  EXPECT_TRUE(Has("live"));
  EXPECT_FALSE(Has("old"));
  EXPECT_EQ(Get(SessionGlobalStats.CacheTimedout), 1u);

  // Inside one bucket the least recently touched comes first, so a live
  // entry at the front keeps the walk from looking behind it.
  cache_.Clear();
  Create("front");
  SessionPtr behind = Create("behind");
  {
    std::lock_guard g(behind->Mu);
    behind->LastActivityTime = clock_.Now() - 2h;  // written without a touch
  }
  Walk(3600);
  EXPECT_TRUE(Has("front"));
  EXPECT_TRUE(Has("behind"));
}

TEST_F(SessionCacheTest, OnlyATouchASecondAfterTheLastMoveMovesTheEntry) {
  auto order = [&] {
    std::vector<std::string> keys;
    cache_.Current()->list->Walk(
        [&](SessionList&, const SessionList::Handle& h, bool) {
          keys.push_back(h->Value()->SessionKey);
          return lru::WalkResult{};
        },
        lru::kWalkFromFirst);
    return keys;
  };
  Create("a");
  Create("b");
  const uint64_t touched = cache_.Current()->list->Stats.Touched.load();
  cache_.Lookup("a", false);  // within the second: counted, not moved
  EXPECT_EQ(order(), (std::vector<std::string>{"a", "b"}));
  clock_.Advance(1s);
  cache_.Lookup("a", false);
  EXPECT_EQ(order(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cache_.Current()->list->Stats.Touched.load(), touched + 2);
}

TEST_F(SessionCacheTest, TheWalkLooksBehindALiveEntryThatATouchDidNotMove) {
  // "a" is touched half a second after its creation, too soon to move, and
  // stays in front of "b", which goes idle first.
  SessionPtr a = Create("a");
  clock_.Advance(200ms);
  Create("b");
  clock_.Advance(300ms);
  cache_.Lookup("a", false);
  {
    std::lock_guard g(a->Mu);
    a->LastActivityTime = clock_.Now();
  }
  clock_.Advance(3600s - 200ms);
  Walk(3600);
  EXPECT_TRUE(Has("a"));
  EXPECT_FALSE(Has("b"));
}

TEST_F(SessionCacheTest, ExpiryTakesEveryKeyThatStillLeadsToTheEntry) {
  SessionPtr s = Create("parent");
  EXPECT_EQ(cache_.Duplicate("parent", "child1"), s);
  EXPECT_EQ(cache_.Duplicate("parent", "child2"), s);
  EXPECT_EQ(s->ChildSessionKey(), "child2");
  // A replaced child still leads to the entry while it lives.
  EXPECT_EQ(cache_.Lookup("child1", true), s);
  EXPECT_EQ(Get(SessionGlobalStats.SessionKeyOverridden), 2u);

  // "child2" is taken over by another session before the first expires.
  clock_.Advance(2h);
  SessionPtr other = Create("other");
  EXPECT_EQ(cache_.Duplicate("other", "child2"), other);
  Walk(3600);
  EXPECT_FALSE(Has("parent"));
  EXPECT_FALSE(Has("child1"));
  EXPECT_EQ(cache_.Lookup("child2", true), other);
  EXPECT_EQ(cache_.Size(), 2u);
  // The record that holds the entry keeps it.
  EXPECT_EQ(s->SessionKey, "parent");
}

// A flood of new session ids cannot grow the cache past its cap: each new
// session past it takes out the one used least recently, with its keys.
TEST_F(SessionCacheTest, TheCapTakesOutTheLeastRecentlyUsedSession) {
  std::vector<std::string> lines;
  log::SetOutputForTest([&](std::string_view l) { lines.emplace_back(l); });
  cache_.SetMaxSessions(3);
  // Sessions of two buckets: "old" created long ago, near its closure.
  clock_.Set(std::chrono::system_clock::now() - 86000s);
  SessionPtr old = Create("old");
  clock_.Set(std::chrono::system_clock::now());
  SessionPtr a = Create("a");
  clock_.Advance(2s);
  SessionPtr b = Create("b");
  cache_.Duplicate("b", "b-child");
  clock_.Advance(2s);
  cache_.Lookup("old", false);  // used again: now the most recent
  cache_.Lookup("a", false);
  clock_.Advance(2s);
  EXPECT_EQ(cache_.Sessions(), 3u);

  SessionPtr c = Create("c");  // one over: "b" goes, its child key too
  EXPECT_EQ(cache_.Sessions(), 3u);
  EXPECT_TRUE(Has("old"));
  EXPECT_TRUE(Has("a"));
  EXPECT_TRUE(Has("c"));
  EXPECT_FALSE(Has("b"));
  EXPECT_FALSE(Has("b-child"));
  EXPECT_EQ(Get(SessionGlobalStats.CacheEvicted), 1u);
  EXPECT_EQ(Get(SessionGlobalStats.CacheTimedout), 0u);
  EXPECT_EQ(b->SessionKey, "b");  // a record that holds it keeps it

  // A burst is summed into one line a second.
  for (int i = 0; i < 50; ++i) Create("flood-" + std::to_string(i));
  EXPECT_EQ(cache_.Sessions(), 3u);
  EXPECT_EQ(cache_.Size(), 3u);
  EXPECT_EQ(Get(SessionGlobalStats.CacheEvicted), 51u);
  size_t summed = 0;
  for (const auto& l : lines)
    if (l.find("session cache full at 3 sessions: ") != std::string::npos) ++summed;
  EXPECT_GE(summed, 1u);
  EXPECT_LE(summed, 2u);
  size_t listed = 0;
  for (size_t n : cache_.Current()->list->BucketSizes()) listed += n;
  EXPECT_EQ(listed, 3u);

  // The walk and the cap count each session once.
  clock_.Advance(3600s);
  Walk(3600);
  EXPECT_EQ(cache_.Sessions(), 0u);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(Get(SessionGlobalStats.CacheTimedout), 3u);
  log::SetOutputForTest(nullptr);
}

TEST_F(SessionCacheTest, ChildKeysAreCappedAndTheOldestForgotten) {
  SessionPtr s = Create("p");
  const size_t extra = 10;
  for (size_t i = 0; i < kMaxChildSessionKeys + extra; ++i)
    EXPECT_EQ(cache_.Duplicate("p", "child-" + std::to_string(i)), s);
  EXPECT_EQ(cache_.Size(), 1 + kMaxChildSessionKeys);
  EXPECT_FALSE(Has("child-0"));
  EXPECT_FALSE(Has("child-" + std::to_string(extra - 1)));
  EXPECT_TRUE(Has("child-" + std::to_string(extra)));
  EXPECT_EQ(s->ChildSessionKey(), "child-" + std::to_string(kMaxChildSessionKeys + extra - 1));
  // A key registered again becomes the latest without growing the list,
  // and so is the last to be forgotten.
  cache_.Duplicate("p", "child-" + std::to_string(extra));
  EXPECT_EQ(s->ChildSessionKey(), "child-" + std::to_string(extra));
  cache_.Duplicate("p", "one-more");
  EXPECT_TRUE(Has("child-" + std::to_string(extra)));
  EXPECT_FALSE(Has("child-" + std::to_string(extra + 1)));
  {
    std::lock_guard g(s->Mu);
    EXPECT_EQ(s->ChildSessionKeys.size(), kMaxChildSessionKeys);
  }
  // A forgotten key that another session took over stays that session's.
  SessionPtr other = Create("other");
  const std::string taken = "child-" + std::to_string(extra + 2);
  cache_.Duplicate("other", taken);
  cache_.Duplicate("p", "and-another");  // forgets child-<extra+2>, now other's
  EXPECT_EQ(cache_.Lookup(taken, true), other);
}

TEST_F(SessionCacheTest, DuplicateEdgeCases) {
  EXPECT_EQ(cache_.Duplicate("missing", "child"), nullptr);
  EXPECT_FALSE(Has("child"));
  SessionPtr s = Create("p");
  const uint64_t touched = cache_.Current()->list->Stats.Touched.load();
  EXPECT_EQ(cache_.Duplicate("p", "p"), s);
  EXPECT_EQ(s->ChildSessionKey(), "");
  EXPECT_EQ(cache_.Current()->list->Stats.Touched.load(), touched + 1);
  EXPECT_EQ(Get(SessionGlobalStats.SessionKeyOverridden), 0u);
}

TEST_F(SessionCacheTest, TwoThreadsCreatingOneKeyGetOneEntry) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "race-" + std::to_string(round);
    SessionPtr got[2];
    std::barrier start(2);
    std::thread a([&] {
      start.arrive_and_wait();
      got[0] = Create(key);
    });
    std::thread b([&] {
      start.arrive_and_wait();
      got[1] = Create(key);
    });
    a.join();
    b.join();
    ASSERT_EQ(got[0], got[1]) << key;
  }
  EXPECT_EQ(Get(SessionGlobalStats.CacheCreated), uint64_t{kRounds});
  auto sizes = cache_.Current()->list->BucketSizes();
  EXPECT_EQ(sizes[15], size_t{kRounds});
}

TEST_F(SessionCacheTest, ClearDuringLookUpsOnEightThreads) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      uint64_t i = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const std::string key = "s" + std::to_string((i++ * 7 + t) % 64);
        SessionPtr s = cache_.Lookup(key, false);
        if (!s) s = Create(key);
        if (i % 5 == 0) cache_.Duplicate(key, key + "-c");
        std::lock_guard g(s->Mu);
        s->LastActivityTime = clock_.Now();
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    cache_.Clear();
    clock_.Advance(2h);
    Walk(3600);
    std::this_thread::sleep_for(100us);
  }
  stop = true;
  for (auto& w : workers) w.join();
  cache_.Clear();
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_EQ(cache_.Current()->list->BucketSizes(), (std::array<size_t, lru::kBuckets>{}));
}

TEST_F(SessionCacheTest, EntryJson) {
  SessionPtr s = Create("k", 660);
  {
    std::lock_guard g(s->Mu);
    s->UserID = "u1";
    s->MCPServerID = "mcp";
  }
  boost::json::object o = SessionCacheToJson(*s);
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"UserID", "UserIDSource", "UserIDJWTEncoded", "UserRole", "CreatedTime",
                                            "LastActivityTime", "ClearedTime", "Stats", "ControlParams",
                                            "IdentityParamsCache", "ExpectedClosureTime", "ListInfo",
                                            "ControlParamsModuleVersion", "IdentityParamsModuleVersion",
                                            "MCPServerID"}));
  EXPECT_EQ(o["UserID"], "u1");
  EXPECT_EQ(o["ClearedTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(o["ListInfo"].as_object()["Index"], 5);
}

TEST(SessionTimerTest, WalksOnceEverySixtySecondsOfTicks) {
  InitGlobalConfig();  // inactivity limit 3600
  Sessions().Clear();
  NewSessionFacts f;
  SessionPtr s = Sessions().Create("timer-key", f);
  {
    std::lock_guard g(s->Mu);
    s->LastActivityTime -= 2h;
  }
  // Tick counting starts wherever earlier tests left it: run up to one walk.
  int ticks = 0;
  while (sessionLookupCache("timer-key", true) && ticks < 31) {
    sessionTimer();
    ++ticks;
  }
  EXPECT_EQ(sessionLookupCache("timer-key", true), nullptr);
  // The next walk is 30 ticks later.
  s = Sessions().Create("timer-key", f);
  {
    std::lock_guard g(s->Mu);
    s->LastActivityTime -= 2h;
  }
  for (int i = 0; i < 29; ++i) sessionTimer();
  EXPECT_NE(sessionLookupCache("timer-key", true), nullptr);
  sessionTimer();
  EXPECT_EQ(sessionLookupCache("timer-key", true), nullptr);
  Sessions().Clear();
}

}  // namespace
}  // namespace dorrik
