// A thread that sleeps until an I/O context that nobody drives has held
// its connections for too long.
//
// The thread that drives an I/O context (io.cpp) may run an in-line check
// itself; meanwhile nobody waits in the context's reactor. Rather than
// wake another thread to wait there for every check, the driver lends the
// context: it arms the context's timer here, runs the check, and disarms
// it. Should the check still run when the timer ends, `on_ready` calls in
// the worker that takes the context over, so that no connection waits
// behind a check however long it takes.
//
// Why a timer and not the context's first event: checks take tens of
// microseconds, and a take-over costs two wake-ups (this thread's and the
// worker's), each a wait for a processor on a busy machine, and then one
// more for the answers the check posts to the context it no longer drives.
// A connection whose request comes while a short check runs is served
// sooner by the driver once the check ends. Most checks end before the
// timer, and then no thread has woken for them.
//
// Threading: `Add` before `Arm`; `Arm` and `Disarm` from any thread, one
// context at a time by the thread that lends it. `on_ready` runs on the
// watch's own thread ("dk-iowatch"), once per `Arm` whose wait ended, or
// late for an `Arm` already disarmed: the caller tells a lend that is over
// from one that is not.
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

  // Makes the timer of context `index`, disarmed; false when the kernel
  // refuses it.
  bool Add(size_t index);
  // The end of `wait` (more than zero) calls `on_ready(index)`; a second
  // `Arm` before it restarts the wait.
  void Arm(size_t index, std::chrono::microseconds wait);
  // No call for context `index` from now on (one may be running already).
  void Disarm(size_t index);

 private:
  void Run();

  std::function<void(size_t)> on_ready_;
  int epoll_ = -1;
  int stop_ = -1;  // an eventfd that ends the thread
  // Written by `Add` only: the lending threads change the kernel's side.
  std::vector<int> timers_;  // a timerfd per context, -1 before `Add`
  std::thread thread_;
};

}  // namespace dorrik::http::detail
