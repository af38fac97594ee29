#include "intake/workers/log_worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/http/io.h"
#include "core/settings/env.h"
#include "core/settings/test_support.h"
#include "core/stats/stats_records.h"
#include "core/stats/worker_queue_stats.h"

namespace dorrik {
namespace {

TEST(LogWorkerPoolTest, Crc32cCheckValue) {
  EXPECT_EQ(Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(Crc32c("10.0.0.1"), 0xC879CF82u);
  EXPECT_EQ(hashStringToWorker("10.0.0.1", 4), 2);
  EXPECT_EQ(hashStringToWorker("", 4), 0);
}

TEST(LogWorkerPoolTest, MechanismsInPriorityOrder) {
  StartLogProcessorWorkerPoolForTest(4, 8, false);
  UpdateTrafficDistributionPriorityList({"queue-hash-header", "round-robin"});
  LogPostFacts post;
  post.body = "{}";
  post.queue_hash_header = "13";
  EXPECT_EQ(ChooseLogWorker(post), std::make_optional(std::make_pair(1, 0)));
  post.queue_hash_header = "abc";
  auto rr = ChooseLogWorker(post);
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->second, 3);
  post.queue_hash_header = "-5";
  EXPECT_EQ(ChooseLogWorker(post)->second, 3);

  setAppBolaFlag("a");
  setAppBolaFlag("b");
  resetAppBolaFlag("a");
  auto before = Get(TrafficStats.NoHashMatchedDistributionCount);
  post.queue_hash_header = "";
  EXPECT_EQ(ChooseLogWorker(post), std::make_optional(std::make_pair(0, 0)));  // rotation is passed over
  EXPECT_EQ(Get(TrafficStats.NoHashMatchedDistributionCount), before + 1);
  resetAppBolaFlag("b");
  EXPECT_EQ(ChooseLogWorker(post)->second, 3);
}

TEST(LogWorkerPoolTest, ClientAddressDistributionQueuesParsedLogs) {
  StartLogProcessorWorkerPoolForTest(4, 8, false);
  UpdateTrafficDistributionPriorityList({"client-ip-addr"});
  LogPostFacts post;
  std::string body = R"([{"client_ip":"10.0.0.1","request":{"uri":"/a"}},{"client_ip":"10.0.0.1","request":{"uri":"/b"}}])";
  post.body = body;
  EXPECT_FALSE(ChooseLogWorker(post).has_value());
  EXPECT_EQ(LogWorkerQueueLength(2), 2u);
  std::string no_ip = R"([{"client_ip":"","request":{"uri":"/a"}}])";
  post.body = no_ip;
  auto before = Get(TrafficStats.MergedLogClientIPHashDistributionFailed);
  EXPECT_EQ(ChooseLogWorker(post), std::make_optional(std::make_pair(0, 0)));
  EXPECT_EQ(Get(TrafficStats.MergedLogClientIPHashDistributionFailed), before + 1);
  UpdateTrafficDistributionPriorityList({"round-robin", "queue-hash-header", "client-ip-addr", "sensor-ip-addr"});
}

// Whether a post needs the worker's hop must agree with what the choice
// then does: it reaches the client-address mechanism (which parses the
// body) exactly when ChoiceParsesBody says so. The choice also says a bad
// header as it passes it over, and goes on past a failed client-address
// distribution.
TEST(LogWorkerPoolTest, ChoiceParsesBodyAgreesWithTheChoice) {
  StartLogProcessorWorkerPoolForTest(4, 64, false);
  constexpr int kQueued = -1;  // the client-address mechanism queued the logs itself
  constexpr int kNone = -2;    // no mechanism took it: worker 0, counted as unmatched
  struct Case {
    std::vector<std::string_view> priority;
    std::string_view queue_hash;
    std::string_view remote;
    bool bola;
    bool client_ip;  // whether the body names a client address
    bool parses;
    int mechanism;                 // what the choice answers, kQueued or kNone
    std::string_view header_line;  // the error said of the header, if any
  };
  const Case cases[] = {
      {{"round-robin", "queue-hash-header", "client-ip-addr", "sensor-ip-addr"}, "", "10.0.0.9:4000", false, true, false, 3, ""},
      {{"round-robin", "client-ip-addr"}, "", "10.0.0.9:4000", true, true, true, kQueued, ""},  // rotation off: the address parses
      {{"client-ip-addr", "round-robin"}, "", "10.0.0.9:4000", false, true, true, kQueued, ""},
      {{"client-ip-addr", "round-robin"}, "", "10.0.0.9:4000", false, false, true, 3, ""},  // failed: rotation next
      {{"client-ip-addr", "sensor-ip-addr"}, "", "10.0.0.9:4000", false, false, true, 1, ""},
      {{"client-ip-addr", "round-robin"}, "", "10.0.0.9:4000", true, false, true, kNone, ""},  // nothing left
      {{"queue-hash-header", "client-ip-addr"}, "7", "10.0.0.9:4000", false, true, false, 0, ""},
      {{"queue-hash-header", "client-ip-addr"}, "-7", "10.0.0.9:4000", false, true, true, kQueued,
       "Negative queue hash header passed over: -7"},
      {{"queue-hash-header", "client-ip-addr"}, "+7", "10.0.0.9:4000", false, true, true, kQueued,
       "Failed to convert queue hash header to integer"},
      {{"queue-hash-header", "client-ip-addr"}, "x", "10.0.0.9:4000", false, true, true, kQueued,
       "Failed to convert queue hash header to integer"},
      {{"queue-hash-header", "sensor-ip-addr"}, "x", "10.0.0.9:4000", false, true, false, 1,
       "Failed to convert queue hash header to integer"},
      {{"client-ip-addr", "queue-hash-header"}, "-7", "10.0.0.9:4000", false, false, true, kNone,
       "Negative queue hash header passed over: -7"},  // said once the failed parse goes on to it
      {{"sensor-ip-addr", "client-ip-addr"}, "", "10.0.0.9:4000", false, true, false, 1, ""},
      {{"sensor-ip-addr", "client-ip-addr"}, "", ":4000", false, true, true, kQueued, ""},
      {{"sensor-ip-addr", "round-robin"}, "", "", true, true, false, kNone, ""},  // nothing matches, nothing parses
  };
  const std::string with_ip = R"({"client_ip":"10.0.0.1","request":{"uri":"/a"}})";
  const std::string without_ip = R"({"request":{"uri":"/a"}})";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.priority.front()) + " header=" + std::string(c.queue_hash) + " remote=" +
                 std::string(c.remote) + (c.bola ? " bola" : "") + (c.client_ip ? "" : " no client ip"));
    UpdateTrafficDistributionPriorityList(c.priority);
    if (c.bola) setAppBolaFlag("app");
    EXPECT_EQ(ChoiceParsesBody(c.queue_hash, c.remote), c.parses);
    LogPostFacts post;
    post.body = c.client_ip ? with_ip : without_ip;
    post.queue_hash_header = c.queue_hash;
    post.remote_address = c.remote;
    const auto before = Get(TrafficStats.ClientIPAddrDistributionCount) +
                        Get(TrafficStats.MergedLogClientIPHashDistributionFailed);
    const auto unmatched = Get(TrafficStats.NoHashMatchedDistributionCount);
    std::optional<std::pair<int, int>> choice;
    {
      testing::LogCapture logs(log::Level::Error);
      choice = ChooseLogWorker(post);
      if (c.header_line.empty()) {
        EXPECT_FALSE(logs.Has("Negative queue hash header") || logs.Has("Failed to convert queue hash header"));
      } else {
        EXPECT_EQ(logs.Count(std::string(c.header_line)), 1);
      }
    }
    const auto after = Get(TrafficStats.ClientIPAddrDistributionCount) +
                       Get(TrafficStats.MergedLogClientIPHashDistributionFailed);
    EXPECT_EQ(after != before, c.parses);
    if (c.mechanism == kQueued) {
      EXPECT_FALSE(choice.has_value());
    } else {
      ASSERT_TRUE(choice.has_value());
      EXPECT_EQ(*choice, c.mechanism == kNone ? std::make_pair(0, 0) : std::make_pair(choice->first, c.mechanism));
      EXPECT_EQ(Get(TrafficStats.NoHashMatchedDistributionCount), unmatched + (c.mechanism == kNone ? 1 : 0));
    }
    if (c.bola) resetAppBolaFlag("app");
  }
  UpdateTrafficDistributionPriorityList({"round-robin", "queue-hash-header", "client-ip-addr", "sensor-ip-addr"});
}

