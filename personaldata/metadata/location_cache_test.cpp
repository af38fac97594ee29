/*
 * Pins down what the cache keeps, refuses and forgets, and that a list already handed out outlives
 * the removal of its entry. Most tests use a cache of their own, so their entries cannot mix; the
 * named caches are shared by the whole process, so the test that changes their limit sets it back.
 * The last test runs writers, readers and a clearing thread together and then checks the lists
 * that were never cleared.
 */
#include "personaldata/metadata/location_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/stats/stats_records.h"

namespace dorrik {
namespace {

MetaDataType Loc(MetaDataLocation where, std::string sub, std::string jwt_key = "") {
  MetaDataType m;
  m.Loc = where;
  m.SubLocation = std::move(sub);
  m.JWTKey = std::move(jwt_key);
  return m;
}

std::vector<std::string> Subs(const LocationCache::ListPtr& list) {
  std::vector<std::string> out;
  if (list)
    for (const auto& m : *list) out.push_back(m.SubLocation);
  return out;
}

TEST(LocationCacheTest, LearnsUpToTheLimitWithoutDuplicates) {
  LocationCache c;
  // The counters are shared with the other tests and not cleared here, so the test remembers their
  // start and expects differences.
  const uint64_t cap = Get(AuthLocationCacheStats.SetCapHit);
  const uint64_t dup = Get(AuthLocationCacheStats.SetDuplicateReject);
  c.Set("a", 7, Loc(MetaDataLocation::RequestHeader, "Authorization", "sub"));
  c.Set("a", 7, Loc(MetaDataLocation::RequestQuery, "uid"));
  // Same Loc and SubLocation, another claim: a duplicate.
  c.Set("a", 7, Loc(MetaDataLocation::RequestHeader, "Authorization", "email"));
  // Same SubLocation at another Loc: a location of its own.
  c.Set("a", 7, Loc(MetaDataLocation::ResponseHeader, "Authorization"));
  // A fourth distinct one is over the limit of 3: the first three stay.
  c.Set("a", 7, Loc(MetaDataLocation::RequestBody, "user.id"));
  EXPECT_EQ(Subs(c.Get("a", 7)), (std::vector<std::string>{"Authorization", "uid", "Authorization"}));
  // The refused duplicate carried "email"; the first entry still has "sub", so a duplicate does
  // not overwrite what was learned.
  EXPECT_EQ(c.Get("a", 7)->front().JWTKey, "sub");
  EXPECT_EQ(Get(AuthLocationCacheStats.SetCapHit), cap + 1);
  EXPECT_EQ(Get(AuthLocationCacheStats.SetDuplicateReject), dup + 1);
  EXPECT_EQ(c.Size(), 3u);

  // A limit of 1 keeps one location per API.
  LocationCache one(1);
  one.Set("a", 1, Loc(MetaDataLocation::RequestQuery, "x"));
  one.Set("a", 1, Loc(MetaDataLocation::RequestQuery, "y"));
  one.Set("a", 2, Loc(MetaDataLocation::RequestQuery, "y"));
  EXPECT_EQ(Subs(one.Get("a", 1)), (std::vector<std::string>{"x"}));
  EXPECT_EQ(Subs(one.Get("a", 2)), (std::vector<std::string>{"y"}));
}

TEST(LocationCacheTest, ApiIdRange) {
  LocationCache c;
  const struct {
    uint64_t id;
    bool kept;
  } cases[] = {{0, false}, {1, true}, {16000000, true}, {16000001, false}, {UINT64_MAX, false}};
  for (const auto& k : cases) {
    c.Set("a", k.id, Loc(MetaDataLocation::RequestQuery, "uid"));
    EXPECT_EQ(c.Get("a", k.id) != nullptr, k.kept) << k.id;
  }
  // A null from Get alone would not show that Set refused the id, since Get checks the range
  // itself. The total shows that only the two ids in range were stored.
  EXPECT_EQ(c.Size(), 2u);
  EXPECT_EQ(c.CountPerAPI("a"), (std::map<uint64_t, size_t>{{1, 1}, {16000000, 1}}));
}

TEST(LocationCacheTest, EmptyListIsNotFound) {
  // A list is made by the first Set even when nothing goes into it.
  LocationCache c(0);
  // With a limit of 0 the list is created empty, and then 0 >= 0 refuses the location.
  c.Set("a", 5, Loc(MetaDataLocation::RequestQuery, "uid"));
  EXPECT_EQ(c.Get("a", 5), nullptr);
  // CountPerAPI shows the empty list as 0, although Get treats it as not found.
  EXPECT_EQ(c.CountPerAPI("a"), (std::map<uint64_t, size_t>{{5, 0}}));
  EXPECT_EQ(c.Get("b", 5), nullptr);
  EXPECT_TRUE(c.CountPerAPI("b").empty());
}

TEST(LocationCacheTest, ClearAppLeavesOtherApplications) {
  LocationCache c;
  c.Set("a", 1, Loc(MetaDataLocation::RequestQuery, "uid"));
  c.Set("a", 2, Loc(MetaDataLocation::RequestQuery, "uid"));
  c.Set("b", 1, Loc(MetaDataLocation::RequestHeader, "X-User"));
  // A list a reader still holds stays valid.
  const LocationCache::ListPtr held = c.Get("a", 1);
  // Drops the map's reference to the list, while held keeps its own and so keeps the list alive.
  c.ClearApp("a");
  EXPECT_EQ(c.Get("a", 1), nullptr);
  EXPECT_EQ(c.Get("a", 2), nullptr);
  EXPECT_EQ(Subs(held), (std::vector<std::string>{"uid"}));
  EXPECT_EQ(Subs(c.Get("b", 1)), (std::vector<std::string>{"X-User"}));
  EXPECT_EQ(c.Size(), 1u);
  c.ClearApp("unknown");
  EXPECT_EQ(c.Size(), 1u);
}

TEST(LocationCacheTest, FourNamedCachesShareOneLimit) {
  for (std::string_view name : kLocationCacheNames) ASSERT_NE(LocationCacheNamed(name), nullptr) << name;
  EXPECT_EQ(LocationCacheNamed("other"), nullptr);
  EXPECT_NE(LocationCacheNamed("user_id"), LocationCacheNamed("user_role"));
  SetAuthLocationCacheMaxEntries(5);
  for (std::string_view name : kLocationCacheNames) EXPECT_EQ(LocationCacheNamed(name)->MaxEntries(), 5u);
  // Puts the default back, because the named caches live on after this test.
  SetAuthLocationCacheMaxEntries(kDefaultLocationCacheMaxEntries);
}

// Readers, learners and clears of one cache at once: run under the
// thread sanitizer to catch unguarded sharing.
TEST(LocationCacheTest, EightThreadsOnOneCache) {
  LocationCache c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      // Even threads work on "b" and odd ones on "a". Thread 0 belongs to "b" but clears "a", so
      // "b" only ever grows.
      const std::string app = t % 2 ? "a" : "b";
      for (int i = 0; i < 2000; ++i) {
        const uint64_t id = 1 + i % 5;
        // 4 and 5 share no factor, so within 20 rounds each id meets all four sub-locations: three
        // fill its list and the fourth is refused.
        c.Set(app, id, Loc(MetaDataLocation::RequestQuery, "p" + std::to_string(i % 4)));
        // Another thread may clear "a" between the Set and this Get, so null is a legal answer
        // here.
        if (const auto list = c.Get(app, id)) {
          for (const MetaDataType& m : *list) ASSERT_FALSE(m.SubLocation.empty());
          ASSERT_LE(list->size(), 3u);
        }
        if (t == 0 && i % 500 == 0) c.ClearApp("a");
        if (i % 250 == 0) {
          (void)c.Size();
          (void)c.CountPerAPI(app);
        }
      }
    });
  }
  // The threads hold references to c, so they must end before it is read for the final check and
  // destroyed.
  for (auto& th : threads) th.join();
  // Each list of "b" must be exactly full: less would mean a lost update, more a limit passed by
  // two writers at once.
  for (const auto& [id, n] : c.CountPerAPI("b")) EXPECT_EQ(n, 3u) << id;
}

}  // namespace
}  // namespace dorrik
