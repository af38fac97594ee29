/*
 * Runs posted jobs on threads that each sleep on a state word of their own. The queue, the idle
 * list and the stop flag share one mutex, while a job passes to a worker through its `job` and
 * `state` without it. A worker looks for queued work first and lists itself as idle only when
 * there is none.
 */
#include "core/http/check_pool.h"

#include <utility>

#include "core/sync/futex.h"
#include "core/sync/thread_name.h"
#include "core/sync/time_slice.h"

namespace dorrik::http::detail {

namespace {
constexpr uint32_t kNoJob = 0;
constexpr uint32_t kJob = 1;
constexpr uint32_t kStop = 2;
}  // namespace

CheckPool::CheckPool(unsigned threads, const char* name) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    workers_.push_back(std::make_unique<Worker>());
    Worker* w = workers_.back().get();
    threads_.emplace_back([this, w, i, name] {
      SetThreadName(name, static_cast<long>(i));
      AskShortTimeSlice();
      Run(*w);
    });
  }
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Sleeping workers don't look at `stopping_`, so they are told through their state; busy ones
    // see the flag in Run.
    for (Worker* w : idle_) {
      w->state.store(kStop, std::memory_order_release);
      FutexWake(w->state);
    }
    idle_.clear();
  }
  for (auto& t : threads_) t.join();
}

void CheckPool::Post(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  if (idle_.empty()) {
    queue_.push_back(std::move(fn));
    return;
  }
  Worker* w = idle_.back();
  idle_.pop_back();
  // Once off the idle list, the worker is this caller's alone.
  lock.unlock();
  Hand(w, std::move(fn));
}

CheckPool::Worker* CheckPool::Reserve() {
  std::lock_guard lock(mu_);
  if (idle_.empty() || stopping_) return nullptr;
  Worker* w = idle_.back();
  idle_.pop_back();
  return w;
}

void CheckPool::Unreserve(Worker* w) {
  std::lock_guard lock(mu_);
  if (!stopping_) {
    idle_.push_back(w);
    return;
  }
  w->state.store(kStop, std::memory_order_release);
  FutexWake(w->state);
}

void CheckPool::Hand(Worker* w, std::function<void()> fn) {
  // Written before the release store, so the worker's acquire load of kJob also sees the job.
  w->job = std::move(fn);
  w->state.store(kJob, std::memory_order_release);
  FutexWake(w->state);
}

uint32_t CheckPool::Await(Worker& w) {
  for (;;) {
    if (uint32_t s = w.state.load(std::memory_order_acquire); s != kNoJob) return s;
    FutexWait(w.state, kNoJob);
  }
}

void CheckPool::Run(Worker& w) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mu_);
      // Checked before `stopping_`, so queued jobs still run during shutdown.
      if (!queue_.empty()) {
        job = std::move(queue_.front());
        queue_.pop_front();
      } else if (stopping_) {
        return;
      } else {
        idle_.push_back(&w);
      }
    }
    if (!job) {
      // Idle: only Post (a job) or the destructor (stop) moves the state.
      if (Await(w) == kStop) return;
      job = std::move(w.job);
      w.job = nullptr;
      w.state.store(kNoJob, std::memory_order_relaxed);
    }
    job();
  }
}

}  // namespace dorrik::http::detail