// What the exit line counts of the queued tasks: the logs they hold, not
// the tasks (a posted list is as many logs as it has members).
TEST(LogWorkerPoolTest, QueuedTasksAreCountedInLogs) {
  struct Case {
    const char* body;
    uint64_t logs;
  };
  const Case cases[] = {
      {R"({"request":{"uri":"/a"}})", 1},
      {R"([{"a":1},{"b":[1,2,3]},{"c":"x,y],"}])", 3},
      {R"(  [ {"a":"\"],"} , {"b":{"c":[{},{}]}} ])", 2},
      {"[]", 0},
      {" [ ] ", 0},
      {"", 0},
      {R"([{"a":1},{"b":)", 2},  // cut short
      {"not json", 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.body);
    StartLogProcessorWorkerPoolForTest(2, 8, false);
    logProcessTask t;
    t.body = cs.body;
    ASSERT_TRUE(OfferLogTask(1, std::move(t)));
    EXPECT_EQ(LogWorkerRecordsQueued(), cs.logs);
  }
  StartLogProcessorWorkerPoolForTest(2, 8, false);
  logProcessTask parsed;
  parsed.klog = kong_log{};
  parsed.isKongLog = true;
  ASSERT_TRUE(OfferLogTask(0, std::move(parsed)));
  ASSERT_TRUE(OfferLogWork([] {}, 10));
  logProcessTask list;
  list.body = R"([{},{},{},{}])";
  ASSERT_TRUE(OfferLogTask(1, std::move(list)));
  EXPECT_EQ(LogWorkerRecordsQueued(), 6u);
  EXPECT_EQ(LogWorkerTasksPending(), 3u);
  EXPECT_EQ(LogWorkerTasksInHand(), 0u);
}

