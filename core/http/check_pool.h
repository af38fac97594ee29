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
// once; the threads are named "dk-check-N".
//
// Jobs no idle worker takes wait in order. Threading: `Post` from any
// thread; the destructor runs the jobs already posted, then joins.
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
  explicit CheckPool(unsigned threads);
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // `fn` must not throw.
  void Post(std::function<void()> fn);

 private:
  struct Worker {
    // 0: no job, 1: `job` holds one, 2: stop.
    std::atomic<uint32_t> state{0};
    std::function<void()> job;
  };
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
