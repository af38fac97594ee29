#include "core/http/io.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

namespace dorrik::http {
namespace {

using Clock = std::chrono::steady_clock;

// An in-line check read on an I/O context runs soon even while the context
// never runs dry: here a handler that posts itself again at once, as a flood
// of new connections keeps a context busy. Before the check, the driver
// runs what is due only for a bounded while, so the check does not wait
// for the stream's end (which here comes only once the check has run, or
// after a few seconds).
TEST(IoContextTest, ACheckIsNotStarvedByAStreamOfHandlers) {
  boost::asio::io_context& io = IoContext();
  struct State {
    std::atomic<bool> checked{false};
    std::atomic<uint64_t> steps{0};
    Clock::time_point give_up;
    std::promise<uint64_t> checked_after;  // steps run before the check
    std::promise<void> stream_done;
  };
  auto st = std::make_shared<State>();
  st->give_up = Clock::now() + std::chrono::seconds(5);
  std::function<void()> step = [st, &io, &step] {
    st->steps.fetch_add(1, std::memory_order_relaxed);
    if (st->checked.load() || Clock::now() >= st->give_up) {
      st->stream_done.set_value();
      return;
    }
    boost::asio::post(io, step);
  };
  auto checked_after = st->checked_after.get_future();
  auto stream_done = st->stream_done.get_future();
  boost::asio::post(io, [&] {
    boost::asio::post(io, step);
    PostToCheckWorker([st] {
      st->checked_after.set_value(st->steps.load());
      st->checked = true;
    });
  });
  ASSERT_EQ(checked_after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto ended = Clock::now();
  stream_done.wait();
  EXPECT_LT(ended, st->give_up) << "the check waited for the stream to end";
  checked_after.get();
}

// Checks read with one that runs long (a handler that asks for several at
// once, as one HTTP/2 read or several connections' requests do) queue behind
// it on the thread that read them; none of them waits for the long one,
// which here ends only once every other check has run, or after five
// seconds. Answers false when it gave up.
bool QueuedChecksRunWhileTheFirstHolds() {
  constexpr int kQueued = 6;  // within what a driver queues behind its check
  // The threads start on first use: once one check has run and they have
  // gone idle, the driver keeps the first check and queues the others
  // behind it instead of handing them to threads still starting.
  std::promise<void> warm;
  PostToCheckWorker([&warm] { warm.set_value(); });
  warm.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  struct State {
    std::atomic<int> ran{0};
    std::promise<void> all_ran;
    std::promise<bool> held_released;
  };
  auto st = std::make_shared<State>();
  std::shared_future<void> all_ran = st->all_ran.get_future().share();
  auto released = st->held_released.get_future();
  boost::asio::post(IoContext(), [st, all_ran] {
    PostToCheckWorker([st, all_ran] {
      st->held_released.set_value(all_ran.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    for (int i = 0; i < kQueued; ++i)
      PostToCheckWorker([st] {
        if (st->ran.fetch_add(1) + 1 == kQueued) st->all_ran.set_value();
      });
  });
  if (released.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return released.get();
}

TEST(IoContextTest, ChecksQueuedBehindALongOneDoNotWaitForIt) {
  EXPECT_TRUE(QueuedChecksRunWhileTheFirstHolds()) << "a queued check waited for the long one";
}

// The same in a process of its own on one and on two processors, where the
// pools are sized for them and one processor queues a whole read.
TEST(IoContextTest, DISABLED_QueuedChecksInAProcessOfItsOwn) {
  EXPECT_TRUE(QueuedChecksRunWhileTheFirstHolds()) << "a queued check waited for the long one";
}

TEST(IoContextTest, ChecksQueuedBehindALongOneDoNotWaitForItOnFewProcessors) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  for (size_t n : {size_t{1}, size_t{2}}) {
    if (cpus.size() < n) continue;
    SCOPED_TRACE(std::to_string(n) + " processor(s)");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(3);
      execl("/proc/self/exe", "io_test_child", "--gtest_also_run_disabled_tests",
            "--gtest_filter=IoContextTest.DISABLED_QueuedChecksInAProcessOfItsOwn", static_cast<char*>(nullptr));
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

// A call a handler leaves for the end of its batch runs on the same thread
// once the handlers already due have run (here two that the handler itself
// posts), and not before; away from an I/O context nothing is deferred.
TEST(IoContextTest, ACallDeferredToTheBatchEndRunsAfterTheHandlersDue) {
  EXPECT_FALSE(DeferToIoBatchEnd(+[](void*) {}, nullptr));
  boost::asio::io_context& io = IoContext();
  struct State {
    std::vector<int> order;  // touched on the context's thread only
    std::thread::id handler_on, deferred_on;
    bool deferred = false;
    std::promise<void> done;
  } st;
  boost::asio::post(io, [&] {
    st.handler_on = std::this_thread::get_id();
    st.deferred = DeferToIoBatchEnd(
        +[](void* p) {
          auto& s = *static_cast<State*>(p);
          s.deferred_on = std::this_thread::get_id();
          s.order.push_back(0);
          s.done.set_value();
        },
        &st);
    st.order.push_back(1);
    boost::asio::post(io, [&] { st.order.push_back(2); });
    boost::asio::post(io, [&] { st.order.push_back(3); });
  });
  ASSERT_EQ(st.done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(st.deferred);
  EXPECT_EQ(st.deferred_on, st.handler_on);
  EXPECT_EQ(st.order, (std::vector<int>{1, 2, 3, 0}));
}

// Under a stream of handlers that never lets the context run dry, a
// deferred call still runs after a bounded while, not at the stream's end
// (which here comes only once the call has run, or after five seconds).
TEST(IoContextTest, ADeferredCallIsNotHeldBackByAStreamOfHandlers) {
  boost::asio::io_context& io = IoContext();
  struct State {
    std::atomic<bool> called{false};
    Clock::time_point give_up;
    std::promise<void> stream_done;
  };
  auto st = std::make_shared<State>();
  st->give_up = Clock::now() + std::chrono::seconds(5);
  std::function<void()> step = [st, &io, &step] {
    if (st->called.load() || Clock::now() >= st->give_up) {
      st->stream_done.set_value();
      return;
    }
    boost::asio::post(io, step);
  };
  auto stream_done = st->stream_done.get_future();
  boost::asio::post(io, [&] {
    boost::asio::post(io, step);
    ASSERT_TRUE(DeferToIoBatchEnd(+[](void* p) { static_cast<State*>(p)->called = true; }, st.get()));
  });
  ASSERT_EQ(stream_done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(st->called.load());
  EXPECT_LT(Clock::now(), st->give_up) << "the deferred call waited for the stream to end";
}

}  // namespace
}  // namespace dorrik::http