TEST(LogWorkerPoolTest, FullQueueDropsAndCounts) {
  StartLogProcessorWorkerPoolForTest(1, 1, false);
  auto before = Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount);
  EXPECT_TRUE(OfferLogTask(0, logProcessTask{}));
  EXPECT_FALSE(OfferLogTask(0, logProcessTask{}));
  EXPECT_EQ(Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount), before + 1);
}

// The queues together hold at most their byte budget: a post past it is
// dropped and counted as a full queue, whatever room the queue has in
// tasks, and what the workers finish gives its bytes back.
TEST(LogWorkerPoolTest, ByteBudgetDropsAndCounts) {
  const uint64_t one = 400 + sizeof(logProcessTask);
  StartLogProcessorWorkerPoolForTest(2, 100, false, 2 * one);
  auto before0 = Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount);
  auto before1 = Get(DataplaneWorkerQueueStats.PerWorker(1).QueueFullCount);
  auto task = [](size_t n) {
    logProcessTask t;
    t.body.assign(n, 'x');
    return t;
  };
  EXPECT_TRUE(OfferLogTask(0, task(400)));
  EXPECT_TRUE(OfferLogTask(1, task(400)));
  EXPECT_EQ(LogWorkerBytesPending(), 2 * one);
  EXPECT_FALSE(OfferLogTask(1, task(1)));  // the budget is shared by the workers
  EXPECT_FALSE(OfferLogTask(0, task(400)));
  EXPECT_EQ(Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount), before0 + 1);
  EXPECT_EQ(Get(DataplaneWorkerQueueStats.PerWorker(1).QueueFullCount), before1 + 1);
  EXPECT_EQ(LogWorkerBytesPending(), 2 * one);  // a refused task gives its bytes back
  EXPECT_EQ(LogWorkerQueueLength(0) + LogWorkerQueueLength(1), 2u);

  // Processed tasks release their bytes.
  std::atomic<int> seen{0};
  SetLogTaskProcessor([&](logProcessTask&, int, int) { seen++; });
  StartLogProcessorWorkerPoolForTest(1, 100, true, 2 * one);
  for (int i = 0; i < 20; ++i) {
    while (!OfferLogTask(0, task(400))) std::this_thread::yield();
  }
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(5)));
  EXPECT_EQ(seen.load(), 20);
  EXPECT_EQ(LogWorkerBytesPending(), 0u);
  SetLogTaskProcessor(nullptr);
}

