#include "core/stats/sharded_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/stats/stats_record.h"

namespace dorrik {
namespace {

// Adds from more threads than there are shards, read and zeroed while they
// run: the reads plus what is left equal every add made, none lost or
// counted twice.
TEST(ShardedCounterTest, ReadAndZeroWhileCountingLosesNothing) {
  ShardedCounter c;
  constexpr int kThreads = static_cast<int>(kThreadShards) + 4;
  constexpr int kAdds = 20000;
  std::atomic<bool> done{false};
  uint64_t taken = 0;
  std::thread reader([&] {
    while (!done.load()) taken += c.exchange(0);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kAdds; ++i) {
        if (i % 2) Inc(c); else Add(c, 2);
      }
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();
  EXPECT_EQ(taken + Get(c), uint64_t{kThreads} * (kAdds / 2) * 3);
}

TEST(ShardedCounterTest, StoreAndExchangeActOnTheWholeSum) {
  ShardedCounter c;
  std::thread([&] { Add(c, 5); }).join();
  Inc(c);
  EXPECT_EQ(c.load(), 6u);
  c.store(10);
  EXPECT_EQ(Get(c), 10u);
  EXPECT_EQ(c.exchange(3), 10u);
  EXPECT_EQ(c.exchange(0), 3u);
  EXPECT_EQ(Get(c), 0u);
}

#define TEST_SHARDED_FIELDS(F, K, U) \
  F(Hits)                            \
  K(Misses, "MissCount")             \
  U(Level)
DORRIK_SHARDED_STATS_RECORD(TestShardedStats, TEST_SHARDED_FIELDS)

// The sharded record writes and clears like a plain one.
TEST(ShardedCounterTest, ShardedRecordKeepsTheRecordCalls) {
  TestShardedStats s;
  std::string out;
  s.AppendJson(out);
  EXPECT_EQ(out, "{}");
  std::thread([&] { Add(s.Hits, 4); }).join();
  Inc(s.Misses);
  s.Level.store(7);
  out.clear();
  s.AppendJson(out);
  EXPECT_EQ(out, R"({"Hits":4,"MissCount":1,"Level":7})");
  size_t fields = 0;
  s.ForEachField([&](std::string_view, auto&) { ++fields; });
  EXPECT_EQ(fields, 3u);
  s.Clear();
  out.clear();
  s.AppendJson(out);
  EXPECT_EQ(out, "{}");
}

}  // namespace
}  // namespace dorrik
