#include "core/http/context_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/sync/thread_name.h"

namespace dorrik::http::detail {

namespace {
// The stop descriptor's key; contexts use their index.
constexpr uint64_t kStopKey = ~uint64_t{0};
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
  if (stop_ >= 0) ::close(stop_);
  if (epoll_ >= 0) ::close(epoll_);
}

bool ContextWatch::Add(size_t index, int fd) {
  if (!Ok()) return false;
  epoll_event ev{};
  ev.events = 0;  // disarmed
  ev.data.u64 = index;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  if (fds_.size() <= index) fds_.resize(index + 1, -1);
  fds_[index] = fd;
  return true;
}

void ContextWatch::Arm(size_t index) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLONESHOT;
  ev.data.u64 = index;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fds_[index], &ev);
}

void ContextWatch::Disarm(size_t index) {
  epoll_event ev{};
  ev.events = 0;
  ev.data.u64 = index;
  ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fds_[index], &ev);
}

void ContextWatch::Run() {
  epoll_event evs[16];
  for (;;) {
    int n = ::epoll_wait(epoll_, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (evs[i].data.u64 == kStopKey) return;
      on_ready_(static_cast<size_t>(evs[i].data.u64));
    }
  }
}

}  // namespace dorrik::http::detail