// Workers sleep when their queue is empty and a push wakes them: with
// pushes from several threads, some while the worker is busy, some just as
// it goes to sleep, no task may be left waiting behind a worker that missed
// its wake-up.
TEST(LogWorkerPoolTest, EveryPushReachesASleepingOrBusyWorker) {
  std::atomic<int> seen{0};
  SetLogTaskProcessor([&](logProcessTask&, int, int) { seen++; });
  StartLogProcessorWorkerPoolForTest(2, 100000, true);
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([p] {
      for (int i = 0; i < kEach; ++i) {
        while (!OfferLogTask((p + i) % 2, logProcessTask{})) std::this_thread::yield();
        // Pauses now and then let the workers drain and fall asleep.
        if (i % 64 == p) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(10)));
  EXPECT_EQ(seen.load(), kThreads * kEach);
  SetLogTaskProcessor(nullptr);
}

// A post queued by a handler on an I/O thread wakes a sleeping worker only
// once the handlers due there have run, so one read's posts cost one
// wake-up: here the worker has not taken the post while its handler still
// runs, well after it was queued, and takes it once the handler is done.
// Under a stream of handlers that never lets the I/O context run dry, the
// wake-up still comes while the stream goes on.
TEST(LogWorkerPoolTest, APostFromAnIoHandlerWakesTheWorkerAtTheEndOfTheBatch) {
  using Clock = std::chrono::steady_clock;
  std::atomic<int> seen{0};
  SetLogTaskProcessor([&](logProcessTask&, int, int) { seen++; });
  StartLogProcessorWorkerPoolForTest(1, 1000, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the worker sleeps
  boost::asio::io_context& io = http::IoContext();
  std::promise<int> seen_in_handler;
  boost::asio::post(io, [&] {
    EXPECT_TRUE(OfferLogTask(0, logProcessTask{}));
    const auto until = Clock::now() + std::chrono::milliseconds(5);
    while (Clock::now() < until) {
    }
    seen_in_handler.set_value(seen.load());
  });
  EXPECT_EQ(seen_in_handler.get_future().get(), 0) << "the worker was woken before the batch ended";
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(5)));
  EXPECT_EQ(seen.load(), 1);

  struct Stream {
    Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
    std::promise<void> done;
    std::function<void()> step;
  } stream;
  stream.step = [&] {
    if (seen.load() == 2 || Clock::now() >= stream.give_up) return stream.done.set_value();
    boost::asio::post(io, stream.step);
  };
  boost::asio::post(io, [&] {
    EXPECT_TRUE(OfferLogTask(0, logProcessTask{}));
    boost::asio::post(io, stream.step);
  });
  ASSERT_EQ(stream.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(seen.load(), 2);
  EXPECT_LT(Clock::now(), stream.give_up) << "the wake-up waited for the stream to end";
  SetLogTaskProcessor(nullptr);
}

// A worker takes its tasks in the order they were queued, while its queue
// grows, fills to its capacity (here not a power of two) and wraps around.
TEST(LogWorkerPoolTest, TasksKeepTheirOrderAsTheQueueGrowsAndWraps) {
  std::vector<int> order;
  SetLogTaskProcessor([&](logProcessTask& t, int, int) {
    order.push_back(std::stoi(t.body));
    // Slow now and then, so the queue backs up to its capacity.
    if (order.size() % 500 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  StartLogProcessorWorkerPoolForTest(1, 37, true);
  constexpr int kTasks = 3000;
  size_t deepest = 0;
  for (int i = 0; i < kTasks; ++i) {
    logProcessTask t;
    t.body = std::to_string(i);
    while (!OfferLogTask(0, std::move(t))) {
      deepest = std::max(deepest, LogWorkerQueueLength(0));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      t.body = std::to_string(i);  // a refused task may have been moved from
    }
    // The first task is taken before the others come, so the queue grows
    // while its oldest task sits past the start of its storage.
    if (i == 0)
      while (LogWorkerQueueLength(0) != 0) std::this_thread::yield();
  }
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(10)));
  SetLogTaskProcessor(nullptr);
  EXPECT_EQ(deepest, 37u);
  ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i) << "at " << i;
}

// Threads are not tied to queues: whichever thread serves a queue, its
// tasks run one at a time, in queue order, with the queue's own index, as
// the load goes from bursts that wake every thread to a trickle that one
// thread serves alone.
TEST(LogWorkerPoolTest, EachQueueRunsInOrderOneTaskAtATime) {
  constexpr int kQueues = 4, kEach = 3000;
  std::vector<std::atomic<int>> running(kQueues), next(kQueues);
  std::atomic<int> faults{0};
  SetLogTaskProcessor([&](logProcessTask& t, int worker, int) {
    const int q = static_cast<int>(t.context);
    if (worker != q || running[q].fetch_add(1) != 0) faults++;
    if (next[q].load() != std::stoi(t.body)) faults++;
    next[q].store(std::stoi(t.body) + 1);
    if (t.hashMechanism == 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
    running[q].fetch_sub(1);
  });
  StartLogProcessorWorkerPoolForTest(kQueues, 100000, true);
  std::vector<std::thread> producers;
  for (int q = 0; q < kQueues; ++q) {
    producers.emplace_back([q] {
      for (int i = 0; i < kEach; ++i) {
        logProcessTask t;
        t.body = std::to_string(i);
        t.context = static_cast<uint64_t>(q);
        t.hashMechanism = i % 7 == 0 ? 1 : 0;  // some tasks are slow, so queues back up
        while (!OfferLogTask(q, std::move(t))) std::this_thread::yield();
        if (i > kEach / 2 && i % 16 == q) std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(20)));
  SetLogTaskProcessor(nullptr);
  EXPECT_EQ(faults.load(), 0);
  for (int q = 0; q < kQueues; ++q) EXPECT_EQ(next[q].load(), kEach) << "queue " << q;
}

// A task that stays long in its thread must not hold up another queue's
// task, even when no other post comes to set a sleeping thread going:
// here the first task waits for the second, which only another thread can run.
TEST(LogWorkerPoolTest, ALongTaskHoldsUpNoOtherQueue) {
  std::atomic<bool> first_started{false}, second_ran{false};
  SetLogTaskProcessor([&](logProcessTask& t, int, int) {
    if (t.body == "first") {
      first_started = true;
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!second_ran && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      second_ran = true;
    }
  });
  StartLogProcessorWorkerPoolForTest(2, 10, true);
  logProcessTask first, second;
  first.body = "first";
  second.body = "second";
  ASSERT_TRUE(OfferLogTask(0, std::move(first)));
  while (!first_started) std::this_thread::yield();
  ASSERT_TRUE(OfferLogTask(1, std::move(second)));
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(second_ran.load());
  SetLogTaskProcessor(nullptr);
}

// A gateway route's own work runs in place of the processor, spread over
// the workers; a full queue refuses it and gives its bytes back; work that
// throws leaves its worker serving.
TEST(LogWorkerPoolTest, RouteWorkRunsInPlaceOfTheProcessor) {
  StartLogProcessorWorkerPoolForTest(2, 1, false);
  auto before0 = Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount);
  EXPECT_TRUE(OfferLogWork([] {}, 100));
  EXPECT_TRUE(OfferLogWork([] {}, 100));
  EXPECT_EQ(LogWorkerQueueLength(0), 1u);
  EXPECT_EQ(LogWorkerQueueLength(1), 1u);
  EXPECT_FALSE(OfferLogWork([] {}, 100));
  EXPECT_FALSE(OfferLogWork([] {}, 100));
  EXPECT_EQ(Get(DataplaneWorkerQueueStats.PerWorker(0).QueueFullCount), before0 + 1);
  EXPECT_EQ(LogWorkerBytesPending(), 2 * (100 + sizeof(logProcessTask)));

  std::atomic<int> processed{0}, ran{0};
  SetLogTaskProcessor([&](logProcessTask&, int, int) { processed++; });
  StartLogProcessorWorkerPoolForTest(2, 100, true);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(OfferLogWork(
        [&ran, i] {
          if (i == 3) throw std::runtime_error("bad entry");
          if (i == 4) throw 4;
          ran++;
        },
        10));
  }
  EXPECT_TRUE(OfferLogTask(0, logProcessTask{}));
  EXPECT_TRUE(WaitLogWorkersIdle(std::chrono::seconds(5)));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(processed.load(), 1);
  EXPECT_EQ(LogWorkerBytesPending(), 0u);
  SetLogTaskProcessor(nullptr);
}

}  // namespace
}  // namespace dorrik
