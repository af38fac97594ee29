/*
 * Runs one thread that waits in epoll on a timer per index and calls on_ready_ with the index
 * whose timer ran out. Add must succeed for an index before Arm or Disarm names it, since both
 * look it up in timers_ unchecked. Those two only set the kernel timer, so the waiting thread
 * needs no wake-up from them.
 */
#include "core/http/context_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/sync/thread_name.h"

namespace dorrik::http::detail {

namespace {
// The stop descriptor's key; a context's timer has its descriptor in the
// high word and the index in the low one (so that the watch's thread reads
// no table that others write).
constexpr uint64_t kStopKey = ~uint64_t{0};
constexpr uint64_t kIndexMask = 0xffffffffu;

// One shot, as it_interval stays zero: 1500000 microseconds become 1 s and 500000000 ns.
void SetTimer(int fd, std::chrono::microseconds after) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000);
  spec.it_value.tv_nsec = static_cast<long>(after.count() % 1000000) * 1000;
  ::timerfd_settime(fd, 0, &spec, nullptr);  // a zero value stops it
}
}  // namespace

ContextWatch::ContextWatch(std::function<void(size_t)> on_ready) : on_ready_(std::move(on_ready)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_ < 0 || stop_ < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kStopKey;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev) != 0) return;
  thread_ = std::thread([this] {
    SetThreadName("dk-iowatch");
    Run();
  });
}

ContextWatch::~ContextWatch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t n;
    do {
      n = ::write(stop_, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
    thread_.join();
  }
  // Closed only after the join, as the thread uses these descriptors until it returns.
  for (int timer : timers_)
    if (timer >= 0) ::close(timer);
  if (stop_ >= 0) ::close(stop_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool ContextWatch::Add(size_t index) {
  if (!Ok()) return false;
  int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (timer < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Timer 9 with index 2 gives 0x0000000900000002; an index past 32 bits would spill into the
  // descriptor.
  ev.data.u64 = (static_cast<uint64_t>(timer) << 32) | index;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer, &ev) != 0) {
    ::close(timer);
    return false;
  }
  // Skipped indexes hold -1, which the destructor passes over.
  if (timers_.size() <= index) timers_.resize(index + 1, -1);
  timers_[index] = timer;
  return true;
}

void ContextWatch::Arm(size_t index, std::chrono::microseconds wait) { SetTimer(timers_[index], wait); }

void ContextWatch::Disarm(size_t index) { SetTimer(timers_[index], std::chrono::microseconds{0}); }

void ContextWatch::Run() {
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(epoll_, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t key = evs[i].data.u64;
      if (key == kStopKey) return;
      uint64_t expired;  // read, so that the level falls again
      const int timer = static_cast<int>(key >> 32);
      if (::read(timer, &expired, sizeof expired) < 0) continue;  // stopped or restarted meanwhile
      // Runs on the watch's thread, so a slow callback delays the other timers and the
      // destructor's join. A Disarm that comes after the read no longer prevents this call.
      on_ready_(static_cast<size_t>(key & kIndexMask));
    }
  }
}

}  // namespace dorrik::http::detail
