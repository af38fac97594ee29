#include "core/sync/thread_shard.h"

#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>
#include <vector>

namespace dorrik {
namespace {

// Threads that came and went must not push live ones onto a shared shard:
// after many short-lived threads, a full set of live threads (this one
// included) still holds every shard once.
TEST(ThreadShardTest, LiveThreadsHoldDistinctShardsAfterOthersEnded) {
  const size_t mine = ThreadShard();
  for (int i = 0; i < 21; ++i) std::thread([] { (void)ThreadShard(); }).join();

  std::vector<size_t> got(kThreadShards - 1);
  std::latch all_in(static_cast<std::ptrdiff_t>(got.size()));
  std::vector<std::thread> live;
  for (size_t i = 0; i < got.size(); ++i) {
    live.emplace_back([&, i] {
      got[i] = ThreadShard();
      all_in.arrive_and_wait();  // every one alive while the others take theirs
      EXPECT_EQ(ThreadShard(), got[i]);  // fixed for the thread's life
    });
  }
  for (auto& t : live) t.join();
  std::set<size_t> distinct(got.begin(), got.end());
  distinct.insert(mine);
  EXPECT_EQ(distinct.size(), kThreadShards);
  for (size_t s : distinct) EXPECT_LT(s, kThreadShards);
}

// More live threads than shards share them evenly.
TEST(ThreadShardTest, ExtraThreadsSpreadEvenly) {
  const size_t mine = ThreadShard();
  const size_t n = 2 * kThreadShards - 1;
  std::vector<size_t> got(n);
  std::latch all_in(static_cast<std::ptrdiff_t>(n));
  std::vector<std::thread> live;
  for (size_t i = 0; i < n; ++i) {
    live.emplace_back([&, i] {
      got[i] = ThreadShard();
      all_in.arrive_and_wait();
    });
  }
  for (auto& t : live) t.join();
  std::vector<int> per(kThreadShards);
  ++per[mine];
  for (size_t s : got) ++per[s];
  for (int c : per) EXPECT_EQ(c, 2);
}

}  // namespace
}  // namespace dorrik
