// A thread that sleeps until an I/O context that nobody drives has work.
//
// The thread that drives an I/O context (io.cpp) may run an in-line check
// itself; meanwhile nobody waits in the context's reactor. Rather than
// wake another thread to wait there for every check, the driver lends the
// context: it arms the context here, runs the check, and disarms it. The
// watch waits on all the contexts' reactors at once (an epoll descriptor
// can wait on other epoll descriptors) and calls `on_ready` the first time
// an armed context has an event: a socket, a timer, or a post from another
// thread. Most checks end before their context has anything new, and then
// no thread has woken for them.
//
// A lend may also carry a wait: when the context has checks queued behind
// the one running, they must not wait for it however long it takes, so its
// timer calls `on_ready` too once the wait is over, event or not.
//
// Threading: `Add` before `Arm`; `Arm` and `Disarm` from any thread, one
// context at a time by the thread that lends it. `on_ready` runs on the
// watch's own thread ("dk-iowatch"), once or twice per `Arm` (an event and
// the wait's end), or late for an `Arm` already disarmed: the caller tells
// a lend that is over from one that is not.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace dorrik::http::detail {

class ContextWatch {
 public:
  explicit ContextWatch(std::function<void(size_t)> on_ready);
  ~ContextWatch();
  ContextWatch(const ContextWatch&) = delete;
  ContextWatch& operator=(const ContextWatch&) = delete;

  // Whether the watch could start; without it contexts are never lent.
  bool Ok() const { return epoll_ >= 0 && thread_.joinable(); }

  // Watches the reactor descriptor `fd` of context `index`, disarmed; false
  // when the kernel refuses it.
  bool Add(size_t index, int fd);
  // The next event of context `index` calls `on_ready(index)`; so does the
  // end of `wait`, when it is not zero.
  void Arm(size_t index, std::chrono::microseconds wait = {});
  // No call for context `index` from now on (one may be running already);
  // `waited` says that the `Arm` had a wait, whose timer stops too.
  void Disarm(size_t index, bool waited = false);

 private:
  void Run();

  std::function<void(size_t)> on_ready_;
  int epoll_ = -1;
  int stop_ = -1;  // an eventfd that ends the thread
  // Written by `Add` only: the lending threads change the kernel's side.
  struct Watched {
    int reactor = -1;
    int timer = -1;  // a timerfd, for the waits
  };
  std::vector<Watched> fds_;
  std::thread thread_;
};

}  // namespace dorrik::http::detail
