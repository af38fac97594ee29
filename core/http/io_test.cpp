#include "core/http/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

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

}  // namespace
}  // namespace dorrik::http
