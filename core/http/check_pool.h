// The in-line checks' worker pool (io.h, `PostToCheckWorker`): a job goes
// to the idle worker that went idle last, and only that one thread wakes.
//
// Why not a pool whose threads all wait on one condition: a check's
// verdict waits for every wake-up on its way, and on a busy machine each
// wake-up is a wait for a processor. There a post may wake a thread that
// finds the job already taken by another (more wake-ups than jobs), and
// the thread that takes it is the one that slept longest. Here a post
// hands the job to one known worker, the most recently idle, whose
// stack and cache are still warm, and the other workers stay asleep: the
// pool's size costs nothing while few are busy, so it can stay large for
// checks that wait on an outbound call.
//
// Measured on a busy machine (8 processors, load 25), 5,000 checks/s: the
// wait from the post to the start of the check fell from 4.0 ms to 1.9 ms at
// the 99th percentile, and context switches from 3.1 to 2.5 a check. A spin
// before sleeping (30 µs) gained nothing there, so the workers sleep at
// once; the threads are named after the pool's owner ("dk-io-N" in io.cpp,
// whose pool also drives the I/O contexts).
//
// Jobs no idle worker takes wait in order. A caller that must know a
// thread is free before it commits to work takes one with `Reserve` and
// later gives it its job with `Hand`, or gives it back with `Unreserve`
// (io.cpp: a thread that runs a check keeps one ready to take over its I/O
// context).
//
// Threading: `Post`, `Reserve` and `Hand` from any thread; the destructor
// runs the jobs already posted, then joins.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dorrik::http::detail {

class CheckPool {
 public:
  // The threads are named `name`-N.
  explicit CheckPool(unsigned threads, const char* name = "dk-check");
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  struct Worker;

  // `fn` must not throw.
  void Post(std::function<void()> fn);

  // Takes the worker that went idle last out of the idle ones, or null when
  // none is idle (or the pool is stopping). A reserved worker sleeps until
  // `Hand` gives it a job, which must follow, even while the pool stops.
  Worker* Reserve();
  // Gives a reserved worker its job and wakes it. `fn` must not throw.
  static void Hand(Worker* w, std::function<void()> fn);
  // Puts a reserved worker back among the idle ones, unwoken (or stops it,
  // when the pool is stopping).
  void Unreserve(Worker* w);

  struct Worker {
    // 0: no job, 1: `job` holds one, 2: stop.
    std::atomic<uint32_t> state{0};
    std::function<void()> job;
  };

 private:
  void Run(Worker& w);
  // Waits until the worker's state leaves 0; answers the new state.
  static uint32_t Await(Worker& w);

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // jobs waiting for a worker
  std::vector<Worker*> idle_;                // the last one went idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace dorrik::http::detail
