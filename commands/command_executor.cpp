/*
 * Runs posted callables on detached threads that share one mutex-guarded deque. TryPost appends a
 * callable and wakes one thread, which takes the oldest entry and runs it with the lock released.
 * Destruction only raises a flag and wakes the threads, which finish the queued work by
 * themselves.
 */
#include "commands/command_executor.h"

#include <exception>
#include <thread>

#include "core/log/log.h"

namespace dorrik::commands {

CommandExecutor::CommandExecutor(CommandExecutorOptions options) : state_(std::make_shared<State>()) {
  state_->capacity = options.queue == 0 ? 1 : options.queue;
  const unsigned n = options.threads == 0 ? 1 : options.threads;
  for (unsigned i = 0; i < n; ++i) {
    std::thread([s = state_] {
      for (;;) {
        std::function<void()> fn;
        {
          std::unique_lock g(s->mu);
          s->cv.wait(g, [&] { return !s->q.empty() || s->stopping; });
          // Woken with an empty queue means stopping is set; testing the queue first lets
          // remaining work run.
          if (s->q.empty()) return;
          fn = std::move(s->q.front());
          s->q.pop_front();
        }
        try {
          fn();
        } catch (const std::exception& e) {
          LError(nullptr, "REST SERVER: command failed: ", e.what());
        } catch (...) {
          LError(nullptr, "REST SERVER: command failed");
        }
      }
    }).detach();
  }
}

CommandExecutor::~CommandExecutor() {
  {
    std::lock_guard g(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
}

bool CommandExecutor::TryPost(std::function<void()> fn) {
  {
    std::lock_guard g(state_->mu);
    if (state_->q.size() >= state_->capacity) return false;
    state_->q.push_back(std::move(fn));
  }
  state_->cv.notify_one();
  return true;
}

}  // namespace dorrik::commands
