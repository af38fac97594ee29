// The command service's own threads.
//
// Commands can be slow (dumps of large tables, the rules filter's
// self-tests) and operators can send many at once. They run here, on a
// few threads of their own with a bounded queue, never on the worker pool
// that answers the in-line checks, so no verdict waits behind a command.
//
//   CommandExecutor ex({2, 32});
//   if (!ex.TryPost([] { ... })) { /* full: answer 503 */ }
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace dorrik::commands {

struct CommandExecutorOptions {
  unsigned threads = 2;  // commands running at once
  size_t queue = 32;     // commands waiting for a thread
};

class CommandExecutor {
 public:
  explicit CommandExecutor(CommandExecutorOptions options);
  // Its threads run what is queued, then end; nothing waits for them.
  ~CommandExecutor();
  CommandExecutor(const CommandExecutor&) = delete;
  CommandExecutor& operator=(const CommandExecutor&) = delete;

  // Queues `fn` without waiting; false when the queue is full. Exceptions
  // escaping `fn` are logged and swallowed.
  bool TryPost(std::function<void()> fn);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> q;
    size_t capacity = 0;
    bool stopping = false;
  };
  // Shared with the detached threads, which outlive any owner.
  std::shared_ptr<State> state_;
};

}  // namespace dorrik::commands
