#include "core/sync/sharded_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace dorrik {
namespace {

// Readers on every shard see a pair the writer only ever changes together;
// a reader that could run beside the writer would see the halves differ.
TEST(ShardedSharedMutexTest, WriterExcludesReadersOnEveryShard) {
  ShardedSharedMutex mu;
  long a = 0, b = 0;
  std::atomic<long> torn{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ShardedSharedMutex::kShards + 3; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::shared_lock g(mu);
        if (a != b) torn.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 2000; ++i) {
      std::unique_lock g(mu);
      ++a;
      ++b;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 2000);
}

TEST(ShardedSharedMutexTest, TryLockFailsWhileAnyReaderHoldsAndReleasesWhatItTook) {
  ShardedSharedMutex mu;
  std::atomic<bool> holding{false}, release{false};
  std::thread reader([&] {
    std::shared_lock g(mu);
    holding = true;
    while (!release) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  EXPECT_FALSE(mu.try_lock());
  EXPECT_TRUE(mu.try_lock_shared());  // readers still share
  mu.unlock_shared();
  release = true;
  reader.join();
  ASSERT_TRUE(mu.try_lock());  // every shard was given back by the failed try
  bool shared_while_written = true;
  std::thread([&] { shared_while_written = mu.try_lock_shared(); }).join();
  EXPECT_FALSE(shared_while_written);
  mu.unlock();
}

}  // namespace
}  // namespace dorrik
