#include "core/http/check_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace dorrik::http::detail {
namespace {

// Many posters at once: every job runs exactly once, and jobs posted
// while all workers are busy wait for one and are not lost.
TEST(CheckPoolTest, RunsEveryJobOnceFromManyPosters) {
  for (unsigned threads : {1u, 3u}) {
    constexpr int kPosters = 4, kEach = 2000;
    std::atomic<int> ran{0};
    {
      CheckPool pool(threads);
      std::vector<std::thread> posters;
      for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) pool.Post([&] { ran.fetch_add(1, std::memory_order_relaxed); });
        });
      for (auto& t : posters) t.join();
    }  // the destructor runs what is still queued
    EXPECT_EQ(ran.load(), kPosters * kEach) << threads << " threads";
  }
}

// With every worker held by a job, further jobs queue, and run in the
// order they were posted once a worker is free.
TEST(CheckPoolTest, QueuedJobsRunInOrderWhenAWorkerFrees) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<int> order;
  {
    CheckPool pool(1);
    pool.Post([&] {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    });
    for (int i = 0; i < 5; ++i)
      pool.Post([&, i] {
        std::lock_guard lock(mu);
        order.push_back(i);
      });
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A job wakes an idle worker (not only one that is busy and comes back
// for more), and an idle pool ends when destroyed.
TEST(CheckPoolTest, IdleWorkersWakeForAJobAndStop) {
  CheckPool pool(8);
  std::atomic<bool> done{false};
  pool.Post([&] { done.store(true); });
  for (int i = 0; i < 5000 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace dorrik::http::detail
